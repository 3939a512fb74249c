// termshow: what a terminal is shown. When standard output is a terminal,
// the file headers and match reports take their terminal form here: no byte
// of a file or a path reaches the terminal as a control (caret notation and
// \xHH instead, as less(1) shows them), and where the terminal takes colour
// the header's path, the "<I>" mark and the matched bytes are coloured. To a
// pipe or a file none of this is used and every byte stays as it is.
// The decision is made once at start on the main thread; the formatting
// functions are pure, and MatchSpanStart only reads the pattern tables
// (read-only during scans), so any thread that formats reports may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// How the terminal is shown things: with SGR colour codes or without, and
// whether its locale uses UTF-8 (then valid UTF-8 passes as characters).
struct TermShow {
    bool colour;
    bool utf8;
};

// Standard output is a terminal: reports take their terminal form.
bool TermShowWanted(void);
// The terminal's colour and locale, from TERM, NO_COLOR and the locale.
TermShow TermShowQuery(void);
// The colour rule alone: TERM set and not "dumb", NO_COLOR unset or empty.
bool TermColourWanted(const char* term, const char* noColor);

// Each appends a terminal form to out. Spans are byte indices [from, to)
// into the given bytes; parts outside the bytes are ignored.
// "-------- " and the path (coloured, controls shown safely), then "\n".
void TermHeader(std::string& out, const char* path, size_t n, TermShow how);
// The text form: the mark "<I>" when inexact, the line with its matched
// bytes coloured, then "\n". The line is already cut (80 bytes, NUL, chunk).
void TermTextLine(std::string& out, const unsigned char* line, size_t n, size_t spanFrom,
                  size_t spanTo, bool inexact, TermShow how);
// The binary form: "  Offset N : " ("(I>" before the colon when inexact),
// the window's hex dump and its character part " (...)\n", the matched
// bytes coloured in both.
void TermBinaryLine(std::string& out, uint64_t offset, bool inexact, const unsigned char* window,
                    size_t n, size_t spanFrom, size_t spanTo, TermShow how);

// The forms of -n, GREP_COLORS's defaults: the path in magenta and ":" in
// cyan (the path as a header of its own: then "\n"); TermNumberedText ends
// the line number that the caller put after TermNumberedPath (in green),
// then ":" and the text, the mark "<I>" first when inexact, the bytes of
// the spans [spanFrom[k], spanTo[k]) coloured (count of them, in order, not
// overlapping); no "\n".
void TermNumberedPath(std::string& out, const char* path, size_t n, bool number, TermShow how);
void TermPathLine(std::string& out, const char* path, size_t n, TermShow how);
void TermNumberedText(std::string& out, const unsigned char* line, size_t n,
                      const uint32_t* spanFrom, const uint32_t* spanTo, unsigned count,
                      bool inexact, TermShow how);

// The first byte of the matched occurrence that ends at afterMatch: exact
// (exact nonzero) and one-substitution matches span the pattern's length; in
// mode 3 an inexact match spans the shortest run of bytes ending there that
// is within one error of the pattern. Never before earliest: bytes before it
// are not at hand, and an occurrence that began there starts at earliest.
const unsigned char* MatchSpanStart(const unsigned char* earliest,
                                    const unsigned char* afterMatch, int exact, uint8_t mode);
