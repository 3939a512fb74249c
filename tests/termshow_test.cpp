// What a terminal is shown: the terminal forms of headers, text lines and
// binary lines against exact bytes, the colour rule, and the span of a match
// against a brute-force edit-distance reference on random cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "termshow.h"
#include "txtfind.h"
#include "txtfind_ref.h"

namespace {

const std::string S = "\033[1;31m"; // matched bytes
const std::string SC = "\033[1;31;7m"; // a control among them
const std::string C = "\033[7m"; // a control elsewhere
const std::string P = "\033[35m"; // the header's path
const std::string PC = "\033[35;7m"; // a control in the path
const std::string M = "\033[33m"; // the inexact mark
const std::string R = "\033[m";

const TermShow colourC = {true, false};
const TermShow colourUtf8 = {true, true};
const TermShow plainC = {false, false};
const TermShow plainUtf8 = {false, true};

// ---- The pure forms ----------------------------------------------------------------

struct LineCase {
    const char* name;
    std::string line;
    size_t spanFrom, spanTo;
    bool inexact;
    TermShow how;
    std::string shown;
};

const LineCase lineCases[] = {
    {"span in the middle", "say needle now", 4, 10, false, colourC, "say " + S + "needle" + R + " now\n"},
    {"inexact mark", "say nexdle", 4, 10, true, colourC, M + "<I>" + R + "say " + S + "nexdle" + R + "\n"},
    {"span to the line end", "needle", 0, 6, false, colourC, S + "needle" + R + "\n"},
    {"empty span", "abc", 0, 0, false, colourC, "abc\n"},
    {"span past the cut line", "abc", 1, 10, false, colourC, "a" + S + "bc" + R + "\n"},
    {"empty line", "", 0, 0, true, colourC, M + "<I>" + R + "\n"},
    {"title sequence", "a\033]0;x\007b", 0, 1, false, colourC,
     S + "a" + R + C + "^[" + R + "]0;x" + C + "^G" + R + "b\n"},
    {"control inside the span", "x\x7fy", 0, 3, false, colourC,
     S + "x" + R + SC + "^?" + R + S + "y" + R + "\n"},
    {"every control below 0x20", std::string("\x01\x08\x0a\x0d\x1f", 5), 9, 9, false, plainC,
     "^A^H^J^M^_\n"},
    {"TAB passes", "a\tb", 0, 0, false, colourC, "a\tb\n"},
    {"C1 bytes, other terminal", "\x85\x9f\xa0\xff", 0, 0, false, colourC,
     C + "\\x85\\x9F" + R + "\xa0\xff\n"},
    {"C1 bytes, UTF-8 terminal", "\x85\x9f\xa0\xff", 0, 0, false, colourUtf8,
     C + "\\x85\\x9F\\xA0\\xFF" + R + "\n"},
    {"UTF-8 character, span on its first byte", "caf\xc3\xa9", 3, 4, false, colourUtf8,
     "caf" + S + "\xc3\xa9" + R + "\n"},
    {"UTF-8 character, span on its last byte", "caf\xc3\xa9!", 4, 5, false, colourUtf8,
     "caf" + S + "\xc3\xa9" + R + "!\n"},
    {"UTF-8 bytes, other terminal", "caf\xc3\xa9", 3, 5, false, colourC,
     "caf" + S + "\xc3\xa9" + R + "\n"},
    {"U+0085 in UTF-8", "\xc2\x85|\xc2\xa0", 0, 0, false, colourUtf8,
     C + "\\xC2\\x85" + R + "|\xc2\xa0\n"},
    {"sequence cut by the line's end", "\xe2\x82", 0, 2, false, colourUtf8, SC + "\\xE2\\x82" + R + "\n"},
    {"overlong, surrogate, above U+10FFFF", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", 0, 0, false,
     plainUtf8, "\\xC0\\xAF\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\n"},
    {"three and four bytes", "\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf", 0, 0,
     false, plainUtf8, "\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\n"},
    {"no colour", "a\033b\x9b", 0, 1, true, plainC, "<I>a^[b\\x9B\n"},
    {"clipboard write", "x needle \033]52;c;Y3Vy\007", 2, 8, false, plainUtf8,
     "x needle ^[]52;c;Y3Vy^G\n"},
};

TEST(TermShow, TextLines) {
    for (const LineCase& c : lineCases) {
        std::string out = "kept|";
        TermTextLine(out, reinterpret_cast<const unsigned char*>(c.line.data()), c.line.size(),
                     c.spanFrom, c.spanTo, c.inexact, c.how);
        EXPECT_EQ(out, "kept|" + c.shown) << c.name;
    }
}

TEST(TermShow, Headers) {
    struct {
        std::string path;
        TermShow how;
        std::string shown;
    } cases[] = {
        {"src/a.c", colourC, "-------- " + P + "src/a.c" + R + "\n"},
        {"src/a.c", plainC, "-------- src/a.c\n"},
        {"d/e\033]0;x\007", colourC, "-------- " + P + "d/e" + R + PC + "^[" + R + P + "]0;x" + R + PC + "^G" + R + "\n"},
        {"n\nl\x9b", plainC, "-------- n^Jl\\x9B\n"},
        {"caf\xc3\xa9\xff", plainUtf8, "-------- caf\xc3\xa9\\xFF\n"},
    };
    for (auto& c : cases) {
        std::string out;
        TermHeader(out, c.path.data(), c.path.size(), c.how);
        EXPECT_EQ(out, c.shown) << c.path;
    }
}

TEST(TermShow, BinaryLines) {
    const std::string letters = "defghijklmnopqrstuvwx"; // 'klm' found: it ends before 'n'
    const auto* w = reinterpret_cast<const unsigned char*>(letters.data());
    std::string out;
    TermBinaryLine(out, 13, false, w, letters.size(), 7, 10, plainC);
    EXPECT_EQ(out, "  Offset 13 : 6465666768696A6B6C6D6E6F707172737475767778 (defghijklmnopqrstuvwx)\n");
    out.clear();
    TermBinaryLine(out, 13, true, w, letters.size(), 7, 10, colourC);
    EXPECT_EQ(out, "  Offset 13 " + M + "(I>" + R + ": 6465666768696A" + S + "6B6C6D" + R +
                       "6E6F707172737475767778 (defghij" + S + "klm" + R + "nopqrstuvwx)\n");

    // Controls are dots in the character part, DEL too (a terminal shows
    // it as nothing); the span may begin before the window.
    const unsigned char odd[] = {0x1b, 0x7f, 'a', 0x9b, 0xe9};
    out.clear();
    TermBinaryLine(out, 4294967300ull, false, odd, sizeof odd, 0, 2, colourUtf8);
    EXPECT_EQ(out, "  Offset 4294967300 : " + S + "1B7F" + R + "619BE9 (" + S + ".." + R + "a..)\n");
}

// Whatever the bytes, what the terminal gets is safe: with the SGR codes
// taken out no control is left (but TAB), and on a UTF-8 terminal the rest
// is well-formed UTF-8 without C1 characters; every SGR code is ours.
bool SafeShown(const std::string& out, bool utf8, std::string* why) {
    std::string shown;
    for (size_t i = 0; i < out.size();) {
        if (out[i] == '\033') {
            size_t m = out.find('m', i);
            if (out.compare(i, 2, "\033[") != 0 || m == std::string::npos ||
                out.find_first_not_of("0123456789;", i + 2) != m) {
                *why = "an escape that is no SGR code at " + std::to_string(i);
                return false;
            }
            i = m + 1;
            continue;
        }
        shown += out[i++];
    }
    for (size_t i = 0; i < shown.size();) {
        unsigned char c = (unsigned char)shown[i];
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (!utf8 && c >= 0x80 && c <= 0x9F)) {
            *why = "control byte " + std::to_string(c) + " at " + std::to_string(i);
            return false;
        }
        if (!utf8 || c < 0x80) {
            ++i;
            continue;
        }
        // A well-formed sequence, checked by decoding it.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool ok = c >= 0xC0 && c <= 0xF7 && i + len <= shown.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char d = (unsigned char)shown[i + k];
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
             !(cp >= 0x80 && cp <= 0x9F);
        if (!ok) {
            *why = "bad UTF-8 or a C1 character at " + std::to_string(i);
            return false;
        }
        i += len;
    }
    return true;
}

TEST(TermShow, RandomLinesAreSafe) {
    const char* fixed = getenv("TARVEX_SEED");
    const uint64_t seed = fixed ? strtoull(fixed, nullptr, 0) : std::random_device{}();
    printf("random lines: seed %llu (set TARVEX_SEED to repeat)\n", (unsigned long long)seed);
    std::mt19937_64 rng(seed);
    // Runs of plain text, controls and UTF-8 pieces, whole or cut.
    const std::string pieces[] = {"a", " ", "\t", "\033", "\x7f", "\x9b", "\xc2\x85", "\xc3\xa9",
                                  "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xc0\xaf",
                                  "\xff", "\xe2", "^[", "\\x1B"};
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        for (size_t k = rng() % 12; k > 0; --k) {
            if (rng() % 3 == 0)
                line += char(rng() % 256);
            else
                line += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        }
        size_t a = rng() % (line.size() + 2), b = rng() % (line.size() + 2);
        TermShow how = {rng() % 2 == 0, rng() % 2 == 0};
        std::string out, why;
        TermTextLine(out, reinterpret_cast<const unsigned char*>(line.data()), line.size(),
                     std::min(a, b), std::max(a, b), rng() % 2 == 0, how);
        TermHeader(out, line.data(), line.size(), how);
        if (!SafeShown(out, how.utf8, &why) || (!how.colour && out.find('\033') != std::string::npos)) {
            std::string hex;
            for (unsigned char c : line) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
            FAIL() << "seed " << seed << ", round " << round << ": line " << hex << " span " << std::min(a, b)
                   << ".." << std::max(a, b) << (how.colour ? " colour" : "") << (how.utf8 ? " utf8" : "") << ": "
                   << (why.empty() ? "an escape without colour" : why);
        }
    }
}

TEST(TermShow, ColourRule) {
    struct {
        const char* term;
        const char* noColor;
        bool colour;
    } cases[] = {
        {"xterm", nullptr, true},   {"xterm-256color", "", true}, {"dumb", nullptr, false},
        {nullptr, nullptr, false},  {"", nullptr, false},         {"xterm", "1", false},
        {"linux", "0", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(TermColourWanted(c.term, c.noColor), c.colour)
            << (c.term ? c.term : "(unset)") << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)");
}

// ---- The span of a match -------------------------------------------------------------

// The pattern as sets of bytes, one per position, defined into the engine.
std::vector<std::vector<unsigned char>> pattern;

int CheckSpan(unsigned char* bufStart, unsigned char* afterMatch, unsigned char*, int exact);

void DefineSets(const std::vector<std::vector<unsigned char>>& sets) {
    FindInitWith(CheckSpan);
    pattern = sets;
    for (size_t i = 0; i < sets.size(); ++i)
        for (unsigned char b : sets[i]) FindSet(b, b, uint32_t(i));
    finalMask = sets.empty() ? 0 : bitTable[sets.size() - 1];
}

bool InSet(size_t position, unsigned char b) {
    const auto& s = pattern[position];
    return std::find(s.begin(), s.end(), b) != s.end();
}

// The edit distance between text[from, to) and the pattern, by the table.
size_t EditDistance(const std::string& text, size_t from, size_t to) {
    size_t n = to - from, m = pattern.size();
    std::vector<size_t> row(m + 1), next(m + 1);
    for (size_t j = 0; j <= m; ++j) row[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        next[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            size_t sub = row[j - 1] + (InSet(j - 1, (unsigned char)text[from + i - 1]) ? 0 : 1);
            next[j] = std::min({sub, row[j] + 1, next[j - 1] + 1});
        }
        std::swap(row, next);
    }
    return row[m];
}

// Brute force over the whole text, then cut to the bytes at hand: the
// shortest span ending at end within one error (the pattern's length for
// exact and one-substitution matches).
size_t RefSpanStart(const std::string& text, size_t chunkStart, size_t end, int exact, int mode) {
    size_t m = pattern.size();
    size_t start;
    if (exact || mode != 3) {
        start = end >= m ? end - m : 0;
    } else {
        start = SIZE_MAX;
        for (size_t s = end + 1; s-- > 0;)
            if (EditDistance(text, s, end) <= 1) {
                start = s;
                break;
            }
        if (start == SIZE_MAX) {
            ADD_FAILURE() << "a report where no occurrence ends, at " << end;
            return chunkStart;
        }
    }
    return std::max(start, chunkStart);
}

// The scan's reports, each checked as it comes.
struct ScanCase {
    std::string text;
    size_t chunkStart;
    int mode;
    int reports;
    std::string where;
} scan;

int CheckSpan(unsigned char* bufStart, unsigned char* afterMatch, unsigned char*, int exact) {
    size_t end = scan.chunkStart + size_t(afterMatch - bufStart);
    size_t got = scan.chunkStart + size_t(MatchSpanStart(bufStart, afterMatch, exact, uint8_t(scan.mode)) - bufStart);
    size_t want = RefSpanStart(scan.text, scan.chunkStart, end, exact, scan.mode);
    EXPECT_EQ(got, want) << scan.where << ", match end " << end << (exact ? " exact" : " inexact");
    ++scan.reports;
    return 0;
}

// Scans text in the given chunks, each a heap block of its own (so that a
// read before the chunk is a sanitizer's error), checking every report.
int ScanChecked(const std::string& text, const std::vector<size_t>& cuts, int mode) {
    scan.text = text;
    scan.mode = mode;
    scan.reports = 0;
    StreamSearchPattern(nullptr, nullptr, 0, 0);
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : text.size();
        std::vector<unsigned char> chunk(text.begin() + long(from), text.begin() + long(to));
        scan.chunkStart = from;
        if (!chunk.empty()) StreamSearchPattern(chunk.data(), chunk.data() + chunk.size(), uint8_t(mode), 0);
        from = to;
    }
    return scan.reports;
}

std::vector<std::vector<unsigned char>> Literal(const std::string& s) {
    std::vector<std::vector<unsigned char>> sets;
    for (unsigned char c : s) sets.push_back({c});
    return sets;
}

TEST(MatchSpan, KnownCases) {
    struct {
        std::string text, pat;
        int mode;
        size_t at;       // match end
        int exact;
        size_t earliest; // chunk start
        size_t start;
    } cases[] = {
        {"xabcx", "abc", 3, 3, 0, 0, 1}, // "ab": the 'c' deleted
        {"xabcx", "abc", 3, 4, 1, 0, 1},
        {"xabcx", "abc", 3, 5, 0, 0, 1}, // "abcx": an 'x' inserted
        {"xabdx", "abc", 2, 4, 0, 0, 1}, // one substitution: the pattern's length
        {"zabxc", "abc", 3, 5, 0, 0, 1}, // "abxc": only an insertion fits
        {"xaxbc", "abc", 3, 5, 0, 0, 3}, // "bc", the 'a' deleted, is shorter than "axbc"
        {"xabcx", "abc", 3, 5, 0, 3, 3}, // the occurrence began in an earlier chunk
        {"ab", "abc", 1, 2, 1, 0, 0},    // fewer bytes at hand than the pattern
        {"zz", "z", 3, 2, 0, 0, 2},      // a one-byte pattern with a deletion: nothing
    };
    for (auto& c : cases) {
        DefineSets(Literal(c.pat));
        const auto* t = reinterpret_cast<const unsigned char*>(c.text.data());
        EXPECT_EQ(MatchSpanStart(t + c.earliest, t + c.at, c.exact, uint8_t(c.mode)) - t, long(c.start))
            << c.text << " / " << c.pat << " mode " << c.mode << " end " << c.at;
    }
}

TEST(MatchSpan, RandomAgainstEditDistance) {
    const char* fixed = getenv("TARVEX_SEED");
    const uint64_t seed = fixed ? strtoull(fixed, nullptr, 0) : std::random_device{}();
    printf("match spans: seed %llu (set TARVEX_SEED to repeat)\n", (unsigned long long)seed);
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    int reports = 0;
    for (int round = 0; round < 3000; ++round) {
        // Short patterns over a small alphabet meet often; some positions
        // accept two bytes, as expressions and -i make them.
        size_t m = 1 + pick(round % 10 == 0 ? 31 : 6);
        std::vector<std::vector<unsigned char>> sets(m);
        for (auto& s : sets) {
            s.push_back((unsigned char)('a' + pick(3)));
            if (pick(4) == 0) s.push_back((unsigned char)('a' + pick(4)));
        }
        DefineSets(sets);
        std::string text;
        size_t n = pick(m > 8 ? 80 : 40);
        for (size_t i = 0; i < n; ++i) text += char('a' + pick(4));
        // Sometimes plant the pattern with one edit, so long ones meet too.
        if (n > m + 2 && pick(2) == 0) {
            size_t at = pick(n - m - 1);
            for (size_t j = 0; j < m; ++j) text[at + j] = char(sets[j][0]);
            size_t k = at + pick(m);
            switch (pick(3)) {
            case 0: text[k] = 'd'; break;
            case 1: text.insert(text.begin() + long(k), 'd'); break;
            default: text.erase(text.begin() + long(k)); break;
            }
        }
        std::vector<size_t> cuts;
        for (size_t c = pick(3); c > 0 && !text.empty(); --c) cuts.push_back(pick(text.size() + 1));
        std::sort(cuts.begin(), cuts.end());
        int mode = 1 + int(pick(3));
        std::string pat;
        for (auto& s : sets) {
            pat += "[";
            pat.append(s.begin(), s.end());
            pat += "]";
        }
        std::string cutText;
        for (size_t c : cuts) cutText += " " + std::to_string(c);
        scan.where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                     ": text '" + text + "', pattern " + pat + ", mode " + std::to_string(mode) +
                     ", chunks cut at" + cutText;
        reports += ScanChecked(text, cuts, mode);
        if (HasFailure()) break;
    }
    EXPECT_GT(reports, 1000); // the cases really meet the pattern
}

} // namespace
