// Queue sets of whole runs: the test process holds queue names of its own
// (the flock on the name's file in a private registry) and a run must take
// the lowest set whose data queue is free, and fail when any other queue of
// that set is taken; a registry that is a symbolic link is refused.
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

const std::string failed = "\nError Creating DosQueues...\n";

TEST(QueueSet, LowestFreeDataQueueDecidesTheSet) {
    const std::string worked = "\n-------- a\nfoo\n" + Totals(1, 4);
    struct {
        const char* name;
        std::vector<std::string> held;
        std::string out;
    } cases[] = {
        {"all free", {}, worked},
        {"data.001 taken: set 002 works", {"data.001"}, worked},
        {"data.001 free, file.001 taken", {"file.001"}, failed},
        {"data.001 free, ff32.001 taken", {"ff32.001"}, failed},
        {"data.001 free, vio.001 taken", {"vio.001"}, failed},
        {"data.001 taken, file.002 taken: set 002 was chosen", {"data.001", "file.002"}, failed},
        {"data.001 and data.002 taken, vio.003 taken", {"data.001", "data.002", "vio.003"}, failed},
        {"data.001 taken, names of set 003 do not matter",
         {"data.001", "vio.003", "ff32.003"},
         worked},
        {"set 001 taken but for its data queue", {"file.001", "ff32.001", "vio.001"}, failed},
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
        EXPECT_EQ(MaskMs(r.out), c.out);
        EXPECT_EQ(ExitCode(r.status), 0); // also when the queues cannot be made
        for (int fd : fds) close(fd);
    }
}

TEST(QueueSet, RegistryThatIsASymlinkIsRefused) {
    TempTree runtime, work;
    work.File("a", "foo\n");
    runtime.Dir("elsewhere");
    runtime.Link(runtime.Path("elsewhere"), "os2queues");
    RunResult r = RunTarvex({"foo", "a"}, work.root, {{"XDG_RUNTIME_DIR", runtime.root}});
    EXPECT_EQ(MaskMs(r.out), failed);
    EXPECT_EQ(ExitCode(r.status), 0);
    EXPECT_EQ(Listing(runtime.Path("elsewhere")).size(), 2u); // nothing made there
}

} // namespace
