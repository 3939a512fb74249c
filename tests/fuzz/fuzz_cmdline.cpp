// Fuzz target: the command line and the environment variable TARVEX. Random
// argument words and a random variable value go through ParseCommandLine;
// what it accepts is then defined as run control defines it, and each mask is
// split by the walk (which stops at the first file it finds, and never
// descends). Every argument
// is a heap block of exactly its own size, so a read past its end is seen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "tarvex.h"
#include "tools32.h"
#include "txtfind.h"

namespace {

LONG StopAtOnce(const char*, const char*, HOSTDIR*) {
    return 1;
}

char* HeapText(const std::string& s) {
    size_t n = strlen(s.c_str());
    char* p = static_cast<char*>(malloc(n + 1));
    memcpy(p, s.c_str(), n + 1);
    return p;
}

// A text that the parse handed on must be one of the words or a tail of one,
// or one of the module's own buffers (checked by the writes below).
void CheckWithin(const char* p, const std::vector<char*>& words) {
    for (char* w : words)
        if (p >= w && p <= w + strlen(w)) return;
    if (p[0] != 0 && !(p[0] == '*' && p[1] == 0)) abort();
}

// A mask is a word, or a word that names a directory with the "*" of its
// files appended (a buffer of the module's own).
void CheckMask(const char* m, const std::vector<char*>& words) {
    size_t n = strlen(m);
    if (n >= 1 && m[n - 1] == '*') {
        for (char* w : words) {
            size_t k = strlen(w);
            if (strncmp(m, w, k) == 0 &&
                (n == k + 1 || (n == k + 2 && m[k] == '\\')))
                return;
        }
    }
    CheckWithin(m, words);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parse prints warnings and the usage text.
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ResetSettings();
    const bool withEnv = in.ConsumeBool();
    std::string env = in.ConsumeRandomLengthString(64);
    if (withEnv)
        setenv("TARVEX", env.c_str(), 1);
    else
        unsetenv("TARVEX");
    std::vector<char*> words;
    words.push_back(HeapText("tarvex"));
    const size_t count = in.ConsumeIntegralInRange(0, 12);
    for (size_t i = 0; i < count && in.remaining_bytes(); ++i)
        words.push_back(HeapText(in.ConsumeRandomLengthString(48)));
    std::vector<char*> argv = words;
    argv.push_back(nullptr);

    int rc = ParseCommandLine(int(words.size()), argv.data());
    // Go on, or an exit: 0 (--help, --version), 1, 2 (output failed), 255.
    if (rc != -1 && rc != 0 && rc != 1 && rc != 2 && rc != 255) abort();
    if (rc == -1) {
        const SettingsRecord& s = Settings;
        if (s.searchMode < 1 || s.searchMode > 3 || s.headerRequest < 1 || s.headerRequest > 2 ||
            s.firstMode < 0 || s.firstMode > 2 || !patternText || fileMaskCount == 0 ||
            fileMasks[fileMaskCount] != nullptr)
            abort();
        if (s.namesOnly && (s.headerRequest != 1 || s.firstMode != 1)) abort();
        CheckWithin(patternText, words);
        if (hexString) CheckWithin(hexString, words);
        if (patternExpr) CheckWithin(patternExpr, words);
        for (size_t m = 0; m < fileMaskCount; ++m) CheckMask(fileMasks[m], words);

        FindInit();
        if (hexString) {
            FindDefineHexPattern(hexString);
        } else if (patternExpr) {
            FindPatternExpr(patternExpr);
        } else {
            if (Settings.ignoreCase)
                for (char* c = patternText; *c; ++c)
                    if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
            FindDefinePattern(patternText);
        }
        for (size_t m = 0; m < fileMaskCount; ++m)
            vFindFile(fileMasks[m], nullptr, nullptr, 0, StopAtOnce);
    }
    for (char* w : words) free(w);
    return 0;
}
