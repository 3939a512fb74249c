// tarvex.h: the main module's own interface, for its tests. The run's
// settings and the parse results are written only by ParseCommandLine, before
// any queue or thread exists, and are read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The run's options; flags hold 0 or 1.
struct SettingsRecord {
    uint8_t searchMode;    // 1 exact, 2 one substitution, 3 substitution/insert/delete
    const char* openMode;  // "r" text or "rb" binary; binary when it has a second character
    int32_t headerRequest; // 1 hold the header until a match follows, 2 print it at once
    int namesOnly;         // report headers only
    int32_t firstMode;     // 0 every match, 1 first per file, 2 first in the whole run
    int ignoreCase;        // define the literal pattern in upper and lower case
    int recurse;           // walk subdirectories
    int fileFindOnly;      // listing mode: list files, search nothing
    int totalsOnly;        // listing mode prints only the totals line
    int workers;           // search workers (-jN); 0: one per CPU the process may use
    int lineNumbers;       // -n: results as PATH:LINE:TEXT, everything else on standard error
};

extern SettingsRecord Settings;

// Parse results. Null is "none"; patternText and every mask are modifiable
// texts (argument words, or buffers of this module), since the case
// conversion and the walk rewrite them in place. fileMasks holds
// fileMaskCount masks and a null after them.
extern char* patternText;
extern char* hexString;
extern char* patternExpr;
extern char** fileMasks;
extern size_t fileMaskCount;
extern const char* envOptions;

// One option letter, given the text after the prefix: 0 applied, 1 no
// one-letter option, 255 a help letter (the usage text has been printed).
int ParseOption(const char* text);
// The banner and the usage text, to standard output.
void ShowUsage(void);
// Where the program's own texts go (the empty first line, warnings, the
// break message, the totals line): standard output, or standard error with
// -n, whose standard output holds results only.
FILE* MessageStream(void);
// The command line, then the environment variable TARVEX. Returns -1 when the
// run goes on, else the exit code to end it with (255 usage, 1 no pattern,
// 0 after --help or --version, 2 when memory is short, said on standard
// error).
int ParseCommandLine(int argc, char** argv);
// Back to the start state (defaults, no pattern, no masks), for tests.
void ResetSettings(void);
