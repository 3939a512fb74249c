// -n, the form that editors and pipelines read: a table of fixtures with the
// exact lines that standard output must hold and what standard error holds
// (lines across chunk and part borders, CR LF, a match that ends on its LF,
// the mark, several match ends in a line, a cut line, no final line end,
// names with "\", ":" and a line end, -0, -b, -1f, -1), each run with one
// worker, with several, with small parts (TARVEX_RANGE_SIZE) and mapped
// (TARVEX_MAP_SIZE); random files against the lines computed here; the
// colours on a terminal; and the tools that read the form: vim's quickfix
// list with tarvex as its grepprg, and xargs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {


const size_t chunk = 16384;

// The ways a run may search: the output must be the same in each.
struct Way {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
};
const std::vector<Way>& Ways() {
    static const std::vector<Way> ways = {
        {"one worker", {"-j1"}, {}},
        {"three workers", {"-j3"}, {}},
        {"small parts", {"-j4"}, {{"TARVEX_RANGE_SIZE", std::string("16384")}}},
        {"small parts, one a CPU", {"-j8"}, {{"TARVEX_RANGE_SIZE", std::string("16384")}}},
        {"mapped", {"-j1"}, {{"TARVEX_MAP_SIZE", std::string("0")}}},
    };
    return ways;
}

RunResult RunWay(const TempTree& t, const Way& way, std::vector<std::string> args) {
    args.insert(args.begin(), way.args.begin(), way.args.end());
    EnvChanges env = way.env;
    env.push_back({"TARVEX", std::nullopt});
    return RunTarvex(args, t.root, env);
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// A line of n bytes of filler, with `word` ending at byte `end` (from 1)
// when end is not 0.
std::string Filler(size_t n, const std::string& word = "", size_t end = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + i % 7);
    if (end) s.replace(end - word.size(), word.size(), word);
    return s;
}

struct NumberedCase {
    const char* name;
    std::vector<std::string> args;
    Files files;
    std::string out;
    int code = 0;
};

TEST(Numbered, FormsInEveryWay) {
    // Lines that cross chunk borders: the second line begins before 16384
    // and its match ends after it; the fourth begins in the third chunk and
    // runs across two borders, with a match end in each chunk.
    const std::string first = Filler(chunk - 100);
    const std::string crossing = Filler(300, "needle", 250);
    const std::string second = Filler(chunk - 220);
    const std::string across = Filler(3 * chunk, "needle", 2 * chunk);
    std::string acrossTwice = across;
    acrossTwice.replace(chunk + 500, 6, "needle");
    const std::string borders = first + "\n" + crossing + "\n" + second + "\n" + acrossTwice +
                                "\nlast needle, no line end";
    auto cut = [](const std::string& line) {
        size_t shown = 4096;
        while ((static_cast<unsigned char>(line[shown]) & 0xC0) == 0x80) --shown;
        return line.substr(0, shown) + " [+" + std::to_string(line.size() - shown) + " bytes]";
    };
    // Many lines of which several run across the borders of 16384-byte parts.
    std::string parts;
    std::vector<std::string> partLines;
    for (int i = 1; parts.size() < 7 * chunk; ++i) {
        std::string l = Filler(37 + (i * 7919) % 3000, "needle", 6 + (i * 104729) % 30);
        if (i % 5 == 0) l = Filler(50 + i % 17);
        parts += l + "\n";
        if (i % 5 != 0) partLines.push_back("parts.txt:" + std::to_string(i) + ":" + l);
    }
    std::string utf8;
    while (utf8.size() < 4095) utf8 += "\xC3\xA9"; // 2-byte sequences: byte 4096 is a second byte
    utf8 += "needle";
    const std::vector<NumberedCase> cases = {
        {"lines across chunk borders",
         {"-n", "needle", "b.txt"},
         {{"b.txt", borders}},
         Lines({"b.txt:2:" + crossing, "b.txt:4:" + cut(acrossTwice),
                "b.txt:5:last needle, no line end"})},
        {"lines across part borders", {"-n", "needle", "parts.txt"}, {{"parts.txt", parts}},
         Lines(partLines)},
        {"CR LF pairs are one line end",
         {"-n", "needle", "crlf.txt"},
         {{"crlf.txt", "x\r\nneedle\r\nlone\rcr needle\r\n\r\nend needle"}},
         Lines({"crlf.txt:2:needle", "crlf.txt:3:lone\rcr needle", "crlf.txt:5:end needle"})},
        {"a match that ends on its LF belongs to the line it ends",
         {"-n", "-x650a", "lf.txt"},
         {{"lf.txt", "one\ntwo\nthree\n\nfive"}},
         Lines({"lf.txt:1:one", "lf.txt:3:three"})},
        {"one line for several match ends, the mark only without an exact one",
         {"-n", "-f", "abc", "m.txt"},
         {{"m.txt", "xabcx abc\nabd\nnone\n"}},
         Lines({"m.txt:1:xabcx abc", "m.txt:2:<I>abd"})},
        {"a long line is cut, not inside a UTF-8 sequence",
         {"-n", "needle", "u.txt"},
         {{"u.txt", "\n" + utf8 + "\n"}},
         Lines({"u.txt:2:" + cut(utf8)})},
        {"names with a backslash, a colon and a line end",
         {"-n", "-r", "needle"},
         {{"a\\b/c:d.txt", "needle\n"}, {"n\nl.txt", "x\nneedle"}},
         ""}, // the walk order is the file system's: checked as a set below
        {"names only",
         {"-n", "-0", "-r", "needle"},
         {{"sub/one.txt", "needle\nneedle\n"}},
         Lines({"sub/one.txt"})},
        {"binary form",
         {"-n", "-b", "klm", "sub\\abc.bin"},
         {{"sub/abc.bin", "abcdefghijklmnopqrstuvwxyz"}},
         Lines({"sub/abc.bin:  Offset 13 : 6465666768696A6B6C6D6E6F707172737475767778 "
                "(defghijklmnopqrstuvwx)"})},
        {"first match in each file",
         {"-n", "-1f", "needle", "one.txt"},
         {{"one.txt", "a\nb needle\nc needle\n"}},
         Lines({"one.txt:2:b needle"})},
        {"first match of the run",
         {"-n", "-1", "needle", "one.txt", "two.txt"},
         {{"one.txt", "a\nb\nc needle needle\nneedle\n"}, {"two.txt", "needle\n"}},
         Lines({"one.txt:3:c needle needle"})},
        {"-1f across part borders",
         {"-n", "-1f", "needle", "parts.txt"},
         {{"parts.txt", std::string(5 * chunk + 10, 'x') + "needle\n" + parts}},
         Lines({"parts.txt:1:" + cut(std::string(5 * chunk + 10, 'x') + "needle")})},
    };
    for (const NumberedCase& c : cases) {
        for (const Way& way : Ways()) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            TempTree t;
            MakeFiles(t, c.files);
            RunResult r = RunWay(t, way, c.args);
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(ExitCode(r.status), c.code);
            // Everything but the results is on standard error.
            EXPECT_EQ(MaskMs(r.err).substr(0, 1), "\n");
            EXPECT_NE(MaskMs(r.err).find(" bytes) processed in * ms\n"), std::string::npos) << r.err;
            if (c.out.empty()) {
                std::vector<std::string> got;
                std::istringstream in(r.out);
                std::string all = r.out;
                EXPECT_NE(all.find("a\\b/c:d.txt:1:needle\n"), std::string::npos) << all;
                EXPECT_NE(all.find("n\nl.txt:2:needle\n"), std::string::npos) << all;
                EXPECT_EQ(all.size(), std::string("a\\b/c:d.txt:1:needle\nn\nl.txt:2:needle\n").size());
                continue;
            }
            EXPECT_EQ(r.out, c.out);
        }
    }
}

TEST(Numbered, MessagesGoToStandardError) {
    TempTree t;
    t.File("f.txt", "needle\n");
    // A warning, the totals; -n from the variable; -v keeps the variable out.
    RunResult r = RunTarvex({"-q", "needle", "f.txt"}, t.root, {{"TARVEX", std::string("-n")}});
    EXPECT_EQ(r.out, "f.txt:1:needle\n");
    EXPECT_EQ(MaskMs(r.err), "WARNING : unknown command line argument -q\n\n" + Totals(1, 7));
    r = RunTarvex({"-v", "needle", "f.txt"}, t.root, {{"TARVEX", std::string("-n")}});
    EXPECT_EQ(MaskMs(r.out), "\n-------- f.txt\nneedle\n" + Totals(1, 7));
    EXPECT_EQ(r.err, "");
    // -n given after the unknown option, and a help letter in the variable.
    r = RunTarvex({"-q", "needle", "-n", "f.txt"}, t.root, {{"TARVEX", std::string("-h")}});
    EXPECT_EQ(r.out, "f.txt:1:needle\n");
    EXPECT_EQ(r.err.rfind("WARNING : unknown command line argument -q\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("TARVEX [-h|?]"), std::string::npos);
    // No pattern, the same exit code.
    r = RunTarvex({"-n"}, t.root, {{"TARVEX", std::nullopt}});
    EXPECT_EQ(ExitCode(r.status), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No Pattern Specified\n");
    // Without -n the letter was unknown; with it, the default output is unchanged.
    r = RunTarvex({"needle", "f.txt"}, t.root, {{"TARVEX", std::nullopt}});
    EXPECT_EQ(MaskMs(r.out), "\n-------- f.txt\nneedle\n" + Totals(1, 7));
}

TEST(Numbered, PathsAsAShellOpensThem) {
    TempTree t;
    t.File("top.txt", "needle\n");
    t.Dir("d");
    t.File("d/in.txt", "x\nneedle\n");
    // A mask with backslashes, a drive mask with an absolute path, and -a's
    // path line before a file's results.
    RunResult r = RunTarvex({"-n", "needle", "d\\*"}, t.root, {{"TARVEX", std::nullopt}});
    EXPECT_EQ(r.out, "d/in.txt:2:needle\n");
    r = RunTarvex({"-n", "needle", "C:" + t.root + "\\d\\*.txt"}, t.root, {{"TARVEX", std::nullopt}});
    EXPECT_EQ(r.out, t.root + "/d/in.txt:2:needle\n");
    r = RunTarvex({"-n", "-a", "needle", "d"}, t.root, {{"TARVEX", std::nullopt}});
    EXPECT_EQ(r.out, "d/in.txt\nd/in.txt:2:needle\n");
    // Masks that each name one file, in another directory each.
    r = RunTarvex({"-n", "needle", "d/in.txt", "top.txt", "d\\in.txt"}, t.root, {{"TARVEX", std::nullopt}});
    EXPECT_EQ(r.out, "d/in.txt:2:needle\ntop.txt:1:needle\nd/in.txt:2:needle\n");
}

// The lines that hold `word` in the bytes that text mode delivers.
std::vector<std::string> Expected(const std::string& name, std::string bytes, const std::string& word) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    if (!text.empty() && text.back() == '\x1a') text.pop_back();
    std::vector<std::string> out;
    size_t number = 1;
    for (size_t at = 0; at < text.size(); ++number) {
        size_t lf = text.find('\n', at);
        std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        if (line.find(word) != std::string::npos) {
            if (line.size() > 4096) line = line.substr(0, 4096) + " [+" + std::to_string(line.size() - 4096) + " bytes]";
            out.push_back(name + ":" + std::to_string(number) + ":" + line);
        }
        if (lf == std::string::npos) break;
        at = lf + 1;
    }
    return out;
}

TEST(Numbered, RandomFilesAgainstTheirLines) {
    std::mt19937 rng(20270103);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempTree t;
        std::vector<std::string> expected;
        const std::string word = "needle";
        for (int f = 0; f < 4; ++f) {
            std::string bytes;
            const bool crlf = (round + f) % 3 == 0;
            const size_t size = std::uniform_int_distribution<size_t>(100, 12 * chunk)(rng);
            while (bytes.size() < size) {
                size_t length = std::uniform_int_distribution<size_t>(0, 10)(rng) == 0
                                    ? std::uniform_int_distribution<size_t>(0, 3 * chunk)(rng)
                                    : std::uniform_int_distribution<size_t>(0, 90)(rng);
                std::string line = Filler(length);
                if (length >= word.size() && rng() % 4 == 0)
                    line = Filler(length, word, std::uniform_int_distribution<size_t>(word.size(), length)(rng));
                bytes += line + (crlf ? "\r\n" : "\n");
            }
            if (rng() % 2) bytes.pop_back(); // no final line end (or a lone CR)
            if (rng() % 4 == 0) bytes += '\x1a';
            const std::string name = "f" + std::to_string(f) + ".txt";
            t.File(name, bytes);
            for (const std::string& l : Expected(name, bytes, word)) expected.push_back(l);
        }
        std::sort(expected.begin(), expected.end());
        std::string reference;
        for (const Way& way : Ways()) {
            SCOPED_TRACE(way.name);
            RunResult r = RunWay(t, way, {"-n", word, "*.txt"});
            ASSERT_TRUE(r.Exited(0)) << r.err;
            std::vector<std::string> got;
            std::istringstream in(r.out);
            for (std::string l; std::getline(in, l);) got.push_back(l);
            std::vector<std::string> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, expected);
            // In walk order, byte for byte that of one worker.
            if (reference.empty()) reference = r.out;
            EXPECT_EQ(r.out, reference);
            // One error allowed: the same at any number of workers.
            RunResult fuzzy = RunWay(t, way, {"-n", "-f", "nedle", "*.txt"});
            RunResult one = RunWay(t, Ways()[0], {"-n", "-f", "nedle", "*.txt"});
            EXPECT_EQ(fuzzy.out, one.out);
        }
    }
}

TEST(Numbered, ColoursOnATerminal) {
    TempTree t;
    t.File("f.txt", "x\nan needle and needle\n");
    ChildOptions o;
    o.output = ChildOutput::Terminal;
    o.env = {{"LANG", std::nullopt}, {"LC_ALL", std::string("C")}, {"TERM", std::string("xterm")},
             {"NO_COLOR", std::nullopt}, {"TARVEX", std::nullopt}};
    RunResult r = RunTarvexWith({"-n", "needle", "f.txt"}, t.root, o);
    if (!r.started) GTEST_SKIP() << "no terminal: " << r.err;
    // Standard error shares the terminal: the empty line, then the result, then the totals.
    // One line, both matches coloured.
    const std::string line = "\033[35mf.txt\033[m\033[36m:\033[m\033[32m2\033[m\033[36m:\033[man "
                             "\033[1;31mneedle\033[m and \033[1;31mneedle\033[m\n";
    EXPECT_EQ(MaskMs(r.out), "\n" + line + Totals(1, 23));
}

bool Have(const char* tool) {
    std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// vim with tarvex as its grepprg, in Ex mode: the quickfix list holds each
// result's file and line, and :cfirst opens the first file at its line.
TEST(Numbered, VimReadsTheResults) {
    if (std::system("vim --version 2>/dev/null | grep -q '+eval'") != 0)
        GTEST_SKIP() << "vim with its script (+eval) is missing (apt-get install vim)";
    TempTree t; // the script and what it writes; the fixture in tree/
    t.Dir("tree");
    t.Dir("tree/src");
    t.File("tree/src/a b.c", "int x;\n/* needle */\nint y;\n");
    t.File("tree/src/one.h", "\n\n\nneedle();\n");
    t.File("tree/top.txt", "needle\n");
    std::ofstream(t.Path("q.vim")) << "set grepprg=" << TARVEX_BIN << "\\ -n\\ -r\\ $*\n"
                                   << "set grepformat=%f:%l:%m,%-G%.%#\n" // vim reads standard error too
                                   << "silent grep! needle\n"
                                   << "let found = []\n"
                                   << "for e in getqflist()\n"
                                   << "  if e.valid | call add(found, bufname(e.bufnr) . ':' . e.lnum) | endif\n"
                                   << "endfor\n"
                                   << "call writefile(sort(found), '../qf.txt')\n"
                                   << "cfirst\n"
                                   << "call writefile([expand('%') . ':' . line('.') . ':' . getline('.')], '../first.txt')\n"
                                   << "qa!\n";
    std::string command = "cd '" + t.Path("tree") +
                          "' && TARVEX= timeout 60 vim -N -u NONE -i NONE -n -es -S ../q.vim </dev/null >/dev/null 2>&1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    EXPECT_EQ(ReadAll(t.Path("qf.txt")), "src/a b.c:2\nsrc/one.h:4\ntop.txt:1\n");
    // :cfirst opens the first result of the walk order at its line.
    RunResult r = RunTarvex({"-n", "-r", "needle"}, t.Path("tree"), {{"TARVEX", std::nullopt}});
    EXPECT_EQ(ReadAll(t.Path("first.txt")), r.out.substr(0, r.out.find('\n') + 1));
}

// The names alone feed xargs as grep -rl's do.
TEST(Numbered, NamesFeedXargs) {
    if (!Have("xargs") || !Have("grep")) GTEST_SKIP() << "xargs or grep is missing";
    TempTree t; // the outputs; the fixture in tree/
    t.Dir("tree");
    t.Dir("tree/with space");
    t.File("tree/with space/a file.txt", "one\nneedle\nthree\n");
    t.File("tree/plain.txt", "needle\n");
    t.File("tree/none.txt", "nothing\n");
    auto run = [&](const std::string& pipeline, const char* out) {
        std::string command = "cd '" + t.Path("tree") + "' && TARVEX= " + pipeline + " | sort > '" + t.Path(out) + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return ReadAll(t.Path(out));
    };
    std::string ours = run(std::string(TARVEX_BIN) + " -n -0 -r needle 2>/dev/null | xargs -d '\\n' wc -l", "ours");
    std::string greps = run("grep -rl needle | xargs -d '\\n' wc -l", "greps");
    EXPECT_EQ(ours, greps);
    EXPECT_NE(ours.find("3 with space/a file.txt"), std::string::npos) << ours;
}

} // namespace
