// tarvex: the main module, run control. main parses the command line
// (cmdline.cpp), takes a queue set (the names that tell concurrent runs
// apart), defines the pattern, hands every file mask to the walk and starts
// the search workers, which walk, search and print (c/README.md); it waits
// for them, prints the last of the output and the totals line.
// BreakHandler serves one Ctrl+C, on the main thread at its wait.
#include "tarvex.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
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

static ULONG QueryMsCount() {
    ULONG ms = 0;
    DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
    return ms;
}

// Ctrl+C, once per run, on the main thread at its wait for the workers
// (never inside a signal handler): every thread drops its work, and the run
// goes on with the shutdown, which prints the totals of what was searched.
static void BreakHandler(int) {
    // The workers stop first: the message below may wait for standard
    // output, which a printer with plenty to print would hold for the rest
    // of the search. The printer looks at the break with standard output
    // locked before each piece (ordered.cpp): set before the lock is asked
    // for (a printer that kept it would otherwise print on), it lets the
    // piece being written end before the message, and none begin after it.
    breakSeen.store(1, std::memory_order_relaxed);
    flockfile(stdout);
    fprintf(MessageStream(), "\n\ninterrupted by break signal\n\n");
    fflush(MessageStream());
    funlockfile(stdout);
    DosBeep(1500, 500);
    OrderedDropWaiting();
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

// -jN, else one worker per CPU that the process may use, up to the cap: the
// workers walk too. Under a CPU quota (a container's) more workers than the
// quota's CPUs would only be throttled.
static int WorkerCount() {
    if (Settings.workers > 0) return Settings.workers;
    ULONG n = 1;
    DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_NUMPROCESSORS, &n, sizeof n);
    if (n < 1) n = 1;
    return n > ULONG(DEFAULT_WORKERS_CAP) ? DEFAULT_WORKERS_CAP : int(n);
}

// Descriptors a run can use, however high the hard limit: the walk's open
// levels (256) and listings made ahead (1024), the directories that found
// files waiting for a worker hold (the walk's limit on handles counts them),
// each worker's file and split file (2 x 256 workers), and the pidfds and
// copies that tables of their own take, fit with room to spare. The table
// sized for it takes 32 KiB.
static const ULONG DESCRIPTORS_USED = 4096;

// Before the first thread: the soft descriptor limit goes up to what the run
// can use, where the hard limit allows, and the descriptor table is sized for
// it while no other thread shares it. The plan below is made from that limit.
static void RaiseDescriptorLimit() {
    HostRaiseDescriptorLimit(DESCRIPTORS_USED);
}

// The descriptors free at the start are shared out: one for each worker's
// file and one for each file split over several workers that may stay open
// at once, the rest for the walk's directories (kept open, listed ahead and
// held by found files not yet searched), whose handles are limited to that
// share. With few of them the run has fewer workers and lists nothing ahead;
// it still searches everything. Returns the number of workers; *many says
// that descriptors are plenty, so that workers may have tables of their own
// (each starts as a copy of the shared one, under the same limit).
static int PlanDescriptors(int workers, bool* many) {
    struct rlimit rl;
    *many = false;
    // Beyond this the default shares fit many times over: the directories
    // get what is left after a generous allowance for the process's own.
    const rlim_t plenty = 4096;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return workers;
    if (rl.rlim_cur >= plenty) {
        *many = true;
        // The directories stay within the table sized at start, also under
        // a higher soft limit; a -j far beyond the workers that start leaves
        // them half of it.
        rlim_t usable = rl.rlim_cur < DESCRIPTORS_USED ? rl.rlim_cur : DESCRIPTORS_USED;
        rlim_t others = 64 + 2 * rlim_t(workers);
        HostDirSetLimit(int(usable > 2 * others ? usable - others : usable / 2));
        // Each listing made ahead of the walk holds its directory open: with
        // descriptors plenty, four times the walk's open levels, so that the
        // helpers stay far ahead of it (the walk waits for none of them).
        size_t open = vFindFileOpenBudget();
        vFindFileSetBudget(open, 4 * open);
        return workers;
    }
    long limit = long(rl.rlim_cur), used = 0;
    for (long fd = 0; fd < limit; ++fd) used += fcntl(int(fd), F_GETFD) != -1;
    long freeNow = limit - used;
    // Three more than its own let the run search everything.
    ShortageSetDescriptorFloor(used + 3);
    if (freeNow < 2) freeNow = 2; // the start directory and one file, or a message
    long w = freeNow / 4 < workers ? (freeNow / 4 > 1 ? freeNow / 4 : 1) : workers;
    long splits = freeNow / 16 < w ? freeNow / 16 : w;
    long dirs = freeNow - w - splits;
    if (dirs < 1) dirs = 1;
    long open = dirs / 2 > 256 ? 256 : (dirs / 2 > 1 ? dirs / 2 : 1);
    long ahead = open / 2 < 64 ? open / 2 : 64;
    if (ahead > dirs - 1 - open) ahead = dirs - 1 - open > 0 ? dirs - 1 - open : 0;
    HostDirSetLimit(int(dirs));
    vFindFileSetBudget(size_t(open), size_t(ahead));
    OrderedSetSplitLimit(int(splits));
    return int(w);
}

// Under a limit of address space (ulimit -v) each worker costs its stack,
// its read buffer and the output it may hold, and every further malloc arena
// a large reservation: one arena for all threads, and as many workers as
// leave room for the output held in all (4 MiB: its budget of 2.5 MiB and
// what the files in flight add past it) and the walk. Returns the number of
// workers.
static int PlanMemory(int workers) {
    // More workers than have read buffers of their own share as many malloc
    // arenas (each keeps the most that its threads once held), as they
    // share the buffers.
    if (workers > OWN_BUFFERS) mallopt(M_ARENA_MAX, OWN_BUFFERS);
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return workers;
    mallopt(M_ARENA_MAX, 1);
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1) pages = 0;
        fclose(f);
    }
    // Up to OWN_BUFFERS workers each has a read buffer and formats output;
    // more share that many buffers, no larger, and only a worker with one
    // formats output: each further one costs its thread.
    const uint64_t perThread = THREAD_STACK_MIN + 64 * 1024;
    const uint64_t perWorker = perThread + READ_SIZE + 256 * 1024;
    const uint64_t shared = (4u << 20) + (2u << 20) + THREAD_STACK_MIN;
    uint64_t mapped = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t room = rl.rlim_cur > mapped + shared ? rl.rlim_cur - mapped - shared : 0;
    uint64_t fit = room / perWorker;
    if (fit > uint64_t(OWN_BUFFERS)) fit = OWN_BUFFERS + (room - OWN_BUFFERS * perWorker) / perThread;
    if (fit < 1) fit = 1;
    return uint64_t(workers) > fit ? int(fit) : workers;
}

// A wait for a stream's bytes ends with the run (Ctrl+C, the first match of
// -1, a failed write).
static int StreamsStop(void) {
    return StopSearching();
}

static void WalkFault(const char* dirPath, const char* name, int err) {
    // A shortage that lasts is said once, the walk's own included.
    if (ShortageLastSaid()) return;
    RunFaultIn(dirPath, name, err);
}

// The masks as the user typed them, for the notice of a mask that found
// nothing (the walk rewrites each one in place): one block, read by the
// workers' walk steps until the workers end.
static char** typedMasks;

// A mask whose walk found no file and said nothing: most likely a typing
// error, said where it cannot mix with the reports.
static void MaskDone(size_t mask, unsigned long files, int faults) {
    if (files == 0 && faults == 0) fprintf(stderr, "tarvex: no file matches '%s'\n", typedMasks[mask]);
}

// Sets typedMasks; false when memory is short.
static bool CopyMasks(void) {
    size_t text = 0;
    for (size_t m = 0; m < fileMaskCount; ++m) text += strlen(fileMasks[m]) + 1;
    char** copy = static_cast<char**>(malloc(fileMaskCount * sizeof(char*) + text));
    if (!copy) return false;
    char* at = reinterpret_cast<char*>(copy + fileMaskCount);
    for (size_t m = 0; m < fileMaskCount; ++m) {
        size_t n = strlen(fileMasks[m]) + 1;
        copy[m] = static_cast<char*>(memcpy(at, fileMasks[m], n));
        at += n;
    }
    typedMasks = copy;
    return true;
}

int main(int argc, char** argv) {
    HostHoldStandardDescriptors();
    ULONG startTime = QueryMsCount();
    RaiseDescriptorLimit();
    // Output goes out in large blocks unless a person watches it.
    static char stdoutBuffer[1 << 16];
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    // Nothing from here to the walk throws: a shortage of memory or threads
    // is said on standard error and ends the run with 2.
    int exitCode = ParseCommandLine(argc, argv);
    if (exitCode >= 0) return RunExitCode(exitCode);
    if (!CopyMasks()) {
        RunFault("cannot read the command line", ENOMEM);
        return RunExitCode(2);
    }
    fprintf(MessageStream(), "\n");
    termShow = TermShowWanted();
    if (termShow) termHow = TermShowQuery();

    if (!TakeQueueSet()) {
        fprintf(MessageStream(), "Error Creating DosQueues...\n");
        return RunExitCode(2);
    }

    // The pattern is complete before any worker can scan: the tables and the
    // skip plans are only read from here on.
    FindInit();
    int defined = DefinePattern();
    if (defined) FindPrepare();
    // Local time is read once here, not later on a worker short of descriptors.
    tzset();
    bool manyDescriptors;
    int workers = PlanDescriptors(PlanMemory(WorkerCount()), &manyDescriptors);
    if (!defined) {
        fprintf(MessageStream(), "Error in Init\n");
        RunPatternFault(patternText, hexString, patternExpr);
        RunExitNow(1);
    }
    // Every mask goes to the walk, which the workers make in steps.
    if (!OrderedStart()) {
        RunFault("cannot start a thread", ENOMEM);
        fprintf(MessageStream(), "Error Creating Threads...\n");
        RunExitNow(2);
    }
    vFindFileOnFault(WalkFault);
    vFindFileFaultsInHostForm(Settings.lineNumbers != 0); // as -n prints paths
    vFindFileOnMaskDone(MaskDone);
    // A stream that a typed path names is searched (the listing lists files).
    if (!Settings.fileFindOnly) vFindFileOnStream(QueueFoundStream);
    StreamStopWhen(StreamsStop);
    for (size_t m = 0; m < fileMaskCount; ++m)
        vFindFileQueue(fileMasks[m], nullptr, nullptr, Settings.recurse, QueueFoundFile);
    DosSetBreakHandler(BreakHandler);
    // Fewer workers than planned search the same (a process limit, little
    // address space); without a single worker there is no run.
    if (StartWorkers(workers, manyDescriptors) == 0) {
        RunFault("cannot start a thread", errno);
        fprintf(MessageStream(), "Error Creating Threads...\n");
        RunExitNow(2);
    }

    // The workers end once the walk is over and every found file is done;
    // the last of the output is printed before the totals.
    WaitWorkers();
    OrderedEnd();
    free(typedMasks);
    GiveQueueSetBack();

    ULONG elapsed = QueryMsCount() - startTime;
    if (!outputError.load()) {
        fprintf(MessageStream(), "Total %" PRIu64 " files (%" PRIu64 " bytes) processed in %lu ms\n",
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
