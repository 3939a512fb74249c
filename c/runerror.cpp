// runerror: the run's fault reports on standard error (any thread), the
// early exits of run control and the reason of a failed pattern definition
// (main thread). runFailed is the one shared word.
#include "runerror.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "os2.h"

// Set by every fault report (any thread); read by run control at the end.
static std::atomic<int> runFailed{0};

// The GNU and the POSIX strerror_r: either way, the text.
[[maybe_unused]] static const char* ErrorText(int rc, const char* buf) {
    return rc == 0 ? buf : "Unknown error";
}
[[maybe_unused]] static const char* ErrorText(const char* text, const char*) {
    return text;
}

// One line, one write: a path in it may be long, the rest is cut.
static void WriteLine(const char* a, const char* b, const char* c) {
    char line[8192];
    int n = snprintf(line, sizeof line, "tarvex: %s%s%s", a, b, c);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof line - 1 ? (size_t)n : sizeof line - 2;
    line[len++] = '\n';
    for (size_t done = 0; done < len;) {
        ssize_t k = write(STDERR_FILENO, line + done, len - done);
        if (k > 0)
            done += (size_t)k;
        else if (k < 0 && errno == EINTR)
            continue;
        else
            break; // standard error is gone: nowhere left to say it
    }
}

void RunFault(const char* what, int err) {
    char buf[256];
    const char* reason = ErrorText(strerror_r(err, buf, sizeof buf), buf);
    runFailed.store(1, std::memory_order_relaxed);
    WriteLine(what, ": ", reason);
}

void RunFaultCopy(const char* path, int err) {
    char buf[256];
    const char* reason = ErrorText(strerror_r(err, buf, sizeof buf), buf);
    runFailed.store(1, std::memory_order_relaxed);
    WriteLine(path, ": not read: its directory's handle could not be copied: ", reason);
}

void RunFaultIn(const char* dir, const char* name, int err) {
    RunFaultInSaying(dir, name, err, "");
}

void RunFaultInSaying(const char* dir, const char* name, int err, const char* more) {
    char buf[256], reason[600];
    snprintf(reason, sizeof reason, ": %s%s", ErrorText(strerror_r(err, buf, sizeof buf), buf), more);
    runFailed.store(1, std::memory_order_relaxed);
    if (!dir[0] && !name[0]) dir = ".";
    // The reason stays whole, whatever the path's length.
    char line[8192];
    int n = snprintf(line, sizeof line, "%s%s", dir, name);
    size_t room = sizeof line - strlen(reason) - 1;
    if (n > 0 && size_t(n) >= room) line[room] = 0;
    WriteLine(line, reason, "");
}

void RunFaultText(const char* text) {
    runFailed.store(1, std::memory_order_relaxed);
    WriteLine(text, "", "");
}

void RunNotice(const char* text) {
    WriteLine(text, "", "");
}

int RunFailed(void) {
    return runFailed.load(std::memory_order_relaxed);
}

int RunExitCode(int code) {
    // A write may have failed before (a terminal's line buffering) or fail now.
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout))
        RunFault("error writing standard output", errno ? errno : EIO);
    return code == 0 && RunFailed() ? 2 : code;
}

void RunExitNow(int code) {
    code = RunExitCode(code);
    HostQueueRegistryEnd();
    _exit(code);
}

// The positions of a pattern expression, read as the definition reads it:
// "|" separates positions, except where it is the byte after "\" or "^" or
// the end of a range.
static unsigned ExpressionPositions(const char* x) {
    enum { item, takesNext, afterByte } state = item;
    unsigned positions = 1;
    for (; *x; ++x) {
        char c = *x;
        if (state == takesNext) {
            state = afterByte; // the byte taken out; a hyphen may follow
            continue;
        }
        if (state == afterByte) {
            state = item;
            if (c == '-') {
                if (x[1] != '\0') ++x; // the range's end byte
                continue;
            }
        }
        if (c == '\\') {
            if (x[1] != '\0') ++x; // an escaped byte is an item, never a hyphen's start
        } else if (c == '^') {
            state = takesNext;
        } else if (c == '|') {
            ++positions;
        } else if (c != '?') {
            state = afterByte;
        }
    }
    return positions;
}

void RunPatternFault(const char* text, const char* hex, const char* expr) {
    char line[160];
    if (hex != nullptr && strlen(hex) >= 64) {
        snprintf(line, sizeof line, "the hex pattern has %zu digits; a hex pattern holds at most 63",
                 strlen(hex));
    } else if (hex == nullptr && expr != nullptr && ExpressionPositions(expr) > 32) {
        snprintf(line, sizeof line,
                 "the expression has %u positions; an expression holds at most 32",
                 ExpressionPositions(expr));
    } else if (hex == nullptr && expr == nullptr && text != nullptr && strlen(text) >= 32) {
        snprintf(line, sizeof line, "the pattern has %zu bytes; a literal holds at most 31",
                 strlen(text));
    } else {
        snprintf(line, sizeof line, "the pattern cannot be defined");
    }
    RunFaultText(line);
}
