// Queue sets of whole runs: the test process holds queue names of its own
// (the flock on the name's file in a private registry) and a run must take
// the lowest set in which every name is free, giving back whole any set it
// could take only in part. Refused registries: failures_test.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {

// Takes the queue name tarvex/<name> below registry, as a running tarvex
// would: the file's exclusive flock. Returns the fd that holds it.
int HoldName(const std::string& registry, const std::string& name) {
    mkdir(registry.c_str(), 0700);
    mkdir((registry + "/tarvex").c_str(), 0700);
    int fd = open((registry + "/tarvex/" + name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The set a run took: every name of it was made, and no name of the set
// after it (sets are tried in order, and the first one taken ends the search).
int SetTaken(const std::string& registry) {
    for (int set = 1; set <= 990; ++set) {
        char name[64];
        int made = 0;
        for (const char* kind : {"data", "file", "ff32", "vio"}) {
            snprintf(name, sizeof name, "%s/tarvex/%s.%03d", registry.c_str(), kind, set);
            made += access(name, F_OK) == 0;
        }
        snprintf(name, sizeof name, "%s/tarvex/data.%03d", registry.c_str(), set + 1);
        if (made == 4 && access(name, F_OK) != 0) return set;
    }
    return 0;
}

TEST(QueueSet, LowestSetWithEveryNameFreeIsTaken) {
    const std::string worked = "\n-------- a\nfoo\n" + Totals(1, 4);
    struct {
        const char* name;
        std::vector<std::string> held;
        int set;
    } cases[] = {
        {"all free", {}, 1},
        {"data.001 taken: set 002", {"data.001"}, 2},
        {"data.001 free, file.001 taken: set 001 given back, set 002", {"file.001"}, 2},
        {"data.001 free, ff32.001 taken", {"ff32.001"}, 2},
        {"data.001 free, vio.001 taken", {"vio.001"}, 2},
        {"data.001 taken, file.002 taken", {"data.001", "file.002"}, 3},
        {"data.001 and data.002 taken, vio.003 taken", {"data.001", "data.002", "vio.003"}, 4},
        {"data.001 taken, names of set 003 do not matter", {"data.001", "vio.003", "ff32.003"}, 2},
        {"set 001 taken but for its data queue", {"file.001", "ff32.001", "vio.001"}, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree runtime, work;
        work.File("a", "foo\n");
        std::vector<int> fds;
        for (const std::string& n : c.held) {
            int fd = HoldName(runtime.Path("os2queues"), n);
            ASSERT_GE(fd, 0) << n;
            fds.push_back(fd);
        }
        RunResult r = RunTarvex({"foo", "a"}, work.root, {{"XDG_RUNTIME_DIR", runtime.root}});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(MaskMs(r.out), worked);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ExitCode(r.status), 0);
        EXPECT_EQ(SetTaken(runtime.Path("os2queues")), c.set);
        for (int fd : fds) close(fd);
    }
}

// Names given back: a set that could not be had whole leaves none of its
// names held, so a second run can take them at once.
TEST(QueueSet, SetGivenBackHoldsNothing) {
    TempTree runtime, work;
    work.File("a", "foo\n");
    int fd = HoldName(runtime.Path("os2queues"), "vio.001");
    ASSERT_GE(fd, 0);
    Child first;
    // A run held up by standard output that nobody reads, while the second runs.
    std::string big;
    for (int i = 0; i < 30000; ++i) big += "foo foo foo foo foo foo foo\n";
    work.File("big", big);
    ASSERT_TRUE(first.Start({"foo", "big"}, work.root, {{"XDG_RUNTIME_DIR", runtime.root}}));
    double guard = MonotonicSeconds() + 60;
    while (first.Unread() == 0 && MonotonicSeconds() < guard) usleep(5000);
    ASSERT_GT(first.Unread(), 0);
    for (const char* name : {"data.001", "file.001", "ff32.001"}) {
        int probe = HoldName(runtime.Path("os2queues"), name);
        EXPECT_GE(probe, 0) << name << " still held by the run";
        if (probe >= 0) close(probe);
    }
    int second = HoldName(runtime.Path("os2queues"), "data.002");
    EXPECT_LT(second, 0) << "the run holds set 002";
    if (second >= 0) close(second);
    first.Finish();
    EXPECT_EQ(ExitCode(first.status), 0);
    close(fd);
}

} // namespace
