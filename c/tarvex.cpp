// tarvex: the main module, run control. main parses the command line
// (cmdline.cpp), takes a queue set (the names that tell concurrent runs
// apart), starts the output thread and the search workers, defines the
// pattern, walks every file mask on the main thread, shuts down in order and
// prints the totals line. BreakHandler serves one Ctrl+C, on the main thread
// at a safe point.
#include "tarvex.h"

#include <cerrno>
#include <cinttypes>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "os2.h"
#include "queueset.h"
#include "run.h"
#include "runerror.h"
#include "termshow.h"
#include "tools32.h"
#include "txtfind.h"

#ifndef TARVEX_NO_MAIN

// More workers than this gain nothing measurable on a tree or a big file:
// the walk and the page cache set the pace.
static const int DEFAULT_WORKERS_CAP = 16;

static HQUEUE hqData, hqFile, hqFf32, hqVio;

// Main thread only.
static int walkFinished; // 0 until the shutdown begins
static jmp_buf resumePoint;

static ULONG QueryMsCount() {
    ULONG ms = 0;
    DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
    return ms;
}

// Ctrl+C, once per run, on the main thread at a safe point (never inside a
// signal handler): every thread drops its work, and the run goes on with the
// shutdown, which prints the totals of what was searched.
static void BreakHandler(int) {
    // The workers and the output stop first: the message below may wait for
    // standard output, which an output thread with plenty to print would
    // hold for the rest of the search.
    breakSeen.store(1, std::memory_order_relaxed);
    printf("\n\ninterrupted by break signal\n\n");
    fflush(stdout);
    DosBeep(1500, 500);
    OrderedDropWaiting();
    if (!walkFinished) longjmp(resumePoint, 1);
}

// The queue set names this run among concurrent ones: the lowest set in
// which all four names are free.
static int CreateQueues() {
    static const char* const kinds[] = {"data", "file", "ff32", "vio"};
    HQUEUE* const handles[] = {&hqData, &hqFile, &hqFf32, &hqVio};
    return CreateQueueSet(kinds, handles, 4);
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

static int DefinePattern() {
    if (hexString) return FindDefineHexPattern(hexString);
    if (patternExpr) return FindPatternExpr(patternExpr);
    if (Settings.ignoreCase) {
        // Each definition adds to the tables, so both cases end up accepted;
        // the second result decides.
        UpperAscii(patternText);
        FindDefinePattern(patternText);
        LowerAscii(patternText);
        return FindDefinePattern(patternText);
    }
    return FindDefinePattern(patternText);
}

// -jN, else one worker per CPU that the process may run on, up to the cap.
static int WorkerCount() {
    if (Settings.workers > 0) return Settings.workers;
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (n < 1) n = 1;
    return n > DEFAULT_WORKERS_CAP ? DEFAULT_WORKERS_CAP : n;
}

// Files the walk of the current mask has found, to name a mask that found none.
static unsigned long filesFound;

static LONG CountFoundFile(const char* dirPath, const char* fileName, HOSTDIR* dir) {
    ++filesFound;
    return QueueFoundFile(dirPath, fileName, dir);
}

int main(int argc, char** argv) {
    ULONG startTime = QueryMsCount();
    // Output goes out in large blocks unless a person watches it.
    static char stdoutBuffer[1 << 16];
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    int exitCode = ParseCommandLine(argc, argv);
    if (exitCode >= 0) return RunExitCode(exitCode);
    printf("\n");
    termShow = TermShowWanted();
    if (termShow) termHow = TermShowQuery();

    if (!CreateQueues()) {
        printf("Error Creating DosQueues...\n");
        return RunExitCode(2);
    }

    // The pattern is complete before any worker can scan: the tables and the
    // skip plans are only read from here on.
    FindInit(nullptr);
    int defined = DefinePattern();
    if (defined) FindPrepare();
    int workers = WorkerCount();
    if (!OrderedStart(workers) || !StartWorkers(workers)) {
        // A missing worker would leave the shutdown waiting for ever.
        RunFault("cannot start a thread", errno);
        printf("Error Creating Threads...\n");
        RunExitNow(1);
    }
    if (!defined) {
        printf("Error in Init\n");
        RunPatternFault(patternText, hexString, patternExpr);
        // The workers wait for files and end with the process.
        RunExitNow(1);
    }

    // The masks as the user typed them: the walk rewrites each one in place.
    std::vector<std::string> typedMasks(fileMasks.begin(), fileMasks.end());
    DosSetBreakHandler(BreakHandler);
    if (setjmp(resumePoint) == 0) {
        for (size_t m = 0; m < fileMasks.size(); ++m) {
            filesFound = 0;
            vFindFile(fileMasks[m], nullptr, nullptr, Settings.recurse, CountFoundFile);
            // Most likely a typing error: say so where it cannot mix with the reports.
            if (filesFound == 0)
                fprintf(stderr, "tarvex: no file matches '%s'\n", typedMasks[m].c_str());
        }
    }

    // The workers end once every found file is taken; the output thread once
    // it has printed every file's output, so all of it precedes the totals.
    walkFinished = 1;
    OrderedWalkDone();
    WaitWorkers();
    OrderedEnd();
    DosCloseQueue(hqFf32);
    DosCloseQueue(hqFile);
    DosCloseQueue(hqData);
    DosCloseQueue(hqVio);

    ULONG elapsed = QueryMsCount() - startTime;
    if (!outputError.load()) {
        printf("Total %" PRIu64 " files (%" PRIu64 " bytes) processed in %lu ms\n",
               filesCount.load(), totalBytes.load(), static_cast<unsigned long>(elapsed));
        if (fflush(stdout) != 0) NoteOutputError();
    }
    if (int err = outputError.load()) {
        // Standard output is unusable: say so where it can still be seen.
        RunFault("error writing standard output", err);
        return 2;
    }
    return RunFailed() ? 2 : 0;
}

#endif
