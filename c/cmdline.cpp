// cmdline: the command line and the variable TARVEX. It owns the run's
// Settings and the parse results (patternText, hexString, patternExpr,
// fileMasks, envOptions), which ParseCommandLine fills on the main thread
// before any queue or thread exists; everything after the parse only reads
// them. The pattern texts and masks are the argument words themselves (or
// their tails), not copies, save a mask that names a directory, which gets
// the "*" of its files in a buffer of this module. Nothing here throws: a
// shortage of memory ends the parse with one line on standard error.
#include "tarvex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "hostconsole.h"
#include "os2.h"
#include "runerror.h"

static const SettingsRecord defaultSettings = {
    1,   // searchMode: exact
    "r", // openMode: text
    1,   // headerRequest: hold
    0,   0, 0, 0, 0, 0,
    0,   // workers: as many as the process may use CPUs
    0,   // lineNumbers
};

SettingsRecord Settings = defaultSettings;

char* patternText = nullptr;
char* hexString = nullptr;
char* patternExpr = nullptr;
char** fileMasks = nullptr;
size_t fileMaskCount = 0;
const char* envOptions = nullptr;

// The empty pattern and the default mask are rewritten in place later in the
// run (case conversion, the walk), so they are buffers of their own, never
// string literals.
static char emptyText[1] = "";
static char defaultMask[2] = "*";
// One allocation per parse: the masks (null-terminated) and the buffers of
// masks that name a directory, with the "*" of its files appended, each
// with room for every word of the command line.
static char** maskRoom;
static char** directoryMasks;
static size_t directoryMaskCount;
// The unknown options' warnings wait for the end of the parse: a later -n
// (or one in TARVEX) sends them to standard error.
static char** warnedWords;
static size_t warnedCount;

static void FreeMasks(void) {
    for (size_t i = 0; i < directoryMaskCount; ++i) free(directoryMasks[i]);
    free(maskRoom);
    maskRoom = directoryMasks = fileMasks = warnedWords = nullptr;
    directoryMaskCount = fileMaskCount = warnedCount = 0;
}

// Room for `words` masks; false when memory is short.
static bool MakeMaskRoom(size_t words) {
    FreeMasks();
    maskRoom = static_cast<char**>(calloc(3 * (words + 1), sizeof(char*)));
    if (!maskRoom) return false;
    fileMasks = maskRoom;
    directoryMasks = maskRoom + words + 1;
    warnedWords = maskRoom + 2 * (words + 1);
    return true;
}

// The banner's notice, exactly the 36 characters between the frame's bars.
static const char bannerNotice[] = "  file search with fuzzy matching   ";
static_assert(sizeof(bannerNotice) - 1 == 36, "the notice fills the frame exactly");

void ResetSettings(void) {
    Settings = defaultSettings;
    patternText = nullptr;
    hexString = nullptr;
    patternExpr = nullptr;
    FreeMasks();
    envOptions = nullptr;
    emptyText[0] = '\0';
    defaultMask[0] = '*';
    defaultMask[1] = '\0';
}

// The banner goes out through VioWrtTTY, as code page 437 bytes that only a
// UTF-8 terminal is shown as UTF-8; for --help to a pipe or a file as UTF-8,
// which a pager or a file viewer can show.
static bool bannerAsUtf8;
// Where the usage text goes: standard error for a help letter in TARVEX
// under -n.
static FILE* usageTo = stdout;

FILE* MessageStream(void) {
    return Settings.lineNumbers ? stderr : stdout;
}

// One frame line of the banner: a left byte, 36 fill bytes or the given
// text, a right byte and the line end, written as code page 437 bytes.
static void FrameLine(char left, const char* inner, char fill, char right) {
    char line[38 + 1];
    line[0] = left;
    if (inner)
        memcpy(line + 1, inner, 36);
    else
        memset(line + 1, fill, 36);
    line[37] = right;
    line[38] = '\n';
    if (usageTo != stdout) {
        // As VioWrtTTY shows standard output the bytes: UTF-8 to a terminal
        // whose locale takes it.
        static const bool utf8 = isatty(STDERR_FILENO) && HostLocaleIsUtf8();
        if (utf8)
            HostWriteUtf8(line, sizeof line, usageTo);
        else
            fwrite(line, 1, sizeof line, usageTo);
    } else if (bannerAsUtf8) {
        HostWriteUtf8(line, sizeof line);
    } else {
        VioWrtTTY(line, sizeof line, 0);
    }
}

void ShowUsage(void) {
    FrameLine('\xC9', nullptr, '\xCD', '\xBB');
    FrameLine('\xBA', "            TARVEX V1.43            ", ' ', '\xBA');
    FrameLine('\xBA', bannerNotice, ' ', '\xBA');
    FrameLine('\xC8', nullptr, '\xCD', '\xBC');
    FILE* out = usageTo;
    fprintf(out, "\n");
    fprintf(out, "TARVEX [-h|?] [-e|s|f] [-r] [-i] [-b] [--] PATTERN FileMasks\n");
    fprintf(out, "  find string in specified files\n");
    fprintf(out, "  -0 : show only file names - no contents\n");
    fprintf(out, "  -1f: find first in each file only\n");
    fprintf(out, "  -1 : find first only\n");
    fprintf(out, "  -e : exact match only (default)\n");
    fprintf(out, "  -s : 1 substituation allowed\n");
    fprintf(out, "  -f : 1 substituation/insert/delete allowed\n");
    fprintf(out, "  -r : recurse subdirectories\n");
    fprintf(out, "  -i : ignore case\n");
    fprintf(out, "  -b : binary file scan\n");
    fprintf(out, "  -t : display totals only (only for --)\n");
    fprintf(out, "  -- : perform only a FileFind\n");
    fprintf(out, "  -a : show All files\n");
    fprintf(out, "  -v : ignore Environment\n");
    fprintf(out, "  -xString : hex Search String, eg: -x4500ff\n");
    fprintf(out, "  -pPatternExpression (-> NO PATTERN)\n");
    fprintf(out, "  FileMasks : List of FileMasks (default=*)\n");
}

// --help: the usage text, then what it leaves out: the options of this
// port, the environment a user may set (the variables that only tests use
// are left out) and the manual page.
static void ShowHelp(void) {
    bannerAsUtf8 = !isatty(STDOUT_FILENO);
    ShowUsage();
    bannerAsUtf8 = false;
    printf("  -jN: search with N workers (default: one per CPU, at most 16)\n");
    printf("  -n : results as PATH:LINE:TEXT for editors and pipes (-b: PATH:, -0: PATH),\n");
    printf("       everything else on standard error\n");
    printf("  --help : this text\n");
    printf("  --version : show the version\n");
    printf("Environment:\n");
    printf("  TARVEX : more options, applied after those of the command line\n");
    printf("  NO_COLOR, or TERM unset or dumb : no colours on a terminal\n");
    printf("  LC_ALL, LC_CTYPE, LANG : whether a terminal takes UTF-8\n");
    printf("  XDG_RUNTIME_DIR, TMPDIR : where the run's queue names are kept\n");
    printf("Manual page: man tarvex (in the sources: man/tarvex.1)\n");
}

int ParseOption(const char* text) {
    switch (text[0]) {
    case '0':
        Settings.namesOnly = 1;
        return 0;
    // Only a lower-case "f" means per file; text[1] is at worst the NUL.
    case '1':
        Settings.firstMode = text[1] == 'f' ? 1 : 2;
        return 0;
    case 'a':
    case 'A':
        Settings.headerRequest = 2;
        return 0;
    case 'b':
    case 'B':
        Settings.openMode = "rb";
        return 0;
    case 'e':
    case 'E':
        Settings.searchMode = 1;
        return 0;
    case 'f':
    case 'F':
        Settings.searchMode = 3;
        return 0;
    case 'i':
    case 'I':
        Settings.ignoreCase = 1;
        return 0;
    case 'r':
    case 'R':
        Settings.recurse = 1;
        return 0;
    case 's':
    case 'S':
        Settings.searchMode = 2;
        return 0;
    // The number of search workers, in decimal; none or 0: the default.
    case 'j':
    case 'J': {
        int n = 0;
        for (const char* p = text + 1; *p >= '0' && *p <= '9'; ++p)
            n = n >= 1000 ? 1000 : n * 10 + (*p - '0');
        Settings.workers = n;
        return 0;
    }
    // Results in the form editors and pipelines read (an option of this port).
    case 'n':
    case 'N':
        Settings.lineNumbers = 1;
        return 0;
    case 'h':
    case 'H':
    case '?':
        ShowUsage();
        return 255;
    default:
        return 1;
    }
}

// A host path may begin with "/", which is also an option prefix: an argument
// that begins with "/" and holds a further "/", or that names an existing
// file or directory ("/etc", what the shell expands "~" to), is a path, not
// an option. A bare "/" stays an option (the warning).
static bool IsOption(const char* arg) {
    if (arg[0] == '-') return true;
    if (arg[0] != '/') return false;
    if (strchr(arg + 1, '/') != nullptr) return false;
    struct stat st;
    return arg[1] == '\0' || lstat(arg, &st) != 0;
}

// A mask without wildcards that names an existing directory means the files
// of that directory: "dir" becomes "dir\*", and "dir/" or a bare drive "C:"
// get "*" (so "C:" is the current directory's files). Null when memory is
// short.
static char* DirectoryMask(char* mask) {
    if (!mask[0] || strpbrk(mask, "*?")) return mask;
    char host[CCHMAXPATH];
    bool bareDrive = mask[1] == ':' && mask[2] == '\0';
    if (!bareDrive) {
        struct stat st;
        if (!HostPath(mask, host, sizeof host) || !host[0] || stat(host, &st) != 0 ||
            !S_ISDIR(st.st_mode))
            return mask;
    } else if (mask[0] != 'C' && mask[0] != 'c') {
        return mask;
    }
    size_t n = strlen(mask);
    bool separator = bareDrive || mask[n - 1] == '\\' || mask[n - 1] == '/';
    char* grown = static_cast<char*>(malloc(n + 3));
    if (!grown) return nullptr;
    memcpy(grown, mask, n);
    memcpy(grown + n, separator ? "*" : "\\*", separator ? 2 : 3);
    directoryMasks[directoryMaskCount++] = grown;
    return grown;
}

// The parse cannot go on for want of memory: said, and the run ends with 2.
static int ParseShortOfMemory(void) {
    RunFault("cannot read the command line", ENOMEM);
    return 2;
}

// The options that only the command line knows, looked at when ParseOption
// found no one-letter option. Only -p and -x use the rest of the argument.
static void ParseLongOption(char* arg) {
    switch (arg[1]) {
    case '-':
        Settings.fileFindOnly = 1;
        patternText = emptyText;
        break;
    case 'p':
    case 'P':
        patternExpr = arg + 2;
        hexString = nullptr;
        patternText = emptyText;
        break;
    case 't':
    case 'T':
        Settings.totalsOnly = 1;
        patternText = emptyText;
        break;
    case 'v':
    case 'V':
        envOptions = nullptr;
        break;
    case 'x':
    case 'X':
        hexString = arg + 2;
        patternExpr = nullptr;
        patternText = emptyText;
        break;
    default:
        warnedWords[warnedCount++] = arg;
        break;
    }
}

// ---- Habits of grep and -jN ---------------------------------------------------

// Whether argument i came before (a word says its line once).
static bool SaidBefore(char** argv, int i) {
    for (int k = 1; k < i; ++k)
        if (strcmp(argv[k], argv[i]) == 0) return true;
    return false;
}

// The letters of grep's one-letter options, which its users run together.
static const char grepLetters[] = "ABCDEFGHILPRTUVZabcdefhilmnoqrsuvwxyz";

// Grep's upper-case letters that mean something else here, with what they
// mean here.
static const char* const upperMeanings[][2] = {
    {"A", "the header of every searched file"},
    {"B", "binary file scan"},
    {"E", "exact matches of the literal pattern"},
    {"F", "one substituted, inserted or deleted byte allowed"},
    {"H", "the usage text"},
    {"I", "ignore case"},
    {"T", "totals only, and no pattern"},
    {"V", "the variable TARVEX ignored"},
};

// How to search for `word` itself: in hex, and as an expression where each
// byte shows as itself between single quotes.
static void PatternForms(char* line, size_t room, const char* word) {
    const size_t length = strlen(word);
    if (length > 31) { // more than a pattern holds
        snprintf(line, room, "give it in hex (-x) or as an expression (-p)");
        return;
    }
    char hex[2 * 31 + 1], expr[3 * 31 + 1];
    size_t h = 0, e = 0;
    bool plain = true;
    for (size_t k = 0; k < length; ++k) {
        const unsigned char c = (unsigned char)word[k];
        h += (size_t)snprintf(hex + h, sizeof hex - h, "%02x", c);
        if (k) expr[e++] = '|';
        if (strchr("?\\^|", c)) expr[e++] = '\\';
        expr[e++] = (char)c;
        plain = plain && c > ' ' && c < 0x7F && c != '\'';
    }
    expr[e] = 0;
    if (plain)
        snprintf(line, room, "give it in hex (-x%s) or as an expression ('-p%s')", hex, expr);
    else
        snprintf(line, room, "give it in hex (-x%s)", hex);
}

// Only the first character of an option counts, so words that a grep user
// types (-ri, -F, -EINVAL, --include=...) are read otherwise than grep reads
// them. The meaning stays; one line on standard error says how the word is
// read. A word of lower-case letters only is an option spelled out
// (-recurse, -all) and gets none. Called for argument i, an option of the
// command line whose first character was taken.
static void HintGrepHabit(char** argv, int i) {
    const char* word = argv[i];
    const char prefix = word[0], letter = word[1];
    if (!letter || strchr("jJxXpP", letter) || SaidBefore(argv, i)) return; // a value follows these
    // The option as it is read (-1f counts two characters), and the rest.
    const size_t head = letter == '1' && word[2] == 'f' ? 2 : 1;
    const char* rest = word + 1 + head;
    const size_t n = strlen(rest);
    const char read[3] = {letter >= 'A' && letter <= 'Z' ? char(letter + ('a' - 'A')) : letter,
                          head == 2 ? 'f' : '\0', '\0'};
    char line[512];
    if (letter == '-') {
        if (n == 0) return;
        snprintf(line, sizeof line,
                 "%.64s is read as --, the listing mode; the long options are --help and --version",
                 word);
    } else if (n == 0) {
        const char* meaning = nullptr;
        for (const auto& m : upperMeanings)
            if (m[0][0] == letter) meaning = m[1];
        if (!meaning) return;
        snprintf(line, sizeof line, "%c%c is read as %c%s: %s", prefix, letter, prefix, read,
                 meaning);
    } else if (letter == '1' && strcmp(rest, "F") == 0) {
        return; // -1F is -1
    } else {
        // A few of grep's letters, each once: -ri, -rn, -rin.
        bool cluster = n <= 3, spelled = true;
        for (size_t k = 0; k < n; ++k) {
            cluster = cluster && strchr(grepLetters, rest[k]) && rest[k] != letter &&
                      !memchr(rest, rest[k], k);
            spelled = spelled && rest[k] >= 'a' && rest[k] <= 'z';
        }
        if (cluster) {
            char split[32];
            int at = snprintf(split, sizeof split, "%c%.*s", prefix, int(head), word + 1);
            for (size_t k = 0; k < n; ++k)
                at += snprintf(split + at, sizeof split - size_t(at), " %c%c", prefix, rest[k]);
            snprintf(line, sizeof line, "%s is read as %c%s; give each option its own word (%s)",
                     word, prefix, read, split);
        } else if (spelled) {
            return;
        } else {
            // Likely meant as the pattern (-EINVAL), which no word can give.
            int at = snprintf(line, sizeof line,
                              "%.64s%s is read as %c%s; to search for a text that begins with %c, ",
                              word, strlen(word) > 64 ? "..." : "", prefix, read, prefix);
            PatternForms(line + at, sizeof line - size_t(at), word);
        }
    }
    RunNotice(line);
}

// -jN without a number from 1 up (-j0, -jx, -j-3, a bare -j) leaves the
// default workers, and standard error says so: the `length` bytes of `word`,
// from `where` (the variable's name) or the command line (null).
static void WarnWorkers(const char* word, size_t length, const char* where) {
    char line[256];
    snprintf(line, sizeof line,
             "%.*s%s%s: -j takes a number from 1 up in the same word (-j4); the run has the "
             "default workers (one per CPU, at most 16)",
             length > 64 ? 64 : int(length), word, where ? " in " : "", where ? where : "");
    RunNotice(line);
}

// The warnings of the unknown options, in command-line order.
static void ShowWarnings(void) {
    for (size_t i = 0; i < warnedCount; ++i)
        fprintf(MessageStream(), "WARNING : unknown command line argument %s\n", warnedWords[i]);
    warnedCount = 0;
}

int ParseCommandLine(int argc, char** argv) {
    if (argc < 2) {
        ShowUsage();
        return 255;
    }
    // At most every word a mask, or the default one.
    if (!MakeMaskRoom(size_t(argc))) return ParseShortOfMemory();
    envOptions = getenv("TARVEX");
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        // Only these two exact words; every other "--..." is the listing mode.
        if (strcmp(arg, "--help") == 0) {
            ShowWarnings();
            ShowHelp();
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            ShowWarnings();
            printf("tarvex %s\n", TARVEX_VERSION);
            return 0;
        }
        if (IsOption(arg)) {
            // The usage text of a help letter follows the warnings before it.
            char c = arg[1];
            if (c == 'h' || c == 'H' || c == '?') ShowWarnings();
            int r = ParseOption(arg + 1);
            // Said on standard error, the meaning unchanged.
            if (r != 1 || (arg[1] && strchr("-tTvV", arg[1]))) HintGrepHabit(argv, i);
            if ((arg[1] == 'j' || arg[1] == 'J') && Settings.workers == 0 && !SaidBefore(argv, i))
                WarnWorkers(arg, strlen(arg), nullptr);
            if (r == 255) return 255; // help on the command line ends the run
            if (r == 1) ParseLongOption(arg);
        } else if (!patternText) {
            patternText = arg;
        } else {
            fileMasks[fileMaskCount++] = arg;
        }
    }
    // The environment comes after the command line, so its values win. Every
    // "-" starts an option, also inside a word; help here lets the run go on.
    // Its help letters print the usage text once it is known where (-n may
    // come after them).
    int envHelps = 0;
    if (envOptions) {
        for (const char* p = envOptions; *p; ++p) {
            if (*p != '-') continue;
            if (p[1] == 'h' || p[1] == 'H' || p[1] == '?') {
                ++envHelps;
                continue;
            }
            ParseOption(p + 1);
            if ((p[1] == 'j' || p[1] == 'J') && Settings.workers == 0)
                WarnWorkers(p, strcspn(p + 1, "- \t") + 1, "TARVEX");
        }
    }
    ShowWarnings();
    usageTo = MessageStream();
    for (; envHelps > 0; --envHelps) ShowUsage();
    usageTo = stdout;
    if (Settings.namesOnly) {
        Settings.headerRequest = 1;
        Settings.firstMode = 1;
    }
    if (!patternText) {
        fprintf(MessageStream(), "No Pattern Specified\n");
        return 1;
    }
    if (fileMaskCount == 0) fileMasks[fileMaskCount++] = defaultMask;
    for (size_t m = 0; m < fileMaskCount; ++m)
        if (!(fileMasks[m] = DirectoryMask(fileMasks[m]))) return ParseShortOfMemory();
    return -1;
}

