// The pattern engine: the definitions against exact tables, the scan against
// exact report lists, and the fast scan against the plain reference loops on
// random patterns and streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "txtfind.h"
#include "txtfind_ref.h"

namespace {

// Drives the pattern engine in two ways: fixed cases with expected tables and reports, and seeded
// random cases in which the engine and the reference scan run over the same bytes. Both scans
// report through Record, which turns buffer pointers into stream positions and appends them to the
// shared list `reports`. So callStart, callEnd and streamBase must describe the current buffer
// before a scan runs, and the list must be copied before a second scan refills it. The pattern
// masks and the vector level are global too: a case begins with FindInitWith, and a test that
// picks levels ends with FindSelectVector(-1).
struct Report {
    long position; // stream bytes up to and including the match's last byte
    int exact;
    // Lets EXPECT_EQ compare whole report lists, so a missing, extra or reordered report fails as
    // surely as a wrong one.
    bool operator==(const Report& o) const { return position == o.position && exact == o.exact; }
};

// GoogleTest finds this operator through the namespace of Report and prints a failed list as {4,1}
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.position << "," << r.exact << "}";
}

// What the callback saw, with the current call's buffer to check it against.
std::vector<Report> reports;
// Bounds of the buffer being scanned, set before the scan starts; Record checks the pointers of
// each report against them.
unsigned char* callStart;
unsigned char* callEnd;
// Stream bytes that came before the current buffer. Added to an offset in the buffer, it makes
// positions independent of where the stream was cut.
long streamBase;
// Counts reports with wrong pointers or a flag other than 0 and 1. A test sets it to zero before
// scanning and expects zero afterwards.
int badArguments;

// afterMatch points just past a match, so it must lie beyond bufStart and may equal bufEnd. A bad
// report is counted but still recorded, so it shows up in the list comparison as well.
int Record(unsigned char* bufStart, unsigned char* afterMatch, unsigned char* bufEnd, int exact) {
    if (bufStart != callStart || bufEnd != callEnd || afterMatch <= bufStart ||
        afterMatch > bufEnd || (exact != 0 && exact != 1))
        ++badArguments;
    // With buffers "za" and "bcd" and the pattern abc, the second buffer has streamBase 2 and the
    // match ends two bytes into it, which gives position 4.
    reports.push_back({streamBase + (afterMatch - bufStart), exact});
    return 0;
}

// The signature shared by StreamSearchPattern and RefSearchPattern, so that the same helpers can
// drive either one.
typedef int (*ScanFunction)(unsigned char*, unsigned char*, uint8_t, int);

// Publishes the buffer bounds before scanning, because Record reads them while the scan is still
// running.
int Call(ScanFunction scan, unsigned char* start, unsigned char* end, int mode, int firstOnly) {
    callStart = start;
    callEnd = end;
    return scan(start, end, (uint8_t)mode, firstOnly);
}

// Defines a pattern as run control does: 'l' literal, 'i' literal ignoring
// case (upper case, then lower case), 'h' hex, 'e' expression.
int Define(char kind, const std::string& text) {
    if (kind == 'h') return FindDefineHexPattern(text.c_str());
    if (kind == 'e') return FindPatternExpr(text.c_str());
    if (kind == 'i') {
        // Definitions add bits to the table without clearing earlier ones, so two passes give both
        // cases the same position. For aB1, 'A' and 'a' get bit 31, 'B' and 'b' get bit 30, and
        // '1' gets bit 29 twice, which changes nothing.
        std::string upper = text, lower = text;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        FindDefinePattern(upper.c_str());
        // Both spellings have the same length, so this second definition ends on the same
        // finalMask as the first and its result speaks for both.
        return FindDefinePattern(lower.c_str());
    }
    return FindDefinePattern(text.c_str());
}

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Table entries first..last hold mask.
struct Fill {
    // Both ends are included. The type is wider than a byte, so a loop that runs up to 255 can
    // still end.
    unsigned first, last;
    uint32_t mask;
};

void ExpectTable(const std::vector<Fill>& fills, const std::string& name) {
    uint32_t expected[256] = {};
    // Fills are combined with OR, so ranges may overlap: {0, 255, bit28} with {255, 255, 1}
    // expects bit28 | 1 in entry 255.
    for (const Fill& f : fills)
        for (unsigned b = f.first; b <= f.last; ++b) expected[b] |= f.mask;
    // All 256 entries are compared, so a stray bit under a byte that no fill names fails too.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(maskTable[b], expected[b]) << name << ": entry " << b;
}

// Pattern position n is bit 31 - n: the scan enters at the top bit and shifts right by one for
// each further byte.
const uint32_t bit31 = 0x80000000u, bit30 = 0x40000000u, bit29 = 0x20000000u;

TEST(TxtfindDefine, InitFillsBitTableAndEmptiesTheTable) {
    FindInitWith(Record);
    // Puts position 5 in all 256 entries, so that the second FindInit has something to clear.
    FindSet(0, 255, 5);
    FindInitWith(Record);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(bitTable[i], uint32_t(1) << (31 - i));
    EXPECT_EQ(startMask, bit31);
    ExpectTable({}, "after FindInit");
}

TEST(TxtfindDefine, Definitions) {
    struct Case {
        const char* name;
        const char* prior; // a literal defined first, or null
        char kind;
        std::string input;
        int result;
        // The bit of the last position once the definition has returned; after a refusal it is
        // still the one of the prior literal.
        uint32_t finalMask;
        std::vector<Fill> table;
    };
    // The limits differ by kind: literals and hex take 31 bytes, whose last bit is 2, while
    // expressions take 32 positions, whose last bit is 1. A refusal keeps the prior finalMask, but
    // the expression with 33 positions has already written its first 32, so 'a' holds all bits.
    // Empty input is accepted: an empty literal or hex string sets finalMask to 0, an empty
    // expression sets it to bit 31 with no byte in the table.
    const std::vector<Case> cases = {
        {"literal abc",
         nullptr,
         'l',
         "abc",
         1,
         bit29,
         {{'a', 'a', bit31}, {'b', 'b', bit30}, {'c', 'c', bit29}}},
        {"repeated byte", nullptr, 'l', "aa", 1, bit30, {{'a', 'a', bit31 | bit30}}},
        {"31 bytes", nullptr, 'l', std::string(31, 'x'), 1, 2, {{'x', 'x', 0xFFFFFFFEu}}},
        {"32 bytes refused",
         "ab",
         'l',
         std::string(32, 'x'),
         0,
         bit30,
         {{'a', 'a', bit31}, {'b', 'b', bit30}}},
        {"empty literal", "ab", 'l', "", 1, 0, {{'a', 'a', bit31}, {'b', 'b', bit30}}},
        {"bytes over 127",
         nullptr,
         'l',
         "\xe9\xff",
         1,
         bit30,
         {{0xe9, 0xe9, bit31}, {0xff, 0xff, bit30}}},
        {"ignore case",
         nullptr,
         'i',
         "aB1",
         1,
         bit29,
         {{'A', 'A', bit31},
          {'a', 'a', bit31},
          {'B', 'B', bit30},
          {'b', 'b', bit30},
          {'1', '1', bit29}}},
        {"hex",
         nullptr,
         'h',
         "414243",
         1,
         bit29,
         {{'A', 'A', bit31}, {'B', 'B', bit30}, {'C', 'C', bit29}}},
        {"hex odd digit dropped",
         nullptr,
         'h',
         "4142434",
         1,
         bit29,
         {{'A', 'A', bit31}, {'B', 'B', bit30}, {'C', 'C', bit29}}},
        {"hex both cases", nullptr, 'h', "A1a1", 1, bit30, {{161, 161, bit31 | bit30}}},
        {"hex 0x prefix", nullptr, 'h', "0x41", 1, bit30, {{0, 0, bit31}, {65, 65, bit30}}},
        {"hex blank", nullptr, 'h', "41 42", 1, bit30, {{65, 65, bit31}, {4, 4, bit30}}},
        {"hex 63 digits", nullptr, 'h', Repeat("41", 31) + "4", 1, 2, {{65, 65, 0xFFFFFFFEu}}},
        {"hex 64 digits refused",
         "ab",
         'h',
         Repeat("41", 32),
         0,
         bit30,
         {{'a', 'a', bit31}, {'b', 'b', bit30}}},
        {"hex empty", "ab", 'h', "", 1, 0, {{'a', 'a', bit31}, {'b', 'b', bit30}}},
        {"hex one digit", "ab", 'h', "4", 1, 0, {{'a', 'a', bit31}, {'b', 'b', bit30}}},
        {"expr positions",
         nullptr,
         'e',
         "a|b|c",
         1,
         bit29,
         {{'a', 'a', bit31}, {'b', 'b', bit30}, {'c', 'c', bit29}}},
        {"expr one position", nullptr, 'e', "abc", 1, bit31, {{'a', 'c', bit31}}},
        {"expr range", nullptr, 'e', "a-z", 1, bit31, {{'a', 'z', bit31}}},
        {"expr reversed range", nullptr, 'e', "z-a", 1, bit31, {{'z', 'z', bit31}}},
        {"expr removal", nullptr, 'e', "a-z^m", 1, bit31, {{'a', 'l', bit31}, {'n', 'z', bit31}}},
        {"expr all but", nullptr, 'e', "?^z-a", 1, bit31, {{0, 'y', bit31}, {'{', 255, bit31}}},
        {"expr removal first", nullptr, 'e', "^a?", 1, bit31, {{0, 255, bit31}}},
        {"expr leading hyphen",
         nullptr,
         'e',
         "-a",
         1,
         bit31,
         {{'-', '-', bit31}, {'a', 'a', bit31}}},
        {"expr hyphen range", nullptr, 'e', "--a", 1, bit31, {{'-', 'a', bit31}}},
        {"expr trailing hyphen", nullptr, 'e', "a-", 1, bit31, {{'a', 'a', bit31}}},
        {"expr escape",
         nullptr,
         'e',
         "\\a-z",
         1,
         bit31,
         {{'a', 'a', bit31}, {'-', '-', bit31}, {'z', 'z', bit31}}},
        {"expr removed bar", nullptr, 'e', "?^|", 1, bit31, {{0, '{', bit31}, {'}', 255, bit31}}},
        {"expr range to bar",
         nullptr,
         'e',
         "a-|b",
         1,
         bit31,
         {{'a', '|', bit31}, {'b', 'b', bit31}}},
        {"expr high range", nullptr, 'e', "\xc0-\xff", 1, bit31, {{0xc0, 0xff, bit31}}},
        {"expr trailing escape", nullptr, 'e', "a|\\", 1, bit30, {{'a', 'a', bit31}}},
        {"expr empty middle",
         nullptr,
         'e',
         "a||b",
         1,
         bit29,
         {{'a', 'a', bit31}, {'b', 'b', bit29}}},
        {"expr 32 positions",
         nullptr,
         'e',
         Repeat("a|", 31) + "a",
         1,
         1,
         {{'a', 'a', 0xFFFFFFFFu}}},
        {"expr 33 positions refused",
         "q",
         'e',
         Repeat("a|", 32),
         0,
         bit31,
         {{'q', 'q', bit31}, {'a', 'a', 0xFFFFFFFFu}}},
        {"expr empty", nullptr, 'e', "", 1, bit31, {}},
        {"expr bar", nullptr, 'e', "|", 1, bit30, {}},
    };
    for (const Case& c : cases) {
        FindInitWith(Record);
        // No case expects this value, so a definition that returned success without writing
        // finalMask would be noticed.
        finalMask = 0x12345678; // a definition that fails leaves it
        // Its bits must survive in the table whatever the definition under test does, since
        // definitions accumulate until the next FindInit.
        if (c.prior) FindDefinePattern(c.prior);
        EXPECT_EQ(Define(c.kind, c.input), c.result) << c.name;
        EXPECT_EQ(finalMask, c.finalMask) << c.name;
        ExpectTable(c.table, c.name);
    }
}

TEST(TxtfindDefine, SetAndReset) {
    struct Case {
        const char* name;
        bool set;
        unsigned first, last;
        uint32_t position;
        int result;
        std::vector<Fill> table;
    };
    // Every case starts from position 3 holding every byte.
    const uint32_t bit28 = 0x10000000u;
    // A reversed range is accepted with result 1 yet changes nothing, while position 32, one past
    // the last bit, is refused with 0. The ranges ending at 255 check that the last entry is
    // included and that the loop over a byte range ends.
    const std::vector<Case> cases = {
        {"set all at 0", true, 0, 255, 0, 1, {{0, 255, bit31 | bit28}}},
        {"set reversed range", true, 200, 100, 0, 1, {{0, 255, bit28}}},
        {"set position 32", true, 0, 0, 32, 0, {{0, 255, bit28}}},
        {"set position 31", true, 255, 255, 31, 1, {{0, 255, bit28}, {255, 255, 1}}},
        {"reset range", false, 10, 20, 3, 1, {{0, 9, bit28}, {21, 255, bit28}}},
        {"reset to 255", false, 250, 255, 3, 1, {{0, 249, bit28}}},
        {"reset reversed range", false, 20, 10, 3, 1, {{0, 255, bit28}}},
        {"reset position 32", false, 0, 255, 32, 0, {{0, 255, bit28}}},
    };
    for (const Case& c : cases) {
        FindInitWith(Record);
        FindSet(0, 255, 3);
        // Setting or resetting bytes at a position must not move the end of the pattern, so
        // finalMask has to come out as it was.
        uint32_t before = finalMask;
        int result = c.set ? FindSet((unsigned char)c.first, (unsigned char)c.last, c.position)
                           : FindReset((unsigned char)c.first, (unsigned char)c.last, c.position);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(finalMask, before) << c.name;
        ExpectTable(c.table, c.name);
    }
}

// Runs a stream through scan from a reset, one call per buffer; returns the
// results and leaves the reports in `reports`.
std::vector<int> RunStream(ScanFunction scan, const std::vector<std::string>& buffers, int mode,
                           int firstOnly) {
    reports.clear();
    badArguments = 0;
    // Mode 0 clears the state words of the scan passed in and reads no bytes, so it needs no
    // buffer. Without it, a partial match from the previous case could complete in this one.
    scan(nullptr, nullptr, 0, 0);
    std::vector<int> results;
    streamBase = 0;
    std::vector<std::vector<unsigned char>> storage;
    for (const std::string& b : buffers) {
        std::vector<unsigned char> bytes(b.begin(), b.end());
        // State carries over from buffer to buffer, so a match may begin in one call and be
        // reported in the next. Each call adds its own result.
        results.push_back(Call(scan, bytes.data(), bytes.data() + bytes.size(), mode, firstOnly));
        // Moves on only after the scan, because Record needs the count of bytes before the buffer
        // being scanned.
        streamBase += (long)bytes.size();
    }
    return results;
}

TEST(TxtfindScan, ReportsOfSmallStreams) {
    struct Case {
        const char* name;
        char kind;
        std::string pattern;
        std::vector<std::string> buffers;
        int mode, firstOnly;
        std::vector<Report> expected;
        std::vector<int> results;
    };
    // One byte longer than the 32 positions it is scanned with: the last position is first reached
    // at byte 32 and again at byte 33.
    const std::string a33(33, 'a');
    // Mode 3 for abc on "abXc", with bits 31 to 29 written as three digits and 001 final: after
    // 'a' the exact state is 100 and the fuzzy state 110. 'b' gives 010 and 111, a report at 2
    // with the 'c' missing. 'X' gives 000 and 111, a report at 3 with 'c' substituted. 'c' gives
    // 000 and 101, a report at 4 with 'X' inserted. Mode 2 has no terms for missing or inserted
    // bytes, so it reports only at 3.
    const std::vector<Case> cases = {
        {"substituted byte, exact", 'l', "abc", {"abXc"}, 1, 0, {}, {0}},
        {"substituted byte, one substitution", 'l', "abc", {"abXc"}, 2, 0, {{3, 0}}, {1}},
        {"substituted byte, one edit", 'l', "abc", {"abXc"}, 3, 0, {{2, 0}, {3, 0}, {4, 0}}, {1}},
        {"occurrence, exact", 'l', "abc", {"zabcd"}, 1, 0, {{4, 1}}, {1}},
        {"occurrence, one substitution", 'l', "abc", {"zabcd"}, 2, 0, {{4, 1}}, {1}},
        {"occurrence, one edit", 'l', "abc", {"zabcd"}, 3, 0, {{3, 0}, {4, 1}, {5, 0}}, {1}},
        {"doubled byte, one substitution", 'l', "abc", {"abbc"}, 2, 0, {{3, 0}, {4, 0}}, {1}},
        {"doubled byte, one edit", 'l', "abc", {"abbc"}, 3, 0, {{2, 0}, {3, 0}, {4, 0}}, {1}},
        {"first byte deleted at the start", 'l', "abc", {"bc"}, 3, 0, {}, {0}},
        {"first byte substituted", 'l', "abc", {"zbc"}, 3, 0, {{3, 0}}, {1}},
        {"middle byte deleted", 'l', "abc", {"ac"}, 3, 0, {{2, 0}}, {1}},
        {"one byte, exact", 'l', "a", {"abca"}, 1, 0, {{1, 1}, {4, 1}}, {1}},
        {"one byte, one substitution",
         'l',
         "a",
         {"abca"},
         2,
         0,
         {{1, 1}, {2, 0}, {3, 0}, {4, 1}},
         {1}},
        {"one byte, one edit", 'l', "a", {"abca"}, 3, 0, {{1, 1}, {2, 0}, {3, 0}, {4, 1}}, {1}},
        {"overlapping occurrences", 'l', "aa", {"aaaa"}, 1, 0, {{2, 1}, {3, 1}, {4, 1}}, {1}},
        {"more reports around an occurrence", 'l', "aab", {"aaab"}, 2, 0, {{3, 0}, {4, 1}}, {1}},
        {"empty position, exact", 'e', "a||b", {"aXb"}, 1, 0, {}, {0}},
        {"empty position, one substitution", 'e', "a||b", {"aXb"}, 2, 0, {{3, 0}}, {1}},
        {"empty position, one edit", 'e', "a||b", {"aXb"}, 3, 0, {{3, 0}}, {1}},
        {"two buffers, exact", 'l', "abc", {"za", "bcd"}, 1, 0, {{4, 1}}, {0, 1}},
        {"two buffers, one substitution", 'l', "abc", {"za", "bcd"}, 2, 0, {{4, 1}}, {0, 1}},
        {"two buffers, one edit",
         'l',
         "abc",
         {"za", "bcd"},
         3,
         0,
         {{3, 0}, {4, 1}, {5, 0}},
         {0, 1}},
        {"first only", 'l', "abc", {"abcabc"}, 1, 1, {{3, 1}}, {1}},
        {"all reports", 'l', "abc", {"abcabc"}, 1, 0, {{3, 1}, {6, 1}}, {1}},
        {"no final position, exact", 'l', "", {"abc"}, 1, 0, {}, {0}},
        {"no final position, one substitution", 'l', "", {"abc"}, 2, 0, {}, {0}},
        {"no final position, one edit", 'l', "", {"abc"}, 3, 0, {}, {0}},
        {"empty expression, exact", 'e', "", {"xyz"}, 1, 0, {}, {0}},
        {"empty expression, one substitution",
         'e',
         "",
         {"xyz"},
         2,
         0,
         {{1, 0}, {2, 0}, {3, 0}},
         {1}},
        {"empty expression, one edit", 'e', "", {"xyz"}, 3, 0, {{1, 0}, {2, 0}, {3, 0}}, {1}},
        {"32 positions", 'e', Repeat("a|", 31) + "a", {a33}, 1, 0, {{32, 1}, {33, 1}}, {1}},
        {"ignoring case", 'i', "aBc", {"xAbCabc"}, 1, 0, {{4, 1}, {7, 1}}, {1}},
    };
    for (const Case& c : cases) {
        FindInitWith(Record);
        // One definition serves the reference and all levels, since RunStream resets the scan
        // state but leaves the pattern alone.
        Define(c.kind, c.pattern);
        // Level -1 stands for the reference loops, so the expected lists are themselves checked
        // against the plain formula before the engine is held to them.
        for (int level = -1; level <= 3; ++level) {
            ScanFunction scan = level < 0 ? RefSearchPattern : StreamSearchPattern;
            // FindSelectVector returns the level it settled on. If that is not the one asked for,
            // the pass is skipped, as it would only repeat another level under a wrong name.
            if (level >= 0 && FindSelectVector(level) != level) continue;
            std::string name = std::string(c.name) + (level < 0 ? " (reference)" : " (level ") +
                               (level < 0 ? "" : std::to_string(level) + ")");
            EXPECT_EQ(RunStream(scan, c.buffers, c.mode, c.firstOnly), c.results) << name;
            EXPECT_EQ(reports, c.expected) << name;
            EXPECT_EQ(badArguments, 0) << name;
        }
    }
    // Drops the level forced by the loop so that the tests that follow do not inherit it.
    FindSelectVector(-1);
}

TEST(TxtfindScan, CallsThatScanNothing) {
    FindInitWith(Record);
    FindDefinePattern("abc");
    unsigned char text[] = "abcab";
    for (int mode = 1; mode <= 3; ++mode) {
        reports.clear();
        StreamSearchPattern(nullptr, nullptr, 0, 0);
        Call(StreamSearchPattern, text, text + 5, mode, 0); // ends inside a match
        const uint32_t e = exactState, f = fuzzyState;
        // The trailing "ab" must leave a live state. With zero here, a call that wrongly cleared
        // the state would pass the comparisons below.
        ASSERT_NE(e, 0u);
        const size_t before = reports.size();
        EXPECT_EQ(Call(StreamSearchPattern, text + 2, text + 2, mode, 0), 0) << "empty buffer";
        EXPECT_EQ(Call(StreamSearchPattern, text + 3, text + 2, mode, 0), 0) << "start after end";
        // Modes 1 to 3 scan and 0 resets; the remaining values of the mode byte must return 0 and
        // touch neither state nor reports.
        for (int other = 4; other <= 255; ++other)
            EXPECT_EQ(Call(StreamSearchPattern, text, text + 5, other, 0), 0) << "mode " << other;
        EXPECT_EQ(exactState, e) << "mode " << mode;
        EXPECT_EQ(fuzzyState, f) << "mode " << mode;
        EXPECT_EQ(reports.size(), before) << "mode " << mode;
        // The reset returns 0 even with firstOnly set.
        EXPECT_EQ(StreamSearchPattern(nullptr, nullptr, 0, 1), 0);
        EXPECT_EQ(exactState, 0u);
        EXPECT_EQ(fuzzyState, 0u);
        // Afresh: the 'ab' scanned before is gone, so 'c' completes nothing.
        reports.clear();
        EXPECT_EQ(Call(StreamSearchPattern, text + 2, text + 3, 1, 0), 0);
        EXPECT_TRUE(reports.empty());
    }
}

// A known answer at every offset around a buffer border: one occurrence in
// filler that nothing matches, the stream cut where the search cuts it.
TEST(TxtfindScan, OccurrenceAroundTheBufferBorder) {
    const size_t chunk = 16384;
    for (char kind : {'l', 'i'}) {
        FindInitWith(Record);
        Define(kind, "function");
        for (int mode = 1; mode <= 3; ++mode) {
            // With `at` 16380, four bytes of the word fall on each side of the cut and the report
            // is due at 16388. Forty bytes either way also cover words wholly inside one buffer,
            // near its end or its start.
            for (long at = (long)chunk - 40; at <= (long)chunk + 40; ++at) {
                std::string stream(2 * chunk, '.');
                // The replacement is as long as the eight bytes it covers, so the stream keeps its
                // length and the cut stays at the chunk border.
                stream.replace(at, 8, kind == 'i' ? "FuNcTiOn" : "function");
                std::vector<int> results = RunStream(
                    StreamSearchPattern, {stream.substr(0, chunk), stream.substr(chunk)}, mode, 0);
                std::vector<Report> expected = {{at + 8, 1}};
                // One edit also accepts the word without its last byte, reported a byte early, and
                // the word with one byte more, reported a byte late. Neither is exact.
                if (mode == 3) expected = {{at + 7, 0}, {at + 8, 1}, {at + 9, 0}};
                EXPECT_EQ(reports, expected) << kind << " mode " << mode << " at " << at;
                EXPECT_EQ(badArguments, 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The fast scan against the reference on random cases.

// Real text that stays the same from run to run (so that a seed repeats):
// the system headers, else this project's sources.
std::string RealText() {
    std::string text;
    for (const char* dir : {"/usr/include", TARVEX_SOURCE_DIR "/c"}) {
        std::vector<std::filesystem::path> files;
        // With an error code, a directory that does not exist gives an empty iteration instead of
        // an exception, and the loop goes on to the next one.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.is_regular_file(ec)) files.push_back(entry.path());
        // Directory order is unspecified. Sorting fixes the order of the text, on which the bytes
        // drawn for a given seed depend.
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Checked after each whole file, so the text ends with the file that takes it past 1
            // MiB. If the first directory yields less, the second is appended to it.
            if (text.size() > (1u << 20)) return text;
        }
    }
    // Adds 200 lines of 29 bytes, 5800 in all, so that there is real text to draw from even where
    // both directories are missing or nearly empty.
    if (text.size() < 4096) text += Repeat("int main(void) { return 0; }\n", 200);
    return text;
}

// Makes alphabets, patterns and streams from one generator. Its draws form a single sequence, so
// adding, removing or moving a draw changes the cases that follow for the same seed.
struct RandomCase {
    std::mt19937_64 rng;
    std::string text; // real text to draw from
    std::string label;

    // Returns 0 to n - 1, and 0 for n = 0 without drawing, so an empty range needs no check by the
    // caller.
    size_t Below(size_t n) { return n ? (size_t)(rng() % n) : 0; }
    bool OneIn(size_t n) { return Below(n) == 0; }

    // A few byte values, rare or common, never 0 (literals end there).
    std::string Alphabet() {
        std::string a;
        // One to five bytes, possibly repeated. With so few, patterns and streams drawn from the
        // same alphabet meet often, in full and in part.
        size_t size = 1 + Below(5);
        for (size_t i = 0; i < size; ++i) {
            switch (Below(3)) {
            case 0:
                a += (char)('a' + Below(4));
                break;
            case 1:
                a += (char)(1 + Below(255));
                break;
            default:
                a += "eQ#\xe9Z"[Below(5)];
                break;
            }
        }
        return a;
    }

    // Keeps labels printable: a byte outside 32 to 126, or a backslash, becomes \x and two hex
    // digits.
    std::string Escaped(const std::string& s) {
        std::string r;
        char hex[8];
        for (unsigned char c : s) {
            if (c >= 32 && c < 127 && c != '\\')
                r += (char)c;
            else {
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                r += hex;
            }
        }
        return r;
    }

    // An expression item over the alphabet.
    std::string Item(const std::string& alphabet) {
        auto pick = [&] { return alphabet[Below(alphabet.size())]; };
        // Used only for plain bytes. In the range and removal items, a byte drawn from the
        // alphabet goes in bare, so odd syntax reaches the expression parser as well.
        auto operand = [&](char c) {
            // Bytes that would start another item must be escaped here.
            return (c == '?' || c == '\\' || c == '^' || c == '|' || c == '-')
                       ? std::string("\\") + c
                       : std::string(1, c);
        };
        // Three of the eight draws fall to the default, so plain bytes are the most common item.
        // The range in case 2 spans at most three values and is capped at 255; the removed range
        // in case 3 may be reversed.
        switch (Below(8)) {
        case 0:
            return "?";
        case 1:
            return std::string("^") + pick();
        case 2:
            return std::string(1, pick()) + "-" +
                   (char)std::min(255, (unsigned char)pick() + (int)Below(3));
        case 3:
            return std::string("^") + pick() + "-" + pick();
        case 4:
            return "\\" + std::string(1, pick());
        default:
            return operand(pick());
        }
    }

    // Defines a random pattern; returns one instance of it (bytes that fit
    // the positions, where they can) to plant in the stream.
    std::string DefinePattern(const std::string& alphabet) {
        FindInitWith(Record);
        // Bits of the older literal stay in the table. After "abc", defining "xy" makes position 0
        // accept 'a' or 'x' and position 1 'b' or 'y', while 'c' keeps a bit below finalMask that
        // must cause no report.
        if (OneIn(8)) { // left-overs of an earlier, longer definition
            std::string older;
            for (size_t n = 1 + Below(31); n > 0; --n) older += alphabet[Below(alphabet.size())];
            FindDefinePattern(older.c_str());
        }
        std::string instance;
        int kind = (int)Below(6);
        if (kind <= 1) { // literal, or ignoring case
            // Reaches 31, the longest literal that is accepted, in a third of the cases and
            // otherwise stays within 8.
            size_t length = 1 + Below(OneIn(3) ? 31 : 8);
            if (OneIn(2) && text.size() > 64) {
                // The start is at least 33 bytes before the end of the text, so substr returns the
                // full length even for 31. Zero bytes are then replaced, because the definition
                // takes a C string and would end there, leaving the planted instance longer than
                // the pattern.
                instance = text.substr(Below(text.size() - 32), length);
                for (char& c : instance)
                    if (c == 0) c = ' ';
            } else {
                for (size_t i = 0; i < length; ++i) instance += alphabet[Below(alphabet.size())];
            }
            // An empty literal sets finalMask to 0: nothing may be reported, and Stream plants
            // nothing.
            if (OneIn(40)) instance.clear();
            Define(kind == 0 ? 'l' : 'i', instance);
            label =
                std::string(kind == 0 ? "literal '" : "ignore-case '") + Escaped(instance) + "'";
        } else if (kind == 2) { // hex, any byte value
            size_t length = 1 + Below(OneIn(3) ? 31 : 8);
            std::string digits;
            char pair[4];
            for (size_t i = 0; i < length; ++i) {
                // Hex spells its bytes as digits, so unlike a literal it can contain a zero byte,
                // and one byte in eight is made one.
                unsigned char c = OneIn(8) ? 0 : (unsigned char)alphabet[Below(alphabet.size())];
                instance += (char)c;
                std::snprintf(pair, sizeof pair, OneIn(2) ? "%02x" : "%02X", c);
                digits += pair;
            }
            Define('h', digits);
            label = "hex " + digits;
        } else { // expression
            // Up to 32 positions, the most an expression may have.
            size_t positions = 1 + Below(OneIn(3) ? 32 : 8);
            std::string expr;
            for (size_t i = 0; i < positions; ++i) {
                if (i) expr += "|";
                // One position in eight gets no item. No byte fits there, so only a substitution
                // can carry a match across it.
                size_t items = OneIn(8) ? 0 : 1 + Below(3);
                for (size_t j = 0; j < items; ++j) expr += Item(alphabet);
            }
            // The result is not checked: whatever masks the definition leaves, both scans read the
            // same ones, so the comparison still holds.
            Define('e', expr);
            label = "expression '" + Escaped(expr) + "'";
            for (size_t i = 0; i < positions; ++i) {
                // Read back from the table, so the instance also suits removals, ranges and
                // left-over bits. A position that nothing fits gets the first byte of the
                // alphabet, which makes the instance a near match.
                std::vector<unsigned char> fits;
                for (int b = 0; b < 256; ++b)
                    if (maskTable[b] & bitTable[i]) fits.push_back((unsigned char)b);
                instance += fits.empty() ? alphabet[0] : (char)fits[Below(fits.size())];
            }
        }
        return instance;
    }

    // A stream over the alphabet or from real text, with instances of the
    // pattern planted whole or with one edit.
    std::string Stream(const std::string& alphabet, const std::string& instance) {
        // Now and then longer than a chunk, so that the skip runs over long
        // stretches and ends at a buffer's end as in a worker's chunk.
        size_t length = OneIn(100) ? Below(40000) : OneIn(10) ? Below(4000) : Below(300);
        std::string s;
        if (OneIn(3) && text.size() > length) {
            s = text.substr(Below(text.size() - length), length);
        } else {
            for (size_t i = 0; i < length; ++i) s += alphabet[Below(alphabet.size())];
        }
        // Plants up to length / 32 copies, so at most 9 in a stream of 299 bytes. The check for an
        // empty instance matters: the substitution below indexes into the copy, which needs at
        // least one byte.
        for (size_t n = Below(1 + length / 32); n > 0 && !instance.empty(); --n) {
            std::string planted = instance;
            // Substitutes, inserts or deletes one byte, or plants the copy whole, each a quarter
            // of the time. These are the edits that mode 3 accepts and modes 1 and 2 accept only
            // in part.
            switch (Below(4)) {
            case 0:
                planted[Below(planted.size())] = (char)Below(256);
                break;
            case 1:
                planted.insert(Below(planted.size() + 1), 1, (char)Below(256));
                break;
            case 2:
                planted.erase(Below(planted.size()), 1);
                break;
            default:
                break;
            }
            // May land inside a copy planted earlier and split it, which adds further partial
            // matches.
            s.insert(Below(s.size() + 1), planted);
        }
        return s;
    }
};

uint64_t Seed() {
    // Base 0 accepts a decimal seed, as printed by the tests, or a hex one starting with 0x.
    if (const char* fixed = std::getenv("TARVEX_SEED")) return std::strtoull(fixed, nullptr, 0);
    // The factor copies the first 32-bit draw into both halves of the word; the second draw then
    // changes the low half, so all 64 bits are random.
    return std::random_device{}() * 0x100000001ull ^ std::random_device{}();
}

TEST(TxtfindScan, FastScanMatchesTheReference) {
    const uint64_t seed = Seed();
    std::printf("txtfind random cases: seed %llu (set TARVEX_SEED to repeat)\n",
                (unsigned long long)seed);
    RandomCase gen{std::mt19937_64(seed), RealText(), ""};
    // Counters that show whether the random cases reach the situations worth testing; they are
    // checked at the end.
    long midMatchEnds = 0, firstOnlyReturns = 0, calls = 0;
    const int caseCount = 100000;
    for (int n = 0; n < caseCount; ++n) {
        std::string alphabet = gen.Alphabet();
        std::string instance = gen.DefinePattern(alphabet);
        std::string stream = gen.Stream(alphabet, instance);
        // Keeps the level returned, not the one drawn, so that a failure message names the level
        // that ran.
        const int level = FindSelectVector((int)gen.Below(4));
        streamFromMemory = gen.OneIn(2); // the skip's other finders
        const int mode = 1 + (int)gen.Below(3);
        // 0: all reports; 1: first only, then stop as a worker does;
        // 2: first only, then go on with the rest of the buffer.
        const int firstOnlyUse = (int)gen.Below(3);
        // finalMask has one bit, so this keeps that bit and those above it, the positions of the
        // pattern. For abc it is 0x20000000; minus one gives 0x1FFFFFFF, and the complement is
        // 0xE0000000.
        const uint32_t relevant = finalMask ? ~(finalMask - 1) : 0;
        std::vector<unsigned char> bytes(stream.begin(), stream.end());
        size_t at = 0;
        auto where = [&] { // only on a failure: the case, to repeat it
            return "case " + std::to_string(n) + ", seed " + std::to_string(seed) + ", " +
                   gen.label + ", mode " + std::to_string(mode) + ", level " +
                   std::to_string(level) + ", first only " + std::to_string(firstOnlyUse) +
                   ", stream " + std::to_string(bytes.size()) + " bytes, at " + std::to_string(at);
        };

        // The two scans keep separate state words, so both need a reset.
        StreamSearchPattern(nullptr, nullptr, 0, 0);
        RefSearchPattern(nullptr, nullptr, 0, 0);
        bool stop = false;
        int returns = 0;
        // Equality is allowed so that an empty buffer after the last byte is tried as well; the
        // coin toss at the bottom ends the loop there.
        while (!stop && at <= bytes.size()) {
            // Now and then the whole rest: a buffer longer than a chunk, as
            // a span of a mapped view.
            size_t size = gen.OneIn(4)    ? gen.Below(9)
                          : gen.OneIn(20) ? 16384 - gen.Below(2) * gen.Below(200)
                          : gen.OneIn(8)  ? bytes.size() - at
                                          : gen.Below(gen.OneIn(3) ? 1500 : 200);
            if (size > bytes.size() - at) size = bytes.size() - at;
            unsigned char* start = bytes.data() + at;
            unsigned char* end = start + size;
            // Runs between two real scans of the stream, so the state comparison below also shows
            // that it left the engine's state alone.
            if (gen.OneIn(50)) { // a mode that does nothing
                reports.clear();
                int other = 4 + (int)gen.Below(252);
                ASSERT_EQ(Call(StreamSearchPattern, start, end, other, 0), 0) << where();
                ASSERT_TRUE(reports.empty()) << where();
            }
            // Changes the pattern in the middle of a stream. The reference reads maskTable
            // directly, so the engine must pick up the new entry in its next scan while keeping
            // its state.
            if (gen.OneIn(100)) maskTable[gen.Below(256)] ^= uint32_t(1) << gen.Below(32);
            const int firstOnly = firstOnlyUse != 0;
            streamBase = (long)at;
            reports.clear();
            badArguments = 0;
            int fastResult = Call(StreamSearchPattern, start, end, mode, firstOnly);
            // Both scans fill the same list, so the first result is copied before it is cleared
            // for the second.
            std::vector<Report> fastReports = reports;
            reports.clear();
            int refResult = Call(RefSearchPattern, start, end, mode, firstOnly);
            ++calls;
            ASSERT_EQ(fastReports, reports) << where() << ", buffer of " << size;
            ASSERT_EQ(fastResult, refResult) << where() << ", buffer of " << size;
            // The words are compared whole, including bits below finalMask, because the next
            // buffer continues from them.
            ASSERT_EQ(exactState, refExactState) << where() << ", buffer of " << size;
            ASSERT_EQ(fuzzyState, refFuzzyState) << where() << ", buffer of " << size;
            ASSERT_EQ(badArguments, 0) << where() << ", buffer of " << size;
            // The start bit is left out because modes 2 and 3 set it in the fuzzy state after
            // every byte. An empty buffer is not counted, as it would count the previous state
            // again.
            if (((exactState | fuzzyState) & relevant & ~startMask) != 0 && size > 0)
                ++midMatchEnds;
            size_t used = size;
            if (firstOnly && fastResult) {
                ++firstOnlyReturns;
                // A first-only scan returns with its state as of the match's last byte, so the
                // next buffer has to start right behind it. With `at` 100 and a report at 107, 7
                // bytes are used; taking the whole buffer would skip bytes that neither scan has
                // seen.
                used = (size_t)(fastReports.back().position - (long)at);
                // Dense patterns report at every byte: bound the calls.
                if (firstOnlyUse == 1 || ++returns > 16) stop = true;
            }
            at += used;
            if (at == bytes.size() && gen.OneIn(2)) break;
        }
    }
    std::printf("%ld calls, %ld ended inside a match, %ld first-only returns\n", calls,
                midMatchEnds, firstOnlyReturns);
    // More than 10000 of each are required, so that a change to the generators cannot quietly
    // leave carried state or early returns untested.
    EXPECT_GT(midMatchEnds, caseCount / 10);
    EXPECT_GT(firstOnlyReturns, caseCount / 10);
    FindSelectVector(-1);
}

// Adapts Record to the report function of FindState; the context is not needed, as this test reads
// the state from `st` itself.
int RecordIn(void*, unsigned char* bufStart, unsigned char* afterMatch, unsigned char* bufEnd,
             int exact) {
    return Record(bufStart, afterMatch, bufEnd, exact);
}

// The scan that ends at a stop byte (a text stream's CR): where there is none
// it is the plain scan; where there is one it stops exactly there, having
// reported no match but those of the reference that end before it.
TEST(TxtfindScan, ScanUntilAByteStopsAtItsFirstOccurrence) {
    const uint64_t seed = Seed();
    std::printf("txtfind stop-byte cases: seed %llu (set TARVEX_SEED to repeat)\n",
                (unsigned long long)seed);
    RandomCase gen{std::mt19937_64(seed), RealText(), ""};
    long stops = 0, clean = 0, reportsBeforeStops = 0;
    const int caseCount = 30000;
    for (int n = 0; n < caseCount; ++n) {
        std::string alphabet = gen.Alphabet();
        std::string instance = gen.DefinePattern(alphabet);
        std::string stream = gen.Stream(alphabet, instance);
        const int level = FindSelectVector((int)gen.Below(4));
        const int fromMemory = gen.OneIn(2);
        const int mode = 1 + (int)gen.Below(3);
        const int firstOnly = gen.OneIn(3);
        // The stop byte: one of the stream's or the pattern's, or any; now and
        // then planted far apart, as the CR of a file with a stray one.
        unsigned char stop = (unsigned char)gen.Below(256);
        // Half the time the stop byte is drawn from the stream, so it often falls within matches
        // and partial matches.
        if (gen.OneIn(2) && !stream.empty()) stop = (unsigned char)stream[gen.Below(stream.size())];
        if (gen.OneIn(2)) {
            // Clears the stop byte out first; flipping one bit always gives a different value. At
            // most two are then put back, which leaves long stretches without one.
            for (char& c : stream)
                if ((unsigned char)c == stop) c = (char)(stop ^ 0x40);
            for (size_t k = gen.Below(3); k > 0 && !stream.empty(); --k)
                stream[gen.Below(stream.size())] = (char)stop;
        }
        std::vector<unsigned char> bytes(stream.begin(), stream.end());
        size_t at = 0;
        auto where = [&] {
            return "case " + std::to_string(n) + ", seed " + std::to_string(seed) + ", " +
                   gen.label + ", mode " + std::to_string(mode) + ", level " +
                   std::to_string(level) + ", stop " + std::to_string(stop) + ", at " +
                   std::to_string(at);
        };
        // Only the reference needs a reset, since the engine's state is built from the reference's
        // words for each buffer.
        RefSearchPattern(nullptr, nullptr, 0, 0);
        while (at < bytes.size()) {
            size_t size = gen.OneIn(10) ? gen.Below(9)
                          : gen.OneIn(5)  ? 16384
                          : gen.OneIn(8)  ? bytes.size() - at
                                          : gen.Below(2000);
            if (size > bytes.size() - at) size = bytes.size() - at;
            unsigned char* start = bytes.data() + at;
            unsigned char* end = start + size;
            // This test calls the engine directly, without StreamSearchPattern, so it has to
            // prepare the new pattern itself.
            FindPrepare();
            // Copies the state before RefSearchPattern advances it below, so both scans enter the
            // buffer alike, even if the engine stopped early in the previous one.
            FindState st = {refExactState, refFuzzyState, RecordIn, nullptr, fromMemory};
            streamBase = (long)at;
            callStart = start;
            callEnd = end;
            reports.clear();
            badArguments = 0;
            unsigned char* stopped = nullptr;
            int result = FindSearchPatternUntil(&st, start, end, (uint8_t)mode, firstOnly, stop,
                                                &stopped);
            std::vector<Report> got = reports;
            reports.clear();
            int refResult = RefSearchPattern(start, end, (uint8_t)mode, firstOnly);
            ASSERT_EQ(badArguments, 0) << where();
            // Finds the expected stopping place independently of the engine.
            unsigned char* first = static_cast<unsigned char*>(memchr(start, stop, size));
            // Reaching the end means the scan ran as the plain one does, so results, reports and
            // states must agree in full. With firstOnly, both scans have left off at the same
            // match.
            if (stopped == end) {
                // No stop byte, or the first match ended the scan before one.
                ASSERT_TRUE(first == nullptr || (firstOnly && result)) << where();
                ASSERT_EQ(got, reports) << where();
                ASSERT_EQ(result, refResult) << where();
                ASSERT_EQ(st.exactState, refExactState) << where();
                ASSERT_EQ(st.fuzzyState, refFuzzyState) << where();
                ++clean;
            } else {
                ASSERT_EQ(stopped, first) << where();
                ASSERT_EQ(result, got.empty() ? 0 : 1) << where();
                // Stream bytes before the stop byte. With `at` 100 and the stop byte at index 7
                // this is 107: a match ending at index 6 has position 107 and passes, while one
                // that takes in the stop byte has 108 and fails.
                const long stopAt = (long)at + (stopped - start);
                for (size_t k = 0; k < got.size(); ++k) {
                    // Guards the index below: the reference scans past the stop byte, so its list
                    // may be longer than the engine's but must not be shorter.
                    ASSERT_LT(k, reports.size()) << where();
                    ASSERT_EQ(got[k], reports[k]) << where();
                    ASSERT_LE(got[k].position, stopAt) << where();
                }
                reportsBeforeStops += (long)got.size();
                ++stops;
            }
            // The reference has returned in mid-buffer, so its state does not belong to the
            // buffer's end and the next buffer cannot continue from it. Its own result decides,
            // because its first match may lie beyond the stop byte.
            if (firstOnly && refResult) break;
            // Passes over the whole buffer even after a stop, since the reference has scanned all
            // of it and supplies the next state.
            at += size;
            if (size == 0 && gen.OneIn(2)) break;
        }
    }
    std::printf("%ld stops (%ld reports before them), %ld scans without one\n", stops,
                reportsBeforeStops, clean);
    // Makes sure that the scan was really stopped in many cases, and that some of those had
    // matches to report first.
    EXPECT_GT(stops, caseCount / 10);
    EXPECT_GT(reportsBeforeStops, 0);
    FindSelectVector(-1);
}

} // namespace
