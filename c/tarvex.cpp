// tarvex: the main module. It owns the run's Settings and the parse results
// (patternText, hexString, patternExpr, fileMasks, envOptions), which
// ParseCommandLine fills on the main thread before any queue or thread
// exists; everything after the parse only reads them. The pattern texts and
// masks are the argument words themselves (or their tails), not copies.
#include "tarvex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2.h"
#include "txtfind.h"

static const SettingsRecord defaultSettings = {
    1,   // searchMode: exact
    "r", // openMode: text
    1,   // headerRequest: hold
    0,   0, 0, 0, 0, 0,
};

SettingsRecord Settings = defaultSettings;

char* patternText = nullptr;
char* hexString = nullptr;
char* patternExpr = nullptr;
std::vector<char*> fileMasks;
const char* envOptions = nullptr;

// The empty pattern and the default mask are rewritten in place later in the
// run (case conversion, the walk), so they are buffers of their own, never
// string literals.
static char emptyText[1] = "";
static char defaultMask[2] = "*";

// The banner's notice, exactly the 36 characters between the frame's bars.
static const char bannerNotice[] = "  file search with fuzzy matching   ";
static_assert(sizeof(bannerNotice) - 1 == 36, "the notice fills the frame exactly");

void ResetSettings(void) {
    Settings = defaultSettings;
    patternText = nullptr;
    hexString = nullptr;
    patternExpr = nullptr;
    fileMasks.clear();
    envOptions = nullptr;
    emptyText[0] = '\0';
    defaultMask[0] = '*';
    defaultMask[1] = '\0';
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
    VioWrtTTY(line, sizeof line, 0);
}

void ShowUsage(void) {
    FrameLine('\xC9', nullptr, '\xCD', '\xBB');
    FrameLine('\xBA', "            TARVEX V1.43            ", ' ', '\xBA');
    FrameLine('\xBA', bannerNotice, ' ', '\xBA');
    FrameLine('\xC8', nullptr, '\xCD', '\xBC');
    printf("\n");
    printf("TARVEX [-h|?] [-e|s|f] [-r] [-i] [-b] [--] PATTERN FileMasks\n");
    printf("  find string in specified files\n");
    printf("  -0 : show only file names - no contents\n");
    printf("  -1f: find first in each file only\n");
    printf("  -1 : find first only\n");
    printf("  -e : exact match only (default)\n");
    printf("  -s : 1 substituation allowed\n");
    printf("  -f : 1 substituation/insert/delete allowed\n");
    printf("  -r : recurse subdirectories\n");
    printf("  -i : ignore case\n");
    printf("  -b : binary file scan\n");
    printf("  -t : display totals only (only for --)\n");
    printf("  -- : perform only a FileFind\n");
    printf("  -a : show All files\n");
    printf("  -v : ignore Environment\n");
    printf("  -xString : hex Search String, eg: -x4500ff\n");
    printf("  -pPatternExpression (-> NO PATTERN)\n");
    printf("  FileMasks : List of FileMasks (default=*)\n");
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
// that begins with "/" and holds a further "/" is a path, not an option.
static bool IsOption(const char* arg) {
    if (arg[0] == '-') return true;
    if (arg[0] == '/') return strchr(arg + 1, '/') == nullptr;
    return false;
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
        printf("WARNING : unknown command line argument %s\n", arg);
        break;
    }
}

int ParseCommandLine(int argc, char** argv) {
    if (argc < 2) {
        ShowUsage();
        return 255;
    }
    envOptions = getenv("TARVEX");
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (IsOption(arg)) {
            int r = ParseOption(arg + 1);
            if (r == 255) return 255; // help on the command line ends the run
            if (r == 1) ParseLongOption(arg);
        } else if (!patternText) {
            patternText = arg;
        } else {
            fileMasks.push_back(arg);
        }
    }
    // The environment comes after the command line, so its values win. Every
    // "-" starts an option, also inside a word; help here lets the run go on.
    if (envOptions) {
        for (const char* p = envOptions; *p; ++p)
            if (*p == '-') ParseOption(p + 1);
    }
    if (Settings.namesOnly) {
        Settings.headerRequest = 1;
        Settings.firstMode = 1;
    }
    if (!patternText) {
        printf("No Pattern Specified\n");
        return 1;
    }
    if (fileMasks.empty()) fileMasks.push_back(defaultMask);
    return -1;
}

#ifndef TARVEX_NO_MAIN

// Stands in for the match report until the search pipeline is in place.
static int IgnoreMatch(unsigned char*, unsigned char*, unsigned char*, int) {
    return 0;
}

// In-place case conversion of the ASCII letters only; bytes from 0x80 up
// stay as they are, whatever the locale.
static void UpperAscii(char* s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}
static void LowerAscii(char* s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

int main(int argc, char** argv) {
    int exitCode = ParseCommandLine(argc, argv);
    if (exitCode >= 0) return exitCode;
    printf("\n");

    FindInit(IgnoreMatch);
    int defined;
    if (hexString) {
        defined = FindDefineHexPattern(hexString);
    } else if (patternExpr) {
        defined = FindPatternExpr(patternExpr);
    } else if (Settings.ignoreCase) {
        // Each definition adds to the tables, so both cases end up accepted;
        // the second result decides.
        UpperAscii(patternText);
        FindDefinePattern(patternText);
        LowerAscii(patternText);
        defined = FindDefinePattern(patternText);
    } else {
        defined = FindDefinePattern(patternText);
    }
    if (!defined) {
        printf("Error in Init\n");
        return 1;
    }
    return 0;
}

#endif
