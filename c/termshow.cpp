// termshow: the terminal forms of headers and reports (see termshow.h). The
// decision is made once on the main thread at start; the rest runs on the
// thread that formats reports and touches no state of its own.
#include "termshow.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "hostconsole.h"
#include "txtfind.h"

bool TermShowWanted(void) {
    return isatty(STDOUT_FILENO) != 0;
}

bool TermColourWanted(const char* term, const char* noColor) {
    // NO_COLOR counts when it is set to anything but the empty text.
    if (noColor && noColor[0]) return false;
    return term && term[0] && strcmp(term, "dumb") != 0;
}

TermShow TermShowQuery(void) {
    TermShow how;
    how.colour = TermColourWanted(getenv("TERM"), getenv("NO_COLOR"));
    how.utf8 = HostLocaleIsUtf8();
    return how;
}

namespace {

// ---- Colour ---------------------------------------------------------------------

// What a shown byte is: plain file bytes, the header's path, matched bytes,
// or the inexact mark; a control in caret or \xHH notation is shown in
// reverse video on top of that.
enum Style { stylePlain, stylePath, styleMatch, styleMark, styleSeparator, styleNumber };

const char* const sgrCodes[6][2] = {
    {"", "\033[7m"},
    {"\033[35m", "\033[35;7m"},
    {"\033[1;31m", "\033[1;31;7m"},
    {"\033[33m", "\033[33;7m"},
    {"\033[36m", "\033[36;7m"},
    {"\033[32m", "\033[32;7m"},
};

// Writes the SGR codes only where the look changes, and none without colour.
struct Painter {
    std::string& out;
    bool colour;
    int current = 0; // index into sgrCodes as style * 2 + control

    void Set(Style style, bool control) {
        int want = style * 2 + (control ? 1 : 0);
        if (!colour || want == current) return;
        if (current != 0) out += "\033[m";
        out += sgrCodes[style][control ? 1 : 0];
        current = want;
    }
    void Reset() { Set(stylePlain, false); }
};

// The length of the well-formed UTF-8 sequence at p (at most avail bytes),
// or 0 when there is none: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
size_t Utf8Length(const unsigned char* p, size_t avail) {
    unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

const char hexDigits[] = "0123456789ABCDEF";

// Appends bytes as a terminal may be shown them. Below 0x20 (but TAB) and
// 0x7F in caret notation; from 0x80 up, on a UTF-8 terminal every byte that
// is not part of well-formed UTF-8, and the two bytes of U+0080 to U+009F
// (C1 controls), as \xHH; elsewhere 0x80 to 0x9F as \xHH. A character is
// styled as the span when any of its bytes lies in [spanFrom, spanTo), so
// that no colour code splits a UTF-8 sequence.
void AppendShownSpans(Painter& paint, const unsigned char* bytes, size_t n,
                      const uint32_t* spanFrom, const uint32_t* spanTo, unsigned count,
                      Style spanStyle, bool utf8) {
    std::string& out = paint.out;
    unsigned span = 0; // the first span that does not end before the byte
    for (size_t i = 0; i < n;) {
        unsigned char c = bytes[i];
        size_t len = 1;
        enum { kindRaw, kindCaret, kindHex } kind = kindRaw;
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            kind = kindCaret;
        } else if (c >= 0x80 && !utf8) {
            if (c <= 0x9F) kind = kindHex;
        } else if (c >= 0x80) {
            len = Utf8Length(bytes + i, n - i);
            if (len == 0) {
                len = 1;
                kind = kindHex;
            } else if (c == 0xC2 && bytes[i + 1] <= 0x9F) {
                kind = kindHex;
            }
        }
        while (span < count && spanTo[span] <= i) ++span;
        bool inSpan = span < count && i + len > spanFrom[span];
        paint.Set(inSpan ? spanStyle : stylePlain, kind != kindRaw);
        if (kind == kindRaw) {
            out.append(reinterpret_cast<const char*>(bytes + i), len);
        } else if (kind == kindCaret) {
            out += '^';
            out += char(c ^ 0x40); // 0x1B gives '[', 0x7F gives '?'
        } else {
            for (size_t k = 0; k < len; ++k) {
                out += "\\x";
                out += hexDigits[bytes[i + k] >> 4];
                out += hexDigits[bytes[i + k] & 15];
            }
        }
        i += len;
    }
}

void AppendShown(Painter& paint, const unsigned char* bytes, size_t n, size_t spanFrom,
                 size_t spanTo, Style spanStyle, bool utf8) {
    // Beyond the bytes a span is empty.
    uint32_t from = uint32_t(spanFrom < n ? spanFrom : n), to = uint32_t(spanTo < n ? spanTo : n);
    AppendShownSpans(paint, bytes, n, &from, &to, from < to ? 1 : 0, spanStyle, utf8);
}

void AppendMark(Painter& paint, const char* mark) {
    paint.Set(styleMark, false);
    paint.out += mark;
    paint.Reset();
}

// ---- Match spans ------------------------------------------------------------------

inline bool Accepts(size_t position, unsigned char byte) {
    return (maskTable[byte] & (uint32_t(0x80000000u) >> position)) != 0;
}

// Whether the len bytes at text are within one error of the pattern of m
// positions; len is m - 1, m or m + 1.
bool WithinOneError(const unsigned char* text, size_t len, size_t m) {
    if (len == m) { // at most one substitution
        int wrong = 0;
        for (size_t j = 0; j < len && wrong < 2; ++j) wrong += !Accepts(j, text[j]);
        return wrong < 2;
    }
    // One deletion (len = m - 1): text[j] is position j before the deleted
    // position and position j + 1 from it on. One insertion (len = m + 1):
    // text[j] is position j before the inserted byte and j - 1 after it.
    // Valid when the longest prefix and the longest suffix that fit meet.
    bool deletion = len + 1 == m;
    size_t prefix = 0;
    while (prefix < len && prefix < m && Accepts(prefix, text[prefix])) ++prefix;
    size_t suffix = 0;
    while (suffix < len) {
        size_t j = len - 1 - suffix;
        size_t position = deletion ? j + 1 : j - 1;
        if (!deletion && j == 0) break; // the first byte has no position before it
        if (!Accepts(position, text[j])) break;
        ++suffix;
    }
    return deletion ? prefix + suffix >= len : prefix + suffix >= m;
}

} // namespace

const unsigned char* MatchSpanStart(const unsigned char* earliest,
                                    const unsigned char* afterMatch, int exact, uint8_t mode) {
    size_t m = finalMask ? size_t(32 - __builtin_ctz(finalMask)) : 0;
    size_t avail = size_t(afterMatch - earliest);
    if (exact || mode != 3) return avail >= m ? afterMatch - m : earliest;
    for (size_t len = m ? m - 1 : 0; len <= m + 1; ++len) {
        // A longer span starts still earlier: the occurrence began before
        // the bytes at hand.
        if (len > avail) return earliest;
        if (WithinOneError(afterMatch - len, len, m)) return afterMatch - len;
    }
    return avail >= m ? afterMatch - m : earliest; // no occurrence ends here
}

void TermHeader(std::string& out, const char* path, size_t n, TermShow how) {
    Painter paint{out, how.colour};
    out += "-------- ";
    AppendShown(paint, reinterpret_cast<const unsigned char*>(path), n, 0, n, stylePath, how.utf8);
    paint.Reset();
    out += '\n';
}

void TermTextLine(std::string& out, const unsigned char* line, size_t n, size_t spanFrom,
                  size_t spanTo, bool inexact, TermShow how) {
    Painter paint{out, how.colour};
    if (inexact) AppendMark(paint, "<I>");
    AppendShown(paint, line, n, spanFrom, spanTo, styleMatch, how.utf8);
    paint.Reset();
    out += '\n';
}

void TermBinaryLine(std::string& out, uint64_t offset, bool inexact, const unsigned char* window,
                    size_t n, size_t spanFrom, size_t spanTo, TermShow how) {
    Painter paint{out, how.colour};
    char head[48];
    snprintf(head, sizeof head, "  Offset %" PRIu64 " ", offset);
    out += head;
    if (inexact) AppendMark(paint, "(I>");
    out += ": ";
    for (size_t i = 0; i < n; ++i) {
        paint.Set(i >= spanFrom && i < spanTo ? styleMatch : stylePlain, false);
        out += hexDigits[window[i] >> 4];
        out += hexDigits[window[i] & 15];
    }
    paint.Reset();
    out += " (";
    // One column per byte, as in the dump to a pipe; DEL, which a terminal
    // shows as nothing, is a "." here like the other controls.
    for (size_t i = 0; i < n; ++i) {
        paint.Set(i >= spanFrom && i < spanTo ? styleMatch : stylePlain, false);
        out += window[i] >= 0x20 && window[i] < 0x7F ? char(window[i]) : '.';
    }
    paint.Reset();
    out += ")\n";
}

void TermNumberedPath(std::string& out, const char* path, size_t n, bool number, TermShow how) {
    Painter paint{out, how.colour};
    AppendShown(paint, reinterpret_cast<const unsigned char*>(path), n, 0, n, stylePath, how.utf8);
    paint.Set(styleSeparator, false);
    out += ':';
    if (number) paint.Set(styleNumber, false);
    else paint.Reset();
}

void TermPathLine(std::string& out, const char* path, size_t n, TermShow how) {
    Painter paint{out, how.colour};
    AppendShown(paint, reinterpret_cast<const unsigned char*>(path), n, 0, n, stylePath, how.utf8);
    paint.Reset();
    out += '\n';
}

void TermNumberedText(std::string& out, const unsigned char* line, size_t n,
                      const uint32_t* spanFrom, const uint32_t* spanTo, unsigned count,
                      bool inexact, TermShow how) {
    Painter paint{out, how.colour};
    paint.current = how.colour ? styleNumber * 2 : 0; // the number's colour is on
    paint.Set(styleSeparator, false);
    out += ':';
    paint.Reset();
    if (inexact) AppendMark(paint, "<I>");
    AppendShownSpans(paint, line, n, spanFrom, spanTo, count, styleMatch, how.utf8);
    paint.Reset();
}
