// Clock, processors, beep, Ctrl+C plumbing and threads of the host layer.
#include <gtest/gtest.h>
#include "os2.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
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

int AffinityCount() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

ULONG UsableCpus() {
    ULONG n = 0;
    EXPECT_EQ(DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_NUMPROCESSORS, &n, sizeof n), NO_ERROR);
    return n;
}

// TARVEX_CPU_MAX points the layer at a cpu.max of the test's own: the quota
// in whole CPUs rounded down, at least one, never more than the affinity
// mask; a file that says no limit, or nothing readable, leaves the mask.
TEST(Processors, QuotaOfCpuMaxWithinTheAffinityMask) {
    const ULONG mask = ULONG(AffinityCount());
    ASSERT_GE(mask, 1u);
    const std::string file = ::testing::TempDir() + "cpu.max." + std::to_string(getpid());
    struct Case {
        const char* text;
        ULONG want; // 0: the mask
    } cases[] = {
        {"max 100000\n", 0},
        {"100000 100000\n", 1},
        {"150000 100000\n", 1},  // one and a half: one
        {"50000 100000\n", 1},   // half a CPU: still one
        {"0 100000\n", 1},
        {"200000 100000\n", 2},
        {"399999 100000\n", 3},
        {"1000000000 1000\n", 0}, // far more than the mask
        {"100000\n", 0},          // no period
        {"100000 0\n", 0},
        {"-100000 100000\n", 0},
        {"lots 100000\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        std::ofstream(file) << c.text;
        setenv("TARVEX_CPU_MAX", file.c_str(), 1);
        ULONG want = c.want == 0 || c.want > mask ? mask : c.want;
        EXPECT_EQ(UsableCpus(), want) << "cpu.max: '" << c.text << "'";
    }
    unlink(file.c_str());
    EXPECT_EQ(UsableCpus(), mask) << "a cpu.max that is gone";
    unsetenv("TARVEX_CPU_MAX");
    EXPECT_GE(UsableCpus(), 1u);
    EXPECT_LE(UsableCpus(), mask);
    ULONG v;
    EXPECT_EQ(DosQuerySysInfo(QSV_MS_COUNT, QSV_NUMPROCESSORS, &v, sizeof v), ERROR_INVALID_PARAMETER);
}

// The cgroup2 mount point, or "" where none is mounted.
std::string Cgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        size_t dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (root == "/") return point;
    }
    return "";
}

bool WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// A real cgroup: a quota of two CPUs on a cgroup, none on the one below it
// that a child joins; the child is granted the two of the cgroup above
// (within its mask). Needs root and the cpu controller in cgroup v2.
TEST(Processors, QuotaOfTheCgroupsAboveTheProcess) {
    unsetenv("TARVEX_CPU_MAX");
    if (geteuid() != 0) GTEST_SKIP() << "making a cgroup needs root";
    const std::string mount = Cgroup2Mount();
    if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy is mounted";
    {
        std::ifstream controllers(mount + "/cgroup.controllers");
        std::string list;
        std::getline(controllers, list);
        if ((" " + list + " ").find(" cpu ") == std::string::npos)
            GTEST_SKIP() << "the cpu controller is not in the cgroup2 hierarchy at " << mount
                         << " (its controllers: '" << list << "'; a cgroup v1 hierarchy may hold it)";
    }
    const std::string outer = mount + "/tarvex-test-" + std::to_string(getpid()), inner = outer + "/inner";
    if (mkdir(outer.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make " << outer << ": " << strerror(errno);
    auto cleanUp = [&] {
        for (int i = 0; i < 100 && (rmdir(inner.c_str()) == 0 || errno != ENOENT); ++i) usleep(10000);
        for (int i = 0; i < 100 && rmdir(outer.c_str()) != 0 && errno == EBUSY; ++i) usleep(10000);
    };
    if (access((outer + "/cpu.max").c_str(), F_OK) != 0) {
        cleanUp();
        GTEST_SKIP() << "the cpu controller is not enabled for the cgroups below " << mount
                     << " (cgroup.subtree_control)";
    }
    bool made = WriteFile(outer + "/cpu.max", "200000 100000") &&
                WriteFile(outer + "/cgroup.subtree_control", "+cpu") && mkdir(inner.c_str(), 0755) == 0 &&
                WriteFile(inner + "/cpu.max", "max 100000");
    if (!made) {
        int err = errno;
        cleanUp();
        GTEST_SKIP() << "cannot set up the quota in " << outer << ": " << strerror(err);
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        ULONG n = 0;
        if (!WriteFile(inner + "/cgroup.procs", std::to_string(getpid())) ||
            DosQuerySysInfo(QSV_NUMPROCESSORS, QSV_NUMPROCESSORS, &n, sizeof n) != NO_ERROR)
            n = 0;
        if (write(out[1], &n, sizeof n) != ssize_t(sizeof n)) _exit(1);
        _exit(0);
    }
    close(out[1]);
    ULONG got = 0;
    ssize_t k = read(out[0], &got, sizeof got);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    cleanUp();
    ASSERT_EQ(k, ssize_t(sizeof got));
    ASSERT_NE(got, 0u) << "the child could not join " << inner;
    const ULONG mask = ULONG(AffinityCount());
    EXPECT_EQ(got, mask < 2 ? mask : 2u);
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
