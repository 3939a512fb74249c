// The text mode's rule through every path of the program that reads text:
// one table of byte shapes, each file run whole by one worker (read and
// mapped), split into parts among several workers, and with the rest after
// the first match counted (-0, -1f); the reports and the delivered bytes of
// the totals line must be those of one plain reference decoder. A second
// table does the same for the endings of several 0x1A.
#include <gtest/gtest.h>
#include "child_process.h"
#include "temp_tree.h"
#include "text_reference.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const size_t CHUNK = 16384;      // the scan's chunk, and the parts' size below
const size_t READ = 16 * CHUNK;  // one read of a worker
const size_t PAGE = 4096;
const std::string NEVER_MAP = "18446744073709551615";

// The text report of each match of `pattern` in the delivered bytes: the
// line that holds its last byte, from the start of that byte's chunk at the
// earliest, cut after 80 bytes, at the chunk's end and at a NUL.
std::vector<std::string> Reports(const std::string& text, const std::string& pattern) {
    std::vector<std::string> reports;
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
        const size_t after = at + pattern.size();
        const size_t chunk = (after - 1) / CHUNK * CHUNK;
        const size_t end = std::min(chunk + CHUNK, text.size());
        size_t line = text.rfind('\n', after - 1);
        line = line == std::string::npos || line < chunk ? chunk : line + 1;
        size_t stop = after;
        while (stop < std::min(line + 80, end) && text[stop] != '\n' && text[stop] != '\0') ++stop;
        size_t nul = text.find('\0', line);
        if (nul < after) stop = nul;
        reports.push_back(text.substr(line, stop - line) + "\n");
    }
    return reports;
}

struct Shape {
    const char* what;
    std::vector<std::pair<size_t, std::string>> puts; // bytes put at raw offsets
    std::string end = "";          // the file's last bytes
    size_t holeAt = 0, hole = 0;   // a hole (page-aligned), written sparse
    bool early = true;             // a match in the first line, before every pair
    size_t size = 300000;
};

// Lines of filler text, with the shape's bytes put in.
std::string RawBytes(const Shape& s) {
    std::string raw;
    for (int i = 0; raw.size() < s.size; ++i) raw += "row " + std::to_string(100000 + i) + " of the text\n";
    raw.resize(s.size - s.end.size());
    raw += s.end;
    if (s.early) raw.replace(0, 4, "MARK");
    for (const auto& [at, bytes] : s.puts) raw.replace(at, bytes.size(), bytes);
    std::fill(raw.begin() + long(s.holeAt), raw.begin() + long(s.holeAt + s.hole), '\0');
    return raw;
}

void WriteSparse(const std::string& path, const std::string& raw, const Shape& s) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const size_t cut = s.hole ? s.holeAt : raw.size();
    ASSERT_EQ(pwrite(fd, raw.data(), cut, 0), ssize_t(cut));
    const size_t after = s.holeAt + s.hole;
    if (s.hole) {
        ASSERT_EQ(pwrite(fd, raw.data() + after, raw.size() - after, off_t(after)),
                  ssize_t(raw.size() - after));
    }
    close(fd);
}

TEST(TextMode, EveryShapeThroughEveryPathOfTheProgram) {
    const std::vector<Shape> shapes = {
        {"a CR at the end of a chunk and a part, its LF after the border",
         {{5 * CHUNK - 30, "MARK"}, {5 * CHUNK - 1, "\r\nMARK"}}},
        {"a lone CR at the end of a chunk and a part", {{3 * CHUNK - 1, "\rMARK"}}},
        {"a pair across a read's border, the first match after the first pair",
         {{100, "\r\n"}, {200000, "MARK"}, {READ - 1, "\r\nMARK"}},
         "",
         0,
         0,
         false},
        {"a lone CR at the end of a read, the first match after the first pair",
         {{100, "\r\n"}, {READ - 5, "MARK\rMARK"}},
         "",
         0,
         0,
         false},
        {"a lone CR, a CR CR LF, one across a chunk's border",
         {{100000, "a\rMARK"}, {50000, "x\r\r\nMARK"}, {CHUNK - 2, "\r\r\nMARK"}}},
        {"a final 0x1A after pairs", {{1000, "\r\n"}, {2 * CHUNK + 5, "MARK\r\n"}}, "MARK\r\n\x1a"},
        {"a CR, then the final 0x1A", {{1000, "\r\n"}}, "MARK\r\x1a"},
        {"a 0x1A not at the end: in a line, at a chunk's end, at a read's end",
         {{70000, "\x1a\r\nMARK"}, {CHUNK - 1, "\x1a"}, {READ - 1, "\x1aMARK"}, {READ + 50, "\r\n"}},
         "\x1a\x1a"},
        {"a hole before a pair", {{32 * PAGE, "\r\nMARK"}}, "", 16 * PAGE, 16 * PAGE},
        {"a hole after a pair", {{16 * PAGE - 2, "\r\n"}, {40 * PAGE, "MARK\r\n"}}, "\x1a", 16 * PAGE,
         16 * PAGE},
        {"a CR as the last byte, of a size a multiple of the chunk",
         {{CHUNK, "\r\n"}},
         "MARK\r",
         0,
         0,
         true,
         18 * CHUNK},
    };
    struct Path {
        const char* what;
        std::vector<std::string> args;
        EnvChanges env;
    };
    const std::vector<Path> paths = {
        {"one worker, read", {"-j1"}, {{"TARVEX_MAP_SIZE", NEVER_MAP}}},
        {"one worker, mapped", {"-j1"}, {{"TARVEX_MAP_SIZE", "1"}}},
        {"four workers, parts of a chunk",
         {"-j4"},
         {{"TARVEX_MAP_SIZE", NEVER_MAP}, {"TARVEX_RANGE_SIZE", std::to_string(CHUNK)}}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        TempTree t;
        const std::string raw = RawBytes(shape);
        WriteSparse(t.Path("t.txt"), raw, shape);
        const std::string text = TextReference(raw);
        const std::vector<std::string> reports = Reports(text, "MARK");
        ASSERT_GE(reports.size(), 2u);
        std::string all;
        for (const std::string& r : reports) all += r;
        const std::string head = "\n-------- t.txt\n", totals = Totals(1, text.size());
        const std::vector<std::pair<std::string, std::string>> modes = {
            {"", head + all + totals}, {"-0", head + totals}, {"-1f", head + reports[0] + totals}};
        for (const Path& path : paths)
            for (const auto& [mode, want] : modes) {
                std::vector<std::string> args = path.args;
                if (!mode.empty()) args.push_back(mode);
                args.push_back("MARK");
                args.push_back("t.txt");
                RunResult r = RunTarvex(args, t.root, path.env);
                ASSERT_TRUE(r.Exited(0)) << path.what << " " << mode << "\n" << r.err;
                EXPECT_EQ(MaskMs(r.out), want) << path.what << " " << mode;
            }
    }
}

// A file that ends in one or more 0x1A, of which only the last is no
// content: the first match (-0, -1f, -1) in the read that reaches the end,
// in its first chunk or in a later read, with the rest of that read counted
// after it; with a pair before the match (the chunk is joined, and the
// mapped scan hands the file to the read path) and without one.
TEST(TextMode, FinalControlZsAfterTheFirstMatchAreCountedOnce) {
    const std::vector<std::string> endings = {"\x1a", "\x1a\x1a", "\x1a\x1a\x1a\x1a",
                                              "\r\n\x1a\x1a"};
    struct Place {
        const char* what;
        size_t at, size;
    };
    const std::vector<Place> places = {{"the match in the first chunk", 0, 100009},
                                       {"the match in the last read", READ + 100, READ + 100009}};
    struct Path {
        const char* what;
        const char* workers;
        EnvChanges env;
    };
    const std::vector<Path> paths = {
        {"read", "-j1", {{"TARVEX_MAP_SIZE", NEVER_MAP}}},
        {"mapped", "-j1", {{"TARVEX_MAP_SIZE", "1"}}},
        {"in parts of a chunk", "-j4",
         {{"TARVEX_MAP_SIZE", NEVER_MAP}, {"TARVEX_RANGE_SIZE", std::to_string(CHUNK)}}},
    };
    for (const std::string& end : endings)
        for (const Place& place : places)
            for (bool pair : {false, true}) {
                Shape shape{"", {{place.at, "MARK"}}, end, 0, 0, false, place.size};
                if (pair) shape.puts.push_back({20, "\r\n"});
                TempTree t;
                const std::string raw = RawBytes(shape);
                WriteSparse(t.Path("t.txt"), raw, shape);
                const std::string text = TextReference(raw);
                const std::vector<std::string> reports = Reports(text, "MARK");
                ASSERT_EQ(reports.size(), 1u);
                const std::string head = "\n-------- t.txt\n", totals = Totals(1, text.size());
                for (const Path& path : paths)
                    for (const std::string mode : {"", "-1f", "-0", "-1"}) {
                        std::vector<std::string> args = {path.workers, "MARK", "t.txt"};
                        if (!mode.empty()) args.insert(args.begin(), mode);
                        SCOPED_TRACE(testing::Message()
                                     << end.size() << "-byte ending, " << place.what
                                     << (pair ? ", a pair before it" : "") << ", " << path.what
                                     << ": " << mode);
                        RunResult r = RunTarvex(args, t.root, path.env);
                        ASSERT_TRUE(r.Exited(0)) << r.err;
                        EXPECT_EQ(MaskMs(r.out), head + (mode == "-0" ? "" : reports[0]) + totals);
                    }
            }
}

} // namespace
