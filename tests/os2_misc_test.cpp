// Clock, beep, Ctrl+C plumbing and threads of the host layer.
#include <gtest/gtest.h>
#include "os2.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

ULONG ClockMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (ULONG)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

TEST(Clock, MonotonicMillisecondsModulo32Bits) {
    ULONG prev = 0;
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &prev, sizeof prev), NO_ERROR);
    for (int i = 0; i < 2000; ++i) {
        ULONG before = ClockMs(), ms = 0, after;
        DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
        after = ClockMs();
        // In 32-bit arithmetic, so a wrap in between is no failure.
        ASSERT_LE(ms - before, after - before);
        ASSERT_LT(ms - prev, 0x80000000u) << "went back";
        prev = ms;
        if (i % 500 == 0) usleep(2000);
    }
    ULONG v;
    EXPECT_EQ(DosQuerySysInfo(1, 1, &v, sizeof v), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT + 1, &v, sizeof v),
              ERROR_INVALID_PARAMETER);
    EXPECT_NE(DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &v, 2), NO_ERROR);
}

TEST(Beep, NeverWritesToStandardOutput) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid(); // no controlling terminal: the bell has nowhere to ring
        dup2(out[1], 1);
        DosBeep(1500, 500);
        _exit(0);
    }
    close(out[1]);
    char buf[16];
    EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
    close(out[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With or without a terminal here, nothing reaches standard output.
    EXPECT_EQ(DosBeep(1500, 10), NO_ERROR);
}

// The size of the calling process's descriptor table.
int TableSize() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int size = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "FDSize: %d", &size) == 1) break;
    fclose(f);
    return size;
}

// Descriptors open in the calling process, counted from its listing.
int OpenCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n - 1; // the listing's own
}

// At start the soft descriptor limit goes up to the hard one, to at most the
// figure asked for, never down; the table then holds that many at once, and
// no descriptor is left behind, also where none of 0-2 is open to copy.
TEST(Descriptors, SoftLimitRaisedAndTableSizedAtStart) {
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max < 8192)
        GTEST_SKIP() << "a hard limit of 8192 at least is needed here";
    struct Case {
        const char* what;
        rlim_t soft, hard;
        ULONG most;
        bool closeStandard; // 0-2 closed first
        rlim_t wantSoft;
        ULONG wantFigure;
    } cases[] = {
        {"the usual 1024 under a high hard limit", 1024, 8192, 4096, false, 4096, 4096},
        {"the same with 0-2 closed", 1024, 8192, 4096, true, 4096, 4096},
        {"a hard limit below the figure", 1024, 2000, 4096, false, 2000, 2000},
        {"a soft limit above the figure stays", 6000, 8192, 4096, false, 6000, 4096},
        {"soft and hard set alike (ulimit -n)", 10, 10, 4096, false, 10, 10},
    };
    for (const Case& c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit set = {c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &set) != 0) _exit(10);
            // Descriptors the test runner left open count against the small limits.
            for (int fd = 3; fd < 8192; ++fd) close(fd);
            if (c.closeStandard) close(0), close(1), close(2);
            int before = OpenCount();
            ULONG figure = HostRaiseDescriptorLimit(c.most);
            struct rlimit after;
            if (getrlimit(RLIMIT_NOFILE, &after) != 0) _exit(11);
            if (after.rlim_max != c.hard) _exit(12);
            if (after.rlim_cur != c.wantSoft) _exit(13);
            if (figure != c.wantFigure) _exit(14);
            if (TableSize() < int(c.wantFigure)) _exit(15);
            if (OpenCount() != before) _exit(16);
            _exit(0);
        }
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // 12: the hard limit moved, 13: the soft limit is not the one wanted,
        // 14: the figure returned, 15: the table is smaller, 16: a descriptor left open.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.what << ": " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

// The break handler of the tests: counts its runs, notes the thread, and
// jumps back to the resume point when one is set, as the program does.
std::atomic<int> breakRuns{0};
pthread_t breakThread;
sigjmp_buf resumePoint;
bool jumpBack;

void CountingBreak(int sig) {
    EXPECT_EQ(sig, SIGINT);
    breakRuns++;
    breakThread = pthread_self();
    if (jumpBack) siglongjmp(resumePoint, 1);
}

TEST(Break, HandlerRunsOnceAtTheSafePoint) {
    jumpBack = false;
    breakRuns = 0;
    ASSERT_EQ(DosSetBreakHandler(CountingBreak), NO_ERROR);
    DosCheckBreak();
    EXPECT_EQ(breakRuns, 0);
    EXPECT_EQ(DosBreakPending(), 0);
    raise(SIGINT);
    EXPECT_NE(DosBreakPending(), 0);
    EXPECT_EQ(breakRuns, 0) << "ran in the signal handler";
    // Other threads' checks are no safe points.
    std::thread other([] { DosCheckBreak(); });
    other.join();
    EXPECT_EQ(breakRuns, 0);
    DosCheckBreak();
    EXPECT_EQ(breakRuns, 1);
    EXPECT_TRUE(pthread_equal(breakThread, pthread_self()));
    DosCheckBreak();
    EXPECT_EQ(breakRuns, 1);
}

TEST(Break, SecondInterruptTakesTheDefaultAction) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DosSetBreakHandler(CountingBreak);
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// A SIGINT ignored before the installation (a background job) stays ignored,
// also through a second installation; SIGQUIT is left as it was.
TEST(Break, InterruptIgnoredAtStartStaysIgnored) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        breakRuns = 0;
        jumpBack = false;
        bool ok = DosSetBreakHandler(CountingBreak) == NO_ERROR;
        raise(SIGINT);
        DosCheckBreak();
        ok = ok && DosSetBreakHandler(CountingBreak) == NO_ERROR;
        raise(SIGINT);
        raise(SIGQUIT);
        DosCheckBreak();
        struct sigaction now;
        sigaction(SIGINT, nullptr, &now);
        ok = ok && now.sa_handler == SIG_IGN && breakRuns == 0 && DosBreakPending() == 0;
        _exit(ok ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Sends SIGINT to the process after a moment, then waits to be told to end.
std::atomic<bool> releaseInterrupter{false};
void Interrupter(ULONG) {
    usleep(20000);
    kill(getpid(), SIGINT); // SIGINT is blocked here: the main thread takes it
    while (!releaseInterrupter.load()) usleep(1000);
}

TEST(Break, MainThreadWaitsAreSafePoints) {
    breakRuns = 0;
    jumpBack = true;
    releaseInterrupter = false;
    ASSERT_EQ(DosSetBreakHandler(CountingBreak), NO_ERROR);
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, Interrupter, 0, CREATE_READY, 8192), NO_ERROR);
    volatile TID waited = tid;
    if (sigsetjmp(resumePoint, 0) == 0) {
        TID t = waited;
        DosWaitThread(&t, DCWW_WAIT);
        ADD_FAILURE() << "the wait ended without the break";
    }
    jumpBack = false;
    EXPECT_EQ(breakRuns, 1);
    EXPECT_TRUE(pthread_equal(breakThread, pthread_self()));
    releaseInterrupter = true;
    // The thread table and its lock are intact after the jump.
    TID t = waited;
    EXPECT_EQ(DosWaitThread(&t, DCWW_WAIT), NO_ERROR);
}

std::atomic<int> threadRuns{0};
std::atomic<size_t> seenStack{0};
std::atomic<bool> sigintBlocked{false};

void Probe(ULONG param) {
    pthread_attr_t a;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    seenStack = size;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigintBlocked = sigismember(&mask, SIGINT) == 1;
    if (param == 1) usleep(10000); // the waiter is most likely asleep by now
    threadRuns++;
}

TEST(Thread, StartAndWait) {
    threadRuns = 0;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, Probe, 1, CREATE_READY, 8192), NO_ERROR);
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    EXPECT_EQ(threadRuns, 1) << "the wait returned before the thread ended";
    EXPECT_GE(seenStack.load(), (size_t)THREAD_STACK_MIN);
    EXPECT_TRUE(sigintBlocked.load());
    // Waited for already, never started, or out of range.
    EXPECT_EQ(DosWaitThread(&tid, DCWW_WAIT), ERROR_INVALID_THREADID);
    TID bad = 0;
    EXPECT_EQ(DosWaitThread(&bad, DCWW_WAIT), ERROR_INVALID_THREADID);
    bad = 100000;
    EXPECT_EQ(DosWaitThread(&bad, DCWW_WAIT), ERROR_INVALID_THREADID);
    // Ids are given back and reused.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(DosCreateThread(&tid, Probe, 0, CREATE_READY, 0), NO_ERROR);
        ASSERT_EQ(DosWaitThread(&tid, DCWW_WAIT), NO_ERROR);
    }
    EXPECT_EQ(threadRuns, 201);
}

} // namespace
