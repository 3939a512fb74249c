// dosmisc: the system's figures (the millisecond clock; the processors the
// process may use come from doscpus.cpp), the beep and the one-shot Ctrl+C plumbing.
//
// Ctrl+C: the SIGINT handler only records the signal (SA_RESETHAND puts the
// default action back at once, so a second Ctrl+C ends the process). The
// program's handler runs later on the main thread, at a safe point: in
// DosCheckBreak or in a wait of this layer, never with a lock of the layer
// held, so it may longjmp back into main. A SIGINT that is ignored is left
// ignored; SIGQUIT is never touched, so an ignored one stays ignored too.
#include "os2.h"
#include "hostbreak.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <semaphore.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// Set by the SIGINT handler (any thread that takes the signal); read by every
// safe point and by DosBreakPending.
static std::atomic<int> breakRecorded{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Main thread only: the program's handler, and whether it has run.
static PFNBREAK breakHandler;
static int breakDone;

// The thread that installed the handler.
static thread_local bool isMainThread;

bool HostOnMainThread(void) {
    return isMainThread;
}

// Posted by the SIGINT handler and by the end of a thread: the main thread's
// waits sleep on it, not in slices.
static sem_t mainWake;
static pthread_once_t mainWakeOnce = PTHREAD_ONCE_INIT;

static void InitMainWake(void) {
    sem_init(&mainWake, 0, 0);
}

void HostWakeMain(void) {
    pthread_once(&mainWakeOnce, InitMainWake);
    sem_post(&mainWake);
}

void HostMainSleep(void) {
    pthread_once(&mainWakeOnce, InitMainWake);
    while (sem_wait(&mainWake) != 0 && errno == EINTR) {
    }
}

static void RecordBreak(int) {
    breakRecorded.store(1, std::memory_order_relaxed);
    // Set up before the handler is installed; nothing else here is needed.
    sem_post(&mainWake);
}

APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf) {
    if (iStart != iLast || (iStart != QSV_MS_COUNT && iStart != QSV_NUMPROCESSORS) || pBuf == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (cbBuf < sizeof(ULONG)) return ERROR_BUFFER_OVERFLOW;
    if (iStart == QSV_NUMPROCESSORS) {
        *(PULONG)pBuf = HostUsableCpus();
        return NO_ERROR;
    }
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Unsigned arithmetic wraps modulo 2^32, as the OS/2 counter does.
    ULONG ms = (ULONG)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
    *(PULONG)pBuf = ms;
    return NO_ERROR;
}

APIRET DosBeep(ULONG, ULONG) {
    // The controlling terminal only: standard output may be a file or a pipe
    // whose content must not change. Without a terminal the open fails.
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return NO_ERROR;
    ssize_t rc = write(fd, "\a", 1);
    (void)rc; // a bell that cannot ring is no error of the caller's
    close(fd);
    return NO_ERROR;
}

APIRET DosSetBreakHandler(PFNBREAK pfn) {
    if (pfn == nullptr) return ERROR_INVALID_PARAMETER;
    isMainThread = true;
    breakHandler = pfn;
    // A new installation arms the handling again.
    breakDone = 0;
    breakRecorded.store(0, std::memory_order_relaxed);
    // A SIGINT ignored at start (a background job of a shell) stays ignored:
    // the Ctrl+C typed for the foreground job is not meant for this one.
    struct sigaction old = {};
    if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return NO_ERROR;
    struct sigaction sa = {};
    pthread_once(&mainWakeOnce, InitMainWake);
    sa.sa_handler = RecordBreak;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: the main thread's library calls are not cut short by the
    // signal; the layer's waits are woken by it (HostWakeMain).
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0) return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

void DosCheckBreak(void) {
    if (breakRecorded.load(std::memory_order_relaxed) == 0) return;
    if (!isMainThread || breakDone) return;
    breakDone = 1;
    breakHandler(SIGINT);
}

int DosBreakPending(void) {
    return breakRecorded.load(std::memory_order_relaxed);
}
