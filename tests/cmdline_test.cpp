// The command line and the environment variable TARVEX: tables of argument
// vectors with the settings, parse results and printed text they must give,
// then a few runs of the built binary (exit codes, exact stdout bytes, and
// the banner on a UTF-8 terminal).
#include <gtest/gtest.h>

#include <regex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"
#include "tarvex.h"

extern char** environ;

namespace {

typedef std::optional<std::string> Text; // nullopt is "none"
// Converts to Text wherever a row leaves a value out, and stays distinct from an empty string: a
// TARVEX that is unset and one set to "" are two different inputs.
const Text none = std::nullopt;

// The usage text as raw code page 437 bytes.
const std::string usage = std::string("\xC9") + std::string(36, '\xCD') + "\xBB\n" +
                          "\xBA"
                          "            TARVEX V1.43            "
                          "\xBA\n"
                          "\xBA"
                          "  file search with fuzzy matching   "
                          "\xBA\n" +
                          "\xC8" + std::string(36, '\xCD') + "\xBC\n" +
                          "\n"
                          "TARVEX [-h|?] [-e|s|f] [-r] [-i] [-b] [--] PATTERN FileMasks\n"
                          "  find string in specified files\n"
                          "  -0 : show only file names - no contents\n"
                          "  -1f: find first in each file only\n"
                          "  -1 : find first only\n"
                          "  -e : exact match only (default)\n"
                          "  -s : 1 substituation allowed\n"
                          "  -f : 1 substituation/insert/delete allowed\n"
                          "  -r : recurse subdirectories\n"
                          "  -i : ignore case\n"
                          "  -b : binary file scan\n"
                          "  -t : display totals only (only for --)\n"
                          "  -- : perform only a FileFind\n"
                          "  -a : show All files\n"
                          "  -v : ignore Environment\n"
                          "  -xString : hex Search String, eg: -x4500ff\n"
                          "  -pPatternExpression (-> NO PATTERN)\n"
                          "  FileMasks : List of FileMasks (default=*)\n";

// The same with the banner's frame as UTF-8 (the box characters of code page
// 437), as a UTF-8 terminal is shown it.
const std::string usageUtf8 = [] {
    // Each box character takes three bytes in UTF-8, so the edge is 108 bytes long but still 36
    // columns wide.
    std::string edge;
    for (int i = 0; i < 36; ++i) edge += "\u2550";
    const std::string bar = "\u2551";
    // A banner line in code page 437 is 39 bytes: two frame bytes, 36 in between and the newline.
    // Skipping 4 * 39 = 156 bytes of usage drops its four banner lines, and the rest is plain
    // ASCII shared by both forms. A banner line added or resized in usage has to be followed here.
    return "\u2554" + edge + "\u2557\n" + bar + "            TARVEX V1.43            " + bar +
           "\n" + bar + "  file search with fuzzy matching   " + bar + "\n" + "\u255a" + edge +
           "\u255d\n" + usage.substr(4 * 39);
}();

// What --help prints after the usage text.
const std::string helpAdded =
    "  -jN: search with N workers (default: one per CPU, at most 16)\n"
    "  -n : results as PATH:LINE:TEXT for editors and pipes (-b: PATH:, -0: PATH),\n"
    "       everything else on standard error\n"
    "  --help : this text\n"
    "  --version : show the version\n"
    "Environment:\n"
    "  TARVEX : more options, applied after those of the command line\n"
    "  NO_COLOR, or TERM unset or dumb : no colours on a terminal\n"
    "  LC_ALL, LC_CTYPE, LANG : whether a terminal takes UTF-8\n"
    "  XDG_RUNTIME_DIR, TMPDIR : where the run's queue names are kept\n"
    "Manual page: man tarvex (in the sources: man/tarvex.1)\n";
// --help to a pipe or a file: the banner in UTF-8, which a pager can show.
const std::string helpToFile = usageUtf8 + helpAdded;

// Expected on standard output, not standard error, and it goes with exit code 1.
const std::string noPattern = "No Pattern Specified\n";
// arg is the whole argument with its prefix, as in Warn("-Z9") or Warn("/"), because the parser
// repeats the word unshortened.
std::string Warn(const std::string& arg) {
    return "WARNING : unknown command line argument " + arg + "\n";
}

// Runs f with file descriptor 1 sent to a temporary file; returns the bytes.
template <class F> std::string CaptureStdout(F f) {
    // Text already waiting in stdout's buffer belongs to the real output; without this flush it
    // would come out after the switch and be counted as f's.
    fflush(stdout);
    // Keeps the real standard output open under another number, since dup2 closes what descriptor
    // 1 held before. The switch concerns the whole process, so output of another thread during f
    // would be captured too.
    int saved = dup(1);
    FILE* tmp = tmpfile();
    dup2(fileno(tmp), 1);
    f();
    // f's text may still sit in the stdio buffer. It must reach the temporary file before
    // descriptor 1 is switched back, or it would go to the real output and be missing from the
    // result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    // Descriptor 1 and tmp shared one file offset, which now stands behind the last byte written;
    // reading has to start again from the front.
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

// Modifiable argument words, argv[0] included, as main gets them.
struct Argv {
    // Owns the characters that ptrs points at, so it must not change once the constructor is done.
    // The parser may keep pointers into these words, so an Argv has to live as long as the parse
    // results are used.
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(const std::vector<std::string>& args) : words(args) {
        // The program name goes in before any pointer is taken: an insertion moves the strings,
        // and a short string keeps its characters inside the string object itself.
        words.insert(words.begin(), "tarvex");
        for (auto& w : words) ptrs.push_back(w.data());
        // The language promises main a null pointer at argv[argc], and the parser gets the same.
        ptrs.push_back(nullptr);
    }
    // The closing null is not counted: for {"foo"} ptrs holds "tarvex", "foo" and null, which
    // makes argc 2.
    int argc() const { return static_cast<int>(ptrs.size()) - 1; }
    char** argv() { return ptrs.data(); }
};

// An empty value sets the variable to "", which differs from removing it; the rows "env empty" and
// "pattern only" cover one each.
void SetTarvex(const Text& value) {
    if (value)
        setenv("TARVEX", value->c_str(), 1);
    else
        unsetenv("TARVEX");
}

// Building a string from a null pointer is not allowed, so null becomes none. That also lets a
// check tell a text that was not given from an empty one.
Text Of(const char* p) {
    return p ? Text(p) : none;
}

// The defaults are the settings after a bare pattern, so a row names just the fields its options
// change. Designated initializers must follow the order of declaration here; reordering the fields
// breaks the rows that name several.
struct Want {
    // 1 is exact (-e), 2 allows a substitution (-s), 3 is fuzzy (-f). The last one given wins, so
    // -f -S gives 2.
    int searchMode = 1;
    std::string openMode = "r";
    // 1 by default and 2 with -a, but -0 puts it back to 1 even when -a is given before or after
    // it.
    int headerRequest = 1;
    int namesOnly = 0;
    // 0 is no limit, 1 stops after the first find in each file, 2 after the first find of the run.
    // A lower-case f must follow to get 1: -1f gives 1, while -1, -1F and -1x give 2. With -0 it
    // is 1, whatever -1 asked for.
    int firstMode = 0;
    int ignoreCase = 0;
    int recurse = 0;
    int fileFindOnly = 0;
    // -t sets this even without --, in which case fileFindOnly stays 0.
    int totalsOnly = 0;
};

// One row of the parser table, filled by position up to masks and by field name inside want.
// Fields from pattern on have defaults, so a row that ends in help or an error can stop after out.
struct ParseCase {
    // Free text: it is printed for a failing row and, with its punctuation replaced, becomes part
    // of the test's name.
    const char* name;
    std::vector<std::string> args;
    Text env; // value of TARVEX, or unset
    // -1 means that the run goes on to search; another value is the exit code the run ends with:
    // 255 after the usage text, 0 after --help or --version, 1 without a pattern.
    int result;
    std::string out;
    // This and the next three fields are compared only when result is -1. They tell which of the
    // three pattern forms is in force: after -x or -p the plain pattern is "" rather than none.
    Text pattern = none;
    Text hex = none;
    Text expr = none;
    std::vector<std::string> masks = {};
    // Compared in every row, also where parsing ends early: "-r --version -h" must still have
    // recurse at 1, because -r was handled before the end.
    Want want = {};
};

// GoogleTest finds this overload through the type's namespace. Without it a failing row would be
// shown as a dump of the object's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Long enough to overrun a fixed buffer of ordinary size; it serves as pattern, as mask and as the
// tail of an unknown option that must be repeated in full.
const std::string longWord(100000, 'w');

const ParseCase parseCases[] = {
    // Defaults and the first word.
    {"pattern only", {"abc"}, none, -1, "", "abc", none, none, {"*"}},
    {"pattern and masks", {"abc", "a.c", "b.c"}, none, -1, "", "abc", none, none, {"a.c", "b.c"}},
    {"options anywhere",
     {"a.c", "-r", "b.c", "-i"},
     none,
     -1,
     "",
     "a.c",
     none,
     none,
     {"b.c"},
     {.ignoreCase = 1, .recurse = 1}},
    {"empty word is the pattern", {""}, none, -1, "", "", none, none, {"*"}},
    {"empty word is a mask", {"p", ""}, none, -1, "", "p", none, none, {""}},
    {"high bytes make a word", {"\xff-r"}, none, -1, "", "\xff-r", none, none, {"*"}},
    {"long word", {longWord, longWord}, none, -1, "", longWord, none, none, {longWord}},

    // One-letter options; only the first character counts.
    {"-1f per file", {"-1f", "p"}, none, -1, "", "p", none, none, {"*"}, {.firstMode = 1}},
    {"-1F whole run", {"-1F", "p"}, none, -1, "", "p", none, none, {"*"}, {.firstMode = 2}},
    {"-1x whole run", {"-1x", "p"}, none, -1, "", "p", none, none, {"*"}, {.firstMode = 2}},
    {"bare -1", {"-1", "p"}, none, -1, "", "p", none, none, {"*"}, {.firstMode = 2}},
    {"-F fuzzy", {"-F", "p"}, none, -1, "", "p", none, none, {"*"}, {.searchMode = 3}},
    {"last of -e -s -f wins",
     {"-f", "-S", "p"},
     none,
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.searchMode = 2}},
    {"-e after -s", {"-s", "-E", "p"}, none, -1, "", "p", none, none, {"*"}, {.searchMode = 1}},
    {"-b and -a",
     {"-B", "-a", "p"},
     none,
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.openMode = "rb", .headerRequest = 2}},
    {"-recurse -binary",
     {"-recurse", "-binary", "p"},
     none,
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.openMode = "rb", .recurse = 1}},
    {"-0 forces header and first",
     {"-0", "-a", "-1", "p"},
     none,
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.headerRequest = 1, .namesOnly = 1, .firstMode = 1}},

    // Options of the command line only; -p and -x take the rest of the word.
    {"-x drops the earlier word",
     {"foo", "-x41", "c.txt"},
     none,
     -1,
     "",
     "",
     "41",
     none,
     {"c.txt"}},
    {"-x empty", {"-x"}, none, -1, "", "", "", none, {"*"}},
    {"-p empty", {"-p"}, none, -1, "", "", none, "", {"*"}},
    {"-p after -x wins", {"-x41", "-Pa[bc]"}, none, -1, "", "", none, "a[bc]", {"*"}},
    {"-x after -p wins", {"-pab", "-X4142"}, none, -1, "", "", "4142", none, {"*"}},
    {"-p keeps earlier masks", {"foo", "bar", "-pq"}, none, -1, "", "", none, "q", {"bar"}},
    {"-t without --", {"-t"}, none, -1, "", "", none, none, {"*"}, {.totalsOnly = 1}},
    {"-tall acts as -t", {"-Tall", "m"}, none, -1, "", "", none, none, {"m"}, {.totalsOnly = 1}},
    {"--xyz acts as --", {"--xyz", "m"}, none, -1, "", "", none, none, {"m"}, {.fileFindOnly = 1}},
    {"-- -t",
     {"--", "-t", "*.c"},
     none,
     -1,
     "",
     "",
     none,
     none,
     {"*.c"},
     {.fileFindOnly = 1, .totalsOnly = 1}},

    // Unknown options warn with the whole argument and go on.
    {"bare -", {"-", "p"}, none, -1, Warn("-"), "p", none, none, {"*"}},
    {"bare /", {"/", "p"}, none, -1, Warn("/"), "p", none, none, {"*"}},
    {"unknown letter",
     {"-q", "p", "-Z9"},
     none,
     -1,
     Warn("-q") + Warn("-Z9"),
     "p",
     none,
     none,
     {"*"}},
    {"high byte option", {"-\xe9", "p"}, none, -1, Warn("-\xe9"), "p", none, none, {"*"}},
    {"long unknown option",
     {"-q" + longWord, "p"},
     none,
     -1,
     Warn("-q" + longWord),
     "p",
     none,
     none,
     {"*"}},

    // "/" is a prefix, unless the argument holds a further "/" (a host path).
    {"/x as -x", {"/x4500ff"}, none, -1, "", "", "4500ff", none, {"*"}},
    {"/- as --", {"/-", "m"}, none, -1, "", "", none, none, {"m"}, {.fileFindOnly = 1}},
    {"/r option", {"/r", "p"}, none, -1, "", "p", none, none, {"*"}, {.recurse = 1}},
    {"absolute paths are words",
     {"/usr/include", "/var/log/*.log"},
     none,
     -1,
     "",
     "/usr/include",
     none,
     none,
     {"/var/log/*.log"}},
    {"/r/ is a word", {"/r/", "p"}, none, -1, "", "/r/", none, none, {"p"}},
    {"// is a word", {"//"}, none, -1, "", "//", none, none, {"*"}},
    {"path mask after -x", {"-x41", "/etc/x.c"}, none, -1, "", "", "41", none, {"/etc/x.c"}},
    {"- prefix keeps slashes", {"-r/x", "p"}, none, -1, "", "p", none, none, {"*"}, {.recurse = 1}},

    // Help: usage; on the command line the run ends at once.
    {"-h", {"-h"}, none, 255, usage},
    {"-help ends before later args", {"-help", "-q", "p"}, none, 255, usage},
    {"/? after a warning", {"-q", "/?"}, none, 255, Warn("-q") + usage},
    {"-H after the pattern", {"p", "-H"}, none, 255, usage, "p"},
    // The two exact long words end the run with code 0; every other "--..."
    // is the listing mode.
    {"--help", {"p", "--help", "-q"}, none, 0, helpToFile, "p"},
    {"--version", {"-r", "--version", "-h"}, none, 0, "tarvex " TARVEX_VERSION "\n", none, none,
     none, {}, {.recurse = 1}},
    {"--helpme acts as --", {"--helpme", "m"}, none, -1, "", "", none, none, {"m"},
     {.fileFindOnly = 1}},
    {"--Version acts as --", {"--Version"}, none, -1, "", "", none, none, {"*"},
     {.fileFindOnly = 1}},

    // The environment variable, applied after the command line.
    {"env -r-i", {"p"}, "-r-i", -1, "", "p", none, none, {"*"}, {.ignoreCase = 1, .recurse = 1}},
    {"env --", {"p"}, "--", -1, "", "p", none, none, {"*"}},
    {"env -x41", {"p"}, "-x41", -1, "", "p", none, none, {"*"}},
    {"env -p -t -v", {"p"}, "-pab -t -v", -1, "", "p", none, none, {"*"}},
    {"env dash inside a word", {"p"}, "abc-s", -1, "", "p", none, none, {"*"}, {.searchMode = 2}},
    {"env / is no prefix", {"p"}, "/r /b", -1, "", "p", none, none, {"*"}},
    {"env empty", {"p"}, "", -1, "", "p", none, none, {"*"}},
    {"env stray bytes", {"p"}, "\x01\xff\x7f -- - -q -", -1, "", "p", none, none, {"*"}},
    {"env -1 at the end", {"p"}, "xx-1", -1, "", "p", none, none, {"*"}, {.firstMode = 2}},
    {"env -1f", {"p"}, "-1f", -1, "", "p", none, none, {"*"}, {.firstMode = 1}},
    {"env wins over command line",
     {"-e", "-1f", "p"},
     "-s -1",
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.searchMode = 2, .firstMode = 2}},
    {"env -0 after -a -1",
     {"-a", "-1", "p"},
     "-0",
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.headerRequest = 1, .namesOnly = 1, .firstMode = 1}},
    {"-v keeps env out", {"p", "-r", "-V"}, "-i-b", -1, "", "p", none, none, {"*"}, {.recurse = 1}},
    {"env help goes on",
     {"p"},
     "-r -h -?",
     -1,
     usage + usage,
     "p",
     none,
     none,
     {"*"},
     {.recurse = 1}},
    {"env long",
     {"p"},
     std::string(100000, '-') + "r",
     -1,
     "",
     "p",
     none,
     none,
     {"*"},
     {.recurse = 1}},

    // No pattern.
    {"no word", {"-r"}, none, 1, noPattern, none, none, none, {}, {.recurse = 1}},
    {"-v only", {"-v"}, "-r", 1, noPattern},
    {"warning then no pattern", {"-q"}, none, 1, Warn("-q") + noPattern},
    {"env help then no pattern",
     {"-r"},
     "-h",
     1,
     usage + noPattern,
     none,
     none,
     none,
     {},
     {.recurse = 1}},

    // No arguments: usage, and the variable is not looked at.
    {"no arguments", {}, "-h", 255, usage},
};

// Holds no state of its own: what a row changes lives in the parser's globals and the environment,
// which the test body resets itself.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Runs the parser inside the test process, so the globals it leaves behind can be compared, not
// just its output.
TEST_P(ParseTable, SettingsAndOutput) {
    const ParseCase& c = GetParam();
    // The settings are global and would otherwise carry over from the row before, for instance a
    // recurse left at 1.
    ResetSettings();
    SetTarvex(c.env);
    // Must outlive the checks below, because the pattern and mask pointers may lead into its
    // words.
    Argv a(c.args);
    int result = 0;
    std::string out = CaptureStdout([&] { result = ParseCommandLine(a.argc(), a.argv()); });
    // Removed ahead of the checks, so that the row's value does not reach a later test whatever
    // their outcome.
    unsetenv("TARVEX");

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(Settings.searchMode, c.want.searchMode);
    EXPECT_STREQ(Settings.openMode, c.want.openMode.c_str());
    EXPECT_EQ(Settings.headerRequest, c.want.headerRequest);
    EXPECT_EQ(Settings.namesOnly, c.want.namesOnly);
    EXPECT_EQ(Settings.firstMode, c.want.firstMode);
    EXPECT_EQ(Settings.ignoreCase, c.want.ignoreCase);
    EXPECT_EQ(Settings.recurse, c.want.recurse);
    EXPECT_EQ(Settings.fileFindOnly, c.want.fileFindOnly);
    EXPECT_EQ(Settings.totalsOnly, c.want.totalsOnly);
    // A run that ends here does not use the pattern or the masks, so their values are left open in
    // those rows.
    if (c.result == -1) {
        EXPECT_EQ(Of(patternText), c.pattern);
        // Of keeps null and "" apart, which the row "-x empty" depends on: it expects an empty hex
        // string and no expression.
        EXPECT_EQ(Of(hexString), c.hex);
        EXPECT_EQ(Of(patternExpr), c.expr);
        // Copies the char pointers into strings, so that the masks are compared by content and not
        // by address.
        std::vector<std::string> masks(fileMasks, fileMasks + fileMaskCount);
        EXPECT_EQ(masks, c.masks);
    }
}

INSTANTIATE_TEST_SUITE_P(Cmdline, ParseTable, ::testing::ValuesIn(parseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores. The index keeps apart names that turn out alike: "bare
                             // -" and "bare /" both become "bare__". Row 7, "-1f per file",
                             // becomes "7__1f_per_file".
                             std::string n = std::to_string(info.index) + "_";
                             for (const char* p = info.param.name; *p; ++p)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// The texts are the argument words themselves (or their tails), and the empty
// pattern and the default mask are writable buffers that a reset restores.
TEST(Cmdline, TextsAreTheWordsAndWritable) {
    // The parser reads the variable after the words, so a value inherited from the shell that
    // started the tests could change the result.
    unsetenv("TARVEX");
    ResetSettings();
    Argv a({"foo", "-x41", "c.txt", "-pq"});
    ASSERT_EQ(ParseCommandLine(a.argc(), a.argv()), -1);
    // Compares addresses, not characters: the expression is the tail "q" of the word "-pq", two
    // bytes behind its start.
    EXPECT_EQ(patternExpr, a.argv()[4] + 2);
    // foo was the pattern until -x41 dropped it, and it does not turn into a mask; c.txt remains.
    EXPECT_EQ(fileMaskCount, 1u);
    EXPECT_EQ(fileMasks[0], a.argv()[3]);

    ResetSettings();
    // With -t no word is needed, so both the empty pattern and the default mask come from the
    // parser's own buffers instead of from argv.
    Argv b({"-t"});
    ASSERT_EQ(ParseCommandLine(b.argc(), b.argv()), -1);
    ASSERT_EQ(fileMaskCount, 1u);
    // The value stays the same; the store itself is the test, since writing to a string literal
    // would crash on common platforms.
    patternText[0] = '\0';
    fileMasks[0][0] = 'x'; // the walk cuts a mask down in place
    // Has to undo the change just made to the default mask: without that, the next parse would
    // hand out "x" instead of "*".
    ResetSettings();
    ASSERT_EQ(ParseCommandLine(b.argc(), b.argv()), -1);
    EXPECT_STREQ(fileMasks[0], "*");

    ResetSettings();
    Argv c({"Word", "m"});
    ASSERT_EQ(ParseCommandLine(c.argc(), c.argv()), -1);
    // The same address means that the word was neither copied nor folded to another case.
    EXPECT_EQ(patternText, c.argv()[1]);
}

// The text is given without its prefix: "r" stands for -r. Letters count in either case and what
// follows the first character does not change the result, as "Rx" shows.
TEST(Cmdline, ParseOptionResults) {
    struct {
        const char* text;
        // 0 for an option that was applied, 255 for one that printed the usage text, 1 for a text
        // not taken. x, p, t and v are among the last, although the table above shows the command
        // line accepting them.
        int result;
    } cases[] = {{"r", 0},   {"Rx", 0},  {"1", 0}, {"0", 0}, {"h", 255},
                 {"?", 255}, {"H", 255}, {"", 1},  {"-", 1}, {"x41", 1},
                 {"p", 1},   {"t", 1},   {"v", 1}, {"q", 1}, {"\xff", 1}};
    for (const auto& c : cases) {
        ResetSettings();
        int result = 0;
        // The captured text is thrown away; the capture merely keeps the usage text of h and ? out
        // of the test's own output.
        CaptureStdout([&] { result = ParseOption(c.text); });
        EXPECT_EQ(result, c.result) << "option \"" << c.text << "\"";
    }
    // Leaves the defaults for whichever test runs next in this process.
    ResetSettings();
}

// ---- Runs of the built binary -------------------------------------------------

// The child's locale and TARVEX (unset when none); the rest is the test
// helper's controlled environment.
EnvChanges Env(const Text& tarvex, const char* locale) {
    // LC_ALL overrides LANG and the other LC_ variables, so the locale of the machine running the
    // tests has no influence.
    return {{"TARVEX", tarvex}, {"LC_ALL", std::string(locale)}};
}

// The working directory of the runs. Masks without a path are looked up here, so the rows rely on
// it holding no file called no-such-file.
const std::string examples = TARVEX_SOURCE_DIR "/examples";

// stdout is a pipe: fully buffered, and the banner's bytes stay code page 437.
RunResult RunPipe(const std::vector<std::string>& args, const Text& tarvex, const char* locale) {
    return RunTarvex(args, examples, Env(tarvex, locale));
}

// stdout is a terminal in raw mode, so that no CR is added to line ends.
RunResult RunTerminal(const std::vector<std::string>& args, const char* locale) {
    // Standard error goes to the same terminal, so its text arrives in out and err stays empty.
    // Where no pseudo-terminal can be had, started is false and err says why.
    ChildOptions o;
    o.env = Env(none, locale);
    o.output = ChildOutput::Terminal;
    return RunTarvexWith(args, examples, o);
}

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    Text env;
    // Compared after MaskMs, so a totals line is written here with * for its milliseconds.
    std::string out;
    int status;
    // The default is a demand as well: a row that leaves it out requires that nothing appears on
    // standard error.
    std::string err = "";
};

const std::string version = "tarvex " TARVEX_VERSION "\n";
std::string ListingHint(const std::string& word) {
    return "tarvex: " + word +
           " is read as --, the listing mode; the long options are --help and --version\n";
}
// Goes to standard error and leaves the exit code at 0: masks that match nothing still give an
// empty total.
const std::string noMatch = "tarvex: no file matches 'no-such-file'\n";

// The pairs around a limit belong together: 31 bytes of pattern are accepted, 32 end the run with
// code 1. TARVEX behaves differently from the command line: --help in it prints the usage text and
// the run goes on, and with --version among the words its -h has no effect.
const RunCase runCases[] = {
    {"no arguments", {}, none, usage, 255},
    {"no arguments, env ignored", {}, "-h", usage, 255},
    {"help", {"-h", "abc"}, none, usage, 255},
    {"--help", {"--help"}, none, helpToFile, 0},
    {"--help after a pattern and a warning", {"abc", "-q", "--help", "-h"}, none,
     Warn("-q") + helpToFile, 0},
    {"--version", {"--version"}, none, version, 0},
    {"--version wins over later words", {"--version", "--help", "abc"}, "-h", version, 0},
    {"--helper is the listing mode", {"--helper", "no-such-file"}, none, "\n" + Totals(0, 0), 0,
     ListingHint("--helper") + noMatch},
    {"--HELP is the listing mode", {"--HELP", "no-such-file"}, none, "\n" + Totals(0, 0), 0,
     ListingHint("--HELP") + noMatch},
    {"--version= is the listing mode", {"--version=", "no-such-file"}, none,
     "\n" + Totals(0, 0), 0, ListingHint("--version=") + noMatch},
    {"--help in TARVEX is a help letter", {"abc", "no-such-file"}, "--help",
     usage + "\n" + Totals(0, 0), 0, noMatch},
    {"no pattern", {"-r"}, none, noPattern, 1},
    {"warning and no pattern", {"/"}, "", Warn("/") + noPattern, 1},
    {"pattern of 32 bytes", {std::string(32, 'a')}, none, "\nError in Init\n", 1,
     "tarvex: the pattern has 32 bytes; a literal holds at most 31\n"},
    {"32 bytes ignoring case", {"-i", std::string(32, 'a')}, none, "\nError in Init\n", 1,
     "tarvex: the pattern has 32 bytes; a literal holds at most 31\n"},
    {"31 bytes", {std::string(31, 'a'), "no-such-file"}, none, "\n" + Totals(0, 0), 0, noMatch},
    {"env help goes on", {"abc", "no-such-file"}, "-h", usage + "\n" + Totals(0, 0), 0, noMatch},
};

TEST(CmdlineRun, ExitCodesAndBytes) {
    for (const RunCase& c : runCases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunPipe(c.args, c.env, "C");
        // When the start failed, err holds the reason. ASSERT leaves the whole test, so the
        // remaining rows are not run.
        ASSERT_TRUE(r.started) << r.err;
        EXPECT_FALSE(r.timedOut);
        // ExitCode gives -1 for a child ended by a signal, so a crash cannot pass for one of the
        // expected codes.
        EXPECT_EQ(ExitCode(r.status), c.status);
        EXPECT_EQ(MaskMs(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Words of grep's habits (-ri, -F, -EINVAL, --include=...) keep the meaning
// that their first character gives, and one line on standard error says so,
// once per word; the options spelled out, the values of -x, -p and -j and
// the options as the usage shows them get none. -jN without a number from 1
// up is said and leaves the default workers. Each row's words against the
// words they are read as: the same standard output and exit code, and the
// hint before what standard error says anyway.
TEST(CmdlineRun, GrepHabitsGetAHintAndKeepTheirMeaning) {
    // The tail shared by the -j rows, which put the word before it. The TARVEX row adds " in
    // TARVEX" there, because the user did not type that word on the command line.
    const std::string jWarning =
        ": -j takes a number from 1 up in the same word (-j4); the run has the default workers "
        "(one per CPU, at most 16)\n";
    struct Row {
        std::vector<std::string> words, readAs;
        std::string hint;
        Text env = none;
    };
    // The hex in a hint is the whole word with its dash: -EINVAL is 2d 45 49 4e 56 41 4c. In -1fr
    // the f belongs to -1f, so r alone is split off. Words given twice, such as -rin, expect a
    // single hint. Rows with an empty hint are spellings that must pass without remark.
    const std::vector<Row> rows = {
        {{"-ri"}, {"-r"}, "tarvex: -ri is read as -r; give each option its own word (-r -i)\n"},
        {{"-rn"}, {"-r"}, "tarvex: -rn is read as -r; give each option its own word (-r -n)\n"},
        {{"-rin", "-rin"}, {"-r"},
         "tarvex: -rin is read as -r; give each option its own word (-r -i -n)\n"},
        {{"-Rl"}, {"-R"}, "tarvex: -Rl is read as -r; give each option its own word (-R -l)\n"},
        {{"/ri"}, {"/r"}, "tarvex: /ri is read as /r; give each option its own word (/r /i)\n"},
        {{"-1fr"}, {"-1f"},
         "tarvex: -1fr is read as -1f; give each option its own word (-1f -r)\n"},
        {{"-F"}, {"-f"},
         "tarvex: -F is read as -f: one substituted, inserted or deleted byte allowed\n"},
        {{"-E", "-I"}, {"-e", "-i"},
         "tarvex: -E is read as -e: exact matches of the literal pattern\n"
         "tarvex: -I is read as -i: ignore case\n"},
        {{"-B"}, {"-b"}, "tarvex: -B is read as -b: binary file scan\n"},
        {{"-A"}, {"-a"}, "tarvex: -A is read as -a: the header of every searched file\n"},
        {{"-H"}, {"-h"}, "tarvex: -H is read as -h: the usage text\n"},
        {{"-EINVAL"}, {"-e"},
         "tarvex: -EINVAL is read as -e; to search for a text that begins with -, give it in hex "
         "(-x2d45494e56414c) or as an expression ('-p-|E|I|N|V|A|L')\n"},
        {{"-e?|x"}, {"-e"},
         "tarvex: -e?|x is read as -e; to search for a text that begins with -, give it in hex "
         "(-x2d653f7c78) or as an expression ('-p-|e|\\?|\\||x')\n"},
        {{"-i'm"}, {"-i"},
         "tarvex: -i'm is read as -i; to search for a text that begins with -, give it in hex "
         "(-x2d69276d)\n"},
        {{"-10"}, {"-1"},
         "tarvex: -10 is read as -1; to search for a text that begins with -, give it in hex "
         "(-x2d3130) or as an expression ('-p-|1|0')\n"},
        {{"--include=*.txt"}, {"--"}, ListingHint("--include=*.txt")},
        {{"-j0"}, {}, "tarvex: -j0" + jWarning},
        {{"-jx", "-jx"}, {}, "tarvex: -jx" + jWarning},
        {{"-j-3"}, {}, "tarvex: -j-3" + jWarning},
        {{"-j"}, {}, "tarvex: -j" + jWarning},
        {{}, {}, "tarvex: -j0 in TARVEX" + jWarning, "-i -j0"},
        {{"-recurse", "-binary", "-all", "-Recurse", "-tall"}, {"-r", "-b", "-a", "-r", "-t"}, ""},
        {{"-help"}, {"-h"}, ""},
        {{"-r", "-R", "-f", "-e", "-s", "-i", "-b", "-0", "-1", "-1f", "-1F", "-v"},
         {"-r", "-r", "-f", "-e", "-s", "-i", "-b", "-0", "-1", "-1f", "-1", "-v"}, ""},
        {{"-x4c6963656e7365"}, {"-x4c6963656e7365"}, ""},
        {{"-pL|i|c"}, {"-pL|i|c"}, ""},
        {{"-j3", "--", "-t"}, {"-j3", "--", "-t"}, ""},
    };
    for (const Row& row : rows) {
        std::vector<std::string> words = row.words, readAs = row.readAs;
        // Both runs get the same ending, placed after the row's words. License is the pattern in a
        // plain search, but a mask once -x, -p, -t or -- has done away with the need for a pattern
        // word.
        for (auto* args : {&words, &readAs}) args->insert(args->end(), {"-r", "License"});
        SCOPED_TRACE(::testing::PrintToString(row.words));
        // The second run is the reference: the expected output is whatever the plain spelling
        // gives, so the contents of the examples need not be written into the rows.
        RunResult r = RunPipe(words, row.env, "C"), want = RunPipe(readAs, row.env, "C");
        ASSERT_TRUE(r.started && want.started) << r.err << want.err;
        // Both sides are masked, since two runs seldom take the same number of milliseconds.
        EXPECT_EQ(MaskMs(r.out), MaskMs(want.out));
        EXPECT_EQ(ExitCode(r.status), ExitCode(want.status));
        // The reference run has the same TARVEX, so in the row that sets it the hint is already in
        // want.err. Adding that would expect the hint twice.
        EXPECT_EQ(r.err, row.hint + (row.env ? std::string() : want.err));
    }
}

// The frame as a UTF-8 terminal shows it, and as raw bytes elsewhere; --help
// prints the same usage text on a terminal, and UTF-8 to a pipe whatever the
// locale.
TEST(CmdlineRun, BannerOnTerminal) {
    // A UTF-8 locale without a terminal keeps the code page bytes.
    RunResult piped = RunPipe({}, none, "C.UTF-8");
    // The locale alone does not switch the frame to UTF-8; without arguments, standard output must
    // be a terminal too.
    EXPECT_EQ(piped.out, usage);
    RunResult helpPiped = RunPipe({"--help"}, none, "C.UTF-8");
    EXPECT_EQ(helpPiped.out, helpToFile);

    RunResult utf8 = RunTerminal({}, "C.UTF-8");
    // The pipe checks above have counted by now; what follows needs a pseudo-terminal.
    if (!utf8.started) GTEST_SKIP() << utf8.err;
    EXPECT_EQ(ExitCode(utf8.status), 255);
    // out also carries standard error here, so equality shows that nothing was printed there
    // either.
    EXPECT_EQ(utf8.out, usageUtf8);
    RunResult helpUtf8 = RunTerminal({"--help"}, "C.UTF-8");
    EXPECT_EQ(ExitCode(helpUtf8.status), 0);
    EXPECT_EQ(helpUtf8.out, usageUtf8 + helpAdded);

    RunResult plain = RunTerminal({}, "C");
    ASSERT_TRUE(plain.started) << plain.err;
    EXPECT_EQ(ExitCode(plain.status), 255);
    // The same terminal with the C locale gets the raw code page bytes: there it is the locale
    // that decides.
    EXPECT_EQ(plain.out, usage);
    RunResult helpPlain = RunTerminal({"--help"}, "C");
    EXPECT_EQ(ExitCode(helpPlain.status), 0);
    // Unlike --help to a pipe, which is UTF-8 in any case, --help on a terminal follows the
    // locale. The added part is ASCII and the same in both forms.
    EXPECT_EQ(helpPlain.out, usage + helpAdded);
}

} // namespace
