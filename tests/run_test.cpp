// Whole runs of the built binary: tables of arguments, TARVEX value and
// fixture files with the exact bytes that standard output must hold (only
// the milliseconds of the totals line masked) and the exit code; the listing
// mode with set modification times and extended attributes; the order of a
// recursive walk computed from the fixture's own directory listings; and a
// standard output that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {



// The tables fill this struct by position, so a new or moved field means changing every table. The
// two strings that differ in kind are easy to mix up: name only labels a failure, while out is
// compared byte by byte with what the run printed.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env; // TARVEX, or unset
    Files files;
    std::string out; // exact, with the milliseconds as "*"
    int code;
};

// Builds a fresh tree for the case, runs the binary inside it and compares all that came out. The
// tree is local, so no case sees another's files, which matters for cases that rely on the default
// mask or on a total of files.
void Check(const RunCase& c) {
    SCOPED_TRACE(c.name);
    TempTree t;
    MakeFiles(t, c.files);
    RunResult r = RunTarvex(c.args, t.root, {{"TARVEX", c.env}});
    ASSERT_FALSE(r.timedOut);
    // Only the real output is masked; the expected text already holds the "*" in its totals line.
    EXPECT_EQ(MaskMs(r.out), c.out);
    EXPECT_EQ(ExitCode(r.status), c.code) << "status " << r.status;
    // Standard error must be empty here, so a case that expects a line there cannot go through
    // this table. The warning for the unknown option -q passes because it is expected on standard
    // output.
    EXPECT_EQ(r.err, "");
}

// Filler to push a match to a chosen offset. No pattern searched for in such content holds a '.',
// so the filler adds no match of its own, and in a binary report it shows as 2E and as a dot.
std::string Dots(size_t n) {
    return std::string(n, '.');
}
// The header line of one file, with the path as the program prints it. The empty line that opens
// the output comes once per run, not once per file, so the expected texts add it themselves before
// the first header.
std::string Head(const std::string& f) {
    return "-------- " + f + "\n";
}
// Each letter's offset is its place in the alphabet: k, l and m lie at 10 to 12, so a match of
// "klm" ends at offset 13, the number that the binary reports expect.
const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";

// Three files for the first-match and header modes: a.txt has two matches,
// b.txt none, c.txt one.
const Files abc = {{"a.txt", "foo\nfoo\n"}, {"b.txt", "none\n"}, {"c.txt", "foo\n"}};

// Several cases prove a rule by what is absent. With -x41 the word foo is also a file holding an
// 'A': taken as a mask it would add a header and a second file to the totals. In the two cases
// with TARVEX=-s, "abd" can only match "abc" inexactly, so <I> shows that the later -s won over
// -e, and its absence shows that -v kept the environment out.
TEST(Run, CommandLineAndEnvironment) {
    // The byte count in the totals covers all that was read, matched or not: "bar", "baz" and
    // "bat" with their line ends give 12, though only two lines are reported.
    const RunCase cases[] = {
        {"the first word is the pattern, later words are masks",
         {"foo", "a.txt"},
         std::nullopt,
         {{"a.txt", "foo\nbar\n"}},
         "\n" + Head("a.txt") + "foo\n" + Totals(1, 8),
         0},
        {"-x empties the pattern: foo is neither pattern nor mask",
         {"foo", "-x41", "c.txt"},
         std::nullopt,
         {{"foo", "A\n"}, {"c.txt", "xAy\n"}},
         "\n" + Head("c.txt") + "xAy\n" + Totals(1, 4),
         0},
        {"-p pattern expression, one set per position",
         {"-pb|a|rz", "e.txt"},
         std::nullopt,
         {{"e.txt", "bar\nbaz\nbat\n"}},
         "\n" + Head("e.txt") + "bar\nbaz\n" + Totals(1, 12),
         0},
        {"-t without -- searches the empty pattern, which finds nothing",
         {"-t", "c.txt"},
         std::nullopt,
         {{"c.txt", "xAy\n"}},
         "\n" + Totals(1, 4),
         0},
        {"environment options come after the command line",
         {"-e", "abd", "s.txt"},
         "-s",
         {{"s.txt", "abc\n"}},
         "\n" + Head("s.txt") + "<I>abc\n" + Totals(1, 4),
         0},
        {"-v keeps the environment out, also after the other words",
         {"-e", "abd", "s.txt", "-v"},
         "-s",
         {{"s.txt", "abc\n"}},
         "\n" + Totals(1, 4),
         0},
        {"a '-' inside an environment word starts an option",
         {"klm", "c"},
         "x-b",
         {{"c", alphabet}},
         "\n" + Head("c") +
             "  Offset 13 : 6465666768696A6B6C6D6E6F707172737475767778 (defghijklmnopqrstuvwx)\n" +
             Totals(1, 26),
         0},
        {"-i finds any mix of ASCII cases",
         {"-i", "fOo", "i.txt"},
         std::nullopt,
         {{"i.txt", "FoO\nfxo\nfoo\n"}},
         "\n" + Head("i.txt") + "FoO\nfoo\n" + Totals(1, 12),
         0},
        {"an unknown option warns and the run goes on",
         {"-q", "foo", "a.txt"},
         std::nullopt,
         {{"a.txt", "foo\n"}},
         "WARNING : unknown command line argument -q\n\n" + Head("a.txt") + "foo\n" + Totals(1, 4),
         0},
        {"the default mask is every file of the current directory",
         {"foo"},
         std::nullopt,
         {{"a.txt", "foo\n"}},
         "\n" + Head("a.txt") + "foo\n" + Totals(1, 4),
         0},
        {"a mask with a directory: the path keeps the mask's separator",
         {"foo", "sub/*"},
         std::nullopt,
         {{"sub/b.txt", "xfoo\n"}},
         "\n" + Head("sub/b.txt") + "xfoo\n" + Totals(1, 5),
         0},
        {"no pattern", {"-a"}, std::nullopt, {}, "No Pattern Specified\n", 1},
        {"a 31-byte pattern is accepted",
         {std::string(31, 'p'), "p.txt"},
         std::nullopt,
         {{"p.txt", std::string(31, 'p')}},
         "\n" + Head("p.txt") + std::string(31, 'p') + "\n" + Totals(1, 31),
         0},
        // A pattern beyond its limit: the failures tests, with their standard error.
    };
    // A fatal assertion in Check leaves only that call, so the remaining cases still run.
    for (const RunCase& c : cases) Check(c);
}

TEST(Run, NoArgumentsShowsTheUsage) {
    TempTree t;
    // TARVEX holds an option here, to show that words from the environment do not count as
    // arguments: the usage still appears.
    RunResult r = RunTarvex({}, t.root, {{"TARVEX", "-b"}});
    EXPECT_EQ(ExitCode(r.status), 255);
    // rfind with position 0 can only match at the very start, so this checks the first byte.
    // Between it and the last line the usage text is not checked.
    EXPECT_EQ(r.out.rfind("\xC9", 0), 0u);
    const std::string last = "  FileMasks : List of FileMasks (default=*)\n";
    // Must be fatal: with a shorter output the unsigned subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

// The expected texts fix where each form cuts its output: text at line ends, NUL bytes, a maximum
// width and the chunk border, binary at a window round the match. The totals still count the whole
// content, however little is printed.
TEST(Run, ReportForms) {
    // A match across the chunk border: 'f' and 'o' end the first 16384-byte
    // chunk, the second 'o' begins the second.
    const std::string border = Dots(16382) + "foo bar\n";
    // A match in the third chunk, far from its edges.
    const std::string third = Dots(40000) + "klm" + Dots(20);
    // Nine bytes on disk. Text mode makes them "ab", LF, "cd", LF, which is six, so the same file
    // has a total of 6 there and 9 with -b. For the same reason b LF c matches in text mode only:
    // with -b a CR stands between b and LF.
    const std::string crlf = "ab\r\ncd\r\n\x1A";
    // Both lines are 200 columns and an LF, 201 bytes: 27 + 3 + 170 here and 147 + 3 + 50 in the
    // next. The pair shows that a long line is cut at 80 bytes, or at the end of the match where
    // that lies further on.
    const std::string at30 = Dots(27) + "abc" + Dots(170) + "\n";
    const std::string at150 = Dots(147) + "abc" + Dots(50) + "\n";
    // The binary offset is that of the byte after the match, and the window runs from ten bytes
    // before it to ten bytes after it, 21 in all, cut at the ends of the file. For "klm" in the
    // alphabet that is offset 13 and bytes 3 to 23, d to x. Across the chunk border the match ends
    // at 16385, and the window begins at 16384 instead of 16375, since it does not reach back into
    // the earlier chunk.
    const RunCase cases[] = {
        {"text, exact",
         {"foo", "a"},
         std::nullopt,
         {{"a", "x foo y\nbar\n"}},
         "\n" + Head("a") + "x foo y\n" + Totals(1, 12),
         0},
        {"text, inexact with one substitution",
         {"-s", "fox", "a"},
         std::nullopt,
         {{"a", "x foo y\n"}},
         "\n" + Head("a") + "<I>x foo y\n" + Totals(1, 8),
         0},
        {"-f: 'xabcx' for 'abc' reports three match ends",
         {"-f", "abc", "x"},
         std::nullopt,
         {{"x", "xabcx\n"}},
         "\n" + Head("x") + "<I>xabcx\nxabcx\n<I>xabcx\n" + Totals(1, 6),
         0},
        {"binary, exact",
         {"-b", "klm", "c"},
         std::nullopt,
         {{"c", alphabet}},
         "\n" + Head("c") +
             "  Offset 13 : 6465666768696A6B6C6D6E6F707172737475767778 (defghijklmnopqrstuvwx)\n" +
             Totals(1, 26),
         0},
        {"binary, inexact",
         {"-b", "-s", "klX", "c"},
         std::nullopt,
         {{"c", alphabet}},
         "\n" + Head("c") +
             "  Offset 13 (I>: 6465666768696A6B6C6D6E6F707172737475767778 "
             "(defghijklmnopqrstuvwx)\n" +
             Totals(1, 26),
         0},
        {"binary: 0x7F shows as itself, 0x80 as a dot",
         {"-b", "-x4142", "d"},
         std::nullopt,
         {{"d", "\x7F\x80"
                "AB"}},
         "\n" + Head("d") + "  Offset 4 : 7F804142 (\x7F.AB)\n" + Totals(1, 4),
         0},
        {"names only",
         {"-0", "foo", "a.txt", "b.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + Head("c.txt") + Totals(3, 17),
         0},
        {"text across the chunk border: the line starts at the second chunk",
         {"foo", "x"},
         std::nullopt,
         {{"x", border}},
         "\n" + Head("x") + "o bar\n" + Totals(1, 16390),
         0},
        {"binary across the chunk border: the window starts at the second chunk",
         {"-b", "foo", "x"},
         std::nullopt,
         {{"x", border}},
         "\n" + Head("x") + "  Offset 16385 : 6F206261720A (o bar.)\n" + Totals(1, 16390),
         0},
        {"binary offset in the third chunk",
         {"-b", "klm", "x"},
         std::nullopt,
         {{"x", third}},
         "\n" + Head("x") + "  Offset 40003 : 2E2E2E2E2E2E2E6B6C6D2E2E2E2E2E2E2E2E2E2E2E (" +
             Dots(7) + "klm" + Dots(11) + ")\n" + Totals(1, 40023),
         0},
        {"text mode joins CR LF and drops a final 0x1A",
         {"-x620A63", "w"},
         std::nullopt,
         {{"w", crlf}},
         "\n" + Head("w") + "cd\n" + Totals(1, 6),
         0},
        {"binary mode keeps CR LF and 0x1A",
         {"-b", "cd", "w"},
         std::nullopt,
         {{"w", crlf}},
         "\n" + Head("w") + "  Offset 6 : 61620D0A63640D0A1A (ab..cd...)\n" + Totals(1, 9),
         0},
        {"binary mode: b LF c is not in the file",
         {"-b", "-x620A63", "w"},
         std::nullopt,
         {{"w", crlf}},
         "\n" + Totals(1, 9),
         0},
        {"a 200-byte line, match ending at column 30: 80 bytes",
         {"abc", "l"},
         std::nullopt,
         {{"l", at30}},
         "\n" + Head("l") + at30.substr(0, 80) + "\n" + Totals(1, 201),
         0},
        {"a 200-byte line, match ending at column 150: 150 bytes",
         {"abc", "l"},
         std::nullopt,
         {{"l", at150}},
         "\n" + Head("l") + at150.substr(0, 150) + "\n" + Totals(1, 201),
         0},
        {"a NUL before the match cuts the line",
         {"foo", "n"},
         std::nullopt,
         {{"n", std::string("ab\0cd foo\n", 10)}},
         "\n" + Head("n") + "ab\n" + Totals(1, 10),
         0},
        {"a NUL after the match ends the line",
         {"foo", "n"},
         std::nullopt,
         {{"n", std::string("foo\0bar\n", 8)}},
         "\n" + Head("n") + "foo\n" + Totals(1, 8),
         0},
        {"a match ending in LF prints the next line",
         {"-x6F0A", "l"},
         std::nullopt,
         {{"l", "foo\nbar\n"}},
         "\n" + Head("l") + "bar\n" + Totals(1, 8),
         0},
        {"a match ending in the file's last LF prints an empty line",
         {"-x6F0A", "l"},
         std::nullopt,
         {{"l", "foo\n"}},
         "\n" + Head("l") + "\n" + Totals(1, 4),
         0},
        {"a last line without LF is printed whole",
         {"bar", "l"},
         std::nullopt,
         {{"l", "foo bar"}},
         "\n" + Head("l") + "foo bar\n" + Totals(1, 7),
         0},
    };
    for (const RunCase& c : cases) Check(c);
}

// The totals tell how far a run went. The three small files hold 8, 5 and 4 bytes, so 17 means
// that all were read, and 13 with two files means that the run stopped after b.txt and a.txt.
TEST(Run, FirstMatchModesAndHeldHeaders) {
    // A 3 MB file whose only match is in its first chunk.
    const std::string big = "foo\n" + Dots(3000000);
    // In the case with the file "big" the total is its full 3,000,004 bytes although the match
    // lies in the first four, and c.txt is missing from the count. In the last case the first
    // "foo" ends at 20003, in the second 16384-byte chunk, and the other starts at 40003, in the
    // third, so one report shows that later chunks are passed over.
    const RunCase cases[] = {
        {"every match; a file without one prints nothing",
         {"foo", "a.txt", "b.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + "foo\nfoo\n" + Head("c.txt") + "foo\n" + Totals(3, 17),
         0},
        {"-a prints every header",
         {"-a", "foo", "a.txt", "b.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + "foo\nfoo\n" + Head("b.txt") + Head("c.txt") + "foo\n" +
             Totals(3, 17),
         0},
        {"-1f: one report per file",
         {"-1f", "foo", "a.txt", "b.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + "foo\n" + Head("c.txt") + "foo\n" + Totals(3, 17),
         0},
        {"-1: the run ends at its first match; later masks count nothing",
         {"-1", "foo", "b.txt", "a.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + "foo\n" + Totals(2, 13),
         0},
        {"-1 in the environment",
         {"foo", "b.txt", "a.txt", "c.txt"},
         "-1",
         abc,
         "\n" + Head("a.txt") + "foo\n" + Totals(2, 13),
         0},
        {"-1: the file of the first match is counted to its end",
         {"-1", "foo", "big", "c.txt"},
         std::nullopt,
         {{"big", big}, {"c.txt", "foo\n"}},
         "\n" + Head("big") + "foo\n" + Totals(1, big.size()),
         0},
        {"-0 holds the headers even with -a",
         {"-0", "-a", "foo", "a.txt", "b.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + Head("c.txt") + Totals(3, 17),
         0},
        {"-0 with -1 still names every file with a match",
         {"-0", "-1", "foo", "a.txt", "b.txt", "c.txt"},
         std::nullopt,
         abc,
         "\n" + Head("a.txt") + Head("c.txt") + Totals(3, 17),
         0},
        {"-1f reports the first chunk with a match only",
         {"-1f", "-b", "foo", "m"},
         std::nullopt,
         {{"m", Dots(20000) + "foo" + Dots(20000) + "foo"}},
         "\n" + Head("m") + "  Offset 20003 : 2E2E2E2E2E2E2E666F6F2E2E2E2E2E2E2E2E2E2E2E (" +
             Dots(7) + "foo" + Dots(11) + ")\n" + Totals(1, 40006),
         0},
    };
    for (const RunCase& c : cases) Check(c);
}

// Sets a file's modification time (and access time) to unix seconds.
void SetMtime(const std::string& path, time_t seconds) {
    // utimensat takes the access time first and the modification time second; both are set alike,
    // with no nanoseconds.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failure here returns from this helper only. The calling test goes on and will then also
    // fail on the date it expects.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each mask names one file, so the lines are expected in the order of the masks and not in that of
// the directory.
TEST(Run, ListingMode) {
    TempTree t;
    // An even number of seconds, because the listing shows seconds in steps of two: this value
    // comes out unchanged, and one second less comes out two seconds lower.
    const time_t march = 1614834368; // 04.03.2021 05:06:08 UTC
    // A file larger than what the reader may hold: the listing must not
    // hand it to the reader at all.
    const Files files = {{"empty", ""},          {"ea", "hello"}, {"odd", "abc"},
                         {"big", Dots(2000000)}, {"old", "x"},    {"late", "xy"}};
    // The files must exist with their content before the times are set, since writing to a file
    // would renew its modification time.
    MakeFiles(t, files);
    SetMtime(t.Path("empty"), march);
    SetMtime(t.Path("ea"), march);
    SetMtime(t.Path("odd"), march - 1); // 05:06:07 shows as 05:06:06
    SetMtime(t.Path("big"), march);
    SetMtime(t.Path("old"), 0);           // before 1980: the first date there is
    // The DOS date format keeps the year in seven bits counted from 1980, so it ends at 2107, and
    // its last time of day is 23:59:58. A later time is expected to stop at that end, not to wrap
    // round to an early year.
    SetMtime(t.Path("late"), 7289654400); // 2201: the last date there is
    // Not every file system takes user attributes, so a refusal only drops the EA part from the
    // expected line. Setting the attribute leaves the modification time alone and can therefore
    // follow SetMtime.
    bool ea = setxattr(t.Path("ea").c_str(), "user.note", "v", 1, 0) == 0;
    if (!ea) fprintf(stderr, "note: no user extended attributes here; EA part not checked\n");

    const std::vector<std::string> masks = {"empty", "ea", "odd", "big", "old", "late"};
    std::vector<std::string> args = {"--"};
    args.insert(args.end(), masks.begin(), masks.end());
    // The sizes 0, 5, 3, 2000000, 1 and 2 add up to the 2000011 of the totals line; the
    // attribute's bytes are not part of it.
    const std::string expected =
        std::string("\n") + "empty\t04.03.2021\t05:06:08\t0\n" + "ea\t04.03.2021\t05:06:08\t5" +
        (ea ? " (20 bytes EA)" : "") + "\n" + "odd\t04.03.2021\t05:06:06\t3\n" +
        "big\t04.03.2021\t05:06:08\t2000000\n" + "old\t01.01.1980\t00:00:00\t1\n" +
        "late\t31.12.2107\t23:59:58\t2\n" + Totals(6, 2000011);
    RunResult r = RunTarvex(args, t.root);
    ASSERT_FALSE(r.timedOut) << "the listing did not end";
    EXPECT_EQ(MaskMs(r.out), expected);
    EXPECT_EQ(ExitCode(r.status), 0);

    // With -t added the same masks give the same totals and no line per file.
    args.insert(args.begin(), "-t");
    r = RunTarvex(args, t.root);
    ASSERT_FALSE(r.timedOut) << "the listing did not end";
    EXPECT_EQ(MaskMs(r.out), "\n" + Totals(6, 2000011));
    EXPECT_EQ(ExitCode(r.status), 0);
}

// stat follows symbolic links, so a link to a directory counts as a directory, and a name that
// cannot be examined counts as a file.
bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files of a recursive walk from dir (host path) with the mask "*", as
// the program prints them (prefix in its own syntax): the directory's files
// in listing order, then each plain subdirectory, in the reverse of the
// listing order, walked completely.
void WalkOrder(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<std::string> names = Listing(dir), subdirs;
    // The leading dot matters for directories only: a hidden file such as .rh is part of the walk,
    // while .hidden is left out with all below it.
    for (const std::string& n : names) {
        if (n == "." || n == "..") continue;
        if (!IsDir(dir + "/" + n))
            out.push_back(prefix + n);
        else if (n[0] != '.')
            subdirs.push_back(n); // hidden directories are not entered
    }
    // The recursion starts after the loop has ended, so all files of a directory come before
    // anything below it. If the listing gives A and then B, the whole tree of B is put out before
    // A. The host path is joined with '/', the printed one with a backslash.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it)
        WalkOrder(dir + "/" + *it, prefix + *it + "\\", out);
}

// The order of a directory listing depends on the file system, so the expected text is computed
// from the fixture at run time and cannot be written down as in the tables.
TEST(Run, RecursiveOrderFollowsTheListing) {
    TempTree t;
    MakeFiles(t, {{"r1", "foo\n"},
                  {"r2", "foo\n"},
                  {".rh", "foo\n"},
                  {"r3", "no\n"},
                  {"A/a1", "foo\n"},
                  {"A/a2", "foo\n"},
                  {"A/AA/aa1", "foo\n"},
                  {"A/AB/ab1", "foo\n"},
                  {"A/AC/ac1", "foo\n"},
                  {"B/b1", "foo\n"},
                  {"C/CC/CCC/c1", "foo\n"},
                  {"D/d1", "foo\n"},
                  {"E/e1", "foo\n"},
                  {".hidden/h1", "foo\n"}});
    t.Dir("F"); // empty
    std::vector<std::string> order;
    WalkOrder(t.root, "", order);
    std::string expected = "\n";
    unsigned long long bytes = 0;
    for (const std::string& p : order) {
        // Only r3 lacks the pattern: it prints nothing but still counts, with its 3 bytes. Twelve
        // files of 4 bytes and this one make 51.
        bool hit = p != "r3";
        if (hit) expected += Head(p) + "foo\n";
        bytes += hit ? 4 : 3;
    }
    expected += Totals(order.size(), bytes);
    RunResult r = RunTarvex({"-r", "foo"}, t.root);
    EXPECT_EQ(MaskMs(r.out), expected);
    EXPECT_EQ(ExitCode(r.status), 0);
    // Checks the helper itself. If WalkOrder and the program both left out the same files, the
    // comparison above would still pass.
    EXPECT_EQ(order.size(), 13u); // .hidden/h1 is never reached
}

// Standard output that cannot take the bytes: one line on standard error,
// exit code 2, whether the failure shows at the end or in the middle.
TEST(Run, FailingStandardOutput) {
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"small output, failing at the final flush", "foo\n"},
        {"output far beyond the buffer, failing mid-run", std::string(200000, '\n') + "foo\n"},
    };
    // The first case prints so little that the error can wait until the final flush. In the second
    // each of the 200,000 leading LFs is a match and prints at least one byte, so writing has to
    // fail while the search is still going on.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        // Every line of the second file is a match of the hex pattern LF.
        t.File("a", c.content);
        Child child;
        // On Linux every write to /dev/full fails with ENOSPC, which gives a full disk without
        // filling one.
        ASSERT_TRUE(child.Start({"-x0A", "a"}, t.root, {}, "/dev/full"));
        child.Finish();
        ASSERT_FALSE(child.timedOut);
        EXPECT_EQ(ExitCode(child.status), 2);
        // An exact comparison, so the error must be said once, however many writes would fail.
        EXPECT_EQ(child.err, "tarvex: error writing standard output: No space left on device\n");
    }
}

// A mask that names no file at all gets one line on standard error, with the
// mask as typed (the walk cuts masks down in place), in every mode; standard
// output and the exit code are those of the same run without the line.
TEST(Run, MaskWithoutFilesIsNamedOnStandardError) {
    // The err field serves twice: it is the exact standard error expected, and the loop reads from
    // it which masks found nothing.
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"one mask of two finds nothing", {"foo", "a.txt", "src\\*.cc"},
         "tarvex: no file matches 'src\\*.cc'\n"},
        {"each such mask once, in order", {"foo", "*.cc", "a.txt", "sub/none*", "*.x"},
         "tarvex: no file matches '*.cc'\ntarvex: no file matches 'sub/none*'\n"
         "tarvex: no file matches '*.x'\n"},
        {"a directory that does not exist", {"foo", "nodir\\a.txt", "a.txt"},
         "tarvex: no file matches 'nodir\\a.txt'\n"},
        {"recursion finds the file below", {"-r", "foo", "c.txt"}, ""},
        {"recursion finds nothing anywhere", {"-r", "foo", "*.cc", "a.txt"},
         "tarvex: no file matches '*.cc'\n"},
        {"listing mode", {"--", "a.txt", "*.cc"}, "tarvex: no file matches '*.cc'\n"},
        {"totals only", {"--", "-t", "a.txt", "*.cc"}, "tarvex: no file matches '*.cc'\n"},
        {"the first match of the run ends the search, not the check",
         {"-1", "foo", "a.txt", "*.cc"}, "tarvex: no file matches '*.cc'\n"},
        {"the default mask in an empty directory", {"foo"}, "tarvex: no file matches '*'\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        // The case's name chooses its fixture: the one with "empty directory" in it gets no files,
        // as the default mask would otherwise match a.txt. Renaming that case changes what it
        // tests.
        if (std::string(c.name).find("empty directory") == std::string::npos) {
            MakeFiles(t, {{"a.txt", "foo\n"}, {"sub/c.txt", "foo\n"}});
        }
        RunResult r = RunTarvex(c.args, t.root);
        ASSERT_TRUE(r.Exited(0)) << "status " << r.status;
        EXPECT_EQ(r.err, c.err);
        // The same run without the masks that found nothing.
        std::vector<std::string> kept;
        // The quotes are part of the search. Without them a.txt would be found inside
        // 'nodir\a.txt' and dropped as well, though it is the mask that does match.
        for (const std::string& a : c.args)
            if (c.err.find("'" + a + "'") == std::string::npos) kept.push_back(a);
        // Nothing was dropped where no line was expected, or where the mask named is the default
        // one and not among the arguments; a second run would only repeat the first.
        if (kept == c.args) continue;
        // Every case that gets here keeps a.txt as a mask. A new case should keep a matching mask
        // too, or this run would fall back to the default mask and search other files than the
        // first.
        RunResult without = RunTarvex(kept, t.root);
        EXPECT_EQ(without.err, "");
        EXPECT_EQ(MaskMs(r.out), MaskMs(without.out));
    }
}

} // namespace
