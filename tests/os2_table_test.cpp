// Descriptor tables of their own (host layer): a thread that moved opens
// files relative to the shared table's directory handles through copies,
// reads shared streams, and gives up shared descriptors without touching
// whatever has the same number in its own table; they are closed on a thread
// of the shared table. Runs on the test's main thread (the shared table) and
// on threads it starts.
#include "os2.h"
#include "temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Descriptors open in a table: the process's (the shared one) or the calling
// thread's.
int OpenDescriptors(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the listing's own
}

std::string ReadAll(STREAM* s) {
    std::string out;
    char buf[256];
    size_t n;
    while ((n = StreamRead(buf, 1, sizeof buf, s)) > 0) out.append(buf, n);
    return out;
}

HOSTDIR* OpenDir(const TempTree& t, const std::string& rel) {
    HOSTDIR* d = nullptr;
    EXPECT_EQ(HostDirOpenPath(("C:" + t.Path(rel)).c_str(), &d), (APIRET)NO_ERROR) << rel;
    return d;
}

// Numbered steps two threads take in turn.
struct Steps {
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    void WaitFor(int n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return step >= n; });
    }
    void Next() {
        std::lock_guard<std::mutex> l(m);
        ++step;
        cv.notify_all();
    }
};

class OwnTables : public testing::Test {
protected:
    void SetUp() override {
        if (!HostOwnTablesPossible()) GTEST_SKIP() << "the host gives no tables of their own";
    }
};

TEST_F(OwnTables, TheFirstThreadStaysWithTheSharedTable) {
    EXPECT_FALSE(HostOwnTableEnter());
    EXPECT_FALSE(HostOwnTableHeld());
}

// More directories than a thread keeps copies of, each visited twice: every
// open finds its own directory's file, the moved thread's table holds only a
// few descriptors, and the shared table is as it was once the thread is done.
TEST_F(OwnTables, FilesOpenRelativeToCopiesOfTheSharedHandles) {
    TempTree t;
    const int dirs = 20;
    std::vector<HOSTDIR*> handles;
    for (int i = 0; i < dirs; ++i) {
        std::string d = "d" + std::to_string(i);
        t.Dir(d);
        t.File(d + "/f", "content of " + d + "\n");
    }
    for (int i = 0; i < dirs; ++i) handles.push_back(OpenDir(t, "d" + std::to_string(i)));
    const int sharedBefore = OpenDescriptors("/proc/self/fd");
    int ownHeld = 0;
    std::thread worker([&] {
        ASSERT_TRUE(HostOwnTableEnter());
        EXPECT_TRUE(HostOwnTableHeld());
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < dirs; ++i) {
                STREAM* s = StreamOpenAt(handles[size_t(i)], "f", "rb");
                ASSERT_NE(s, nullptr) << i << ": " << strerror(errno);
                EXPECT_EQ(ReadAll(s), "content of d" + std::to_string(i) + "\n");
                StreamClose(s);
            }
        ownHeld = OpenDescriptors("/proc/thread-self/fd");
        HostOwnTableLeave();
    });
    worker.join();
    // The standard handles, the process's pidfd and the copies kept.
    EXPECT_LE(ownHeld, 3 + 1 + 8);
    // Only the pidfd of the moved thread stays (for the process's life).
    EXPECT_EQ(OpenDescriptors("/proc/self/fd"), sharedBefore + 1);
    for (HOSTDIR* d : handles) HostDirRelease(d);
}

// The last reference of a handle dropped on a moved thread: the descriptor
// with the handle's number in that thread's table stays open, and the
// handle's own stays open in the shared table until a thread there closes
// the released handles.
TEST_F(OwnTables, ReleasedHandlesAreClosedInTheSharedTable) {
    TempTree t;
    t.Dir("d");
    t.File("d/f", "x");
    HOSTDIR* d = OpenDir(t, "d");
    const int fd = HostDirFd(d), opened = HostDirsOpen();
    std::thread worker([&] {
        ASSERT_TRUE(HostOwnTableEnter());
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(dup2(p[0], fd), fd); // the same number, another object
        HostDirRelease(d);
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the thread's own descriptor was closed";
        close(p[0]);
        close(p[1]);
        if (fd != p[0] && fd != p[1]) close(fd);
        HostOwnTableLeave();
    });
    worker.join();
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(HostDirsOpen(), opened);
    HostDirCloseReleased();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(HostDirsOpen(), opened - 1);
}

// A stream of the shared table (a split file's) read raw on a moved thread
// and closed there, as the last part does.
TEST_F(OwnTables, SharedStreamsReadAndCloseOnAMovedThread) {
    TempTree t;
    t.Dir("d");
    std::string content;
    for (int i = 0; i < 5000; ++i) content += char('a' + i % 26);
    t.File("d/f", content);
    HOSTDIR* d = OpenDir(t, "d");
    STREAM* s = StreamOpenAt(d, "f", "rb");
    ASSERT_NE(s, nullptr);
    const int sharedOpen = OpenDescriptors("/proc/self/fd");
    std::thread worker([&] {
        ASSERT_TRUE(HostOwnTableEnter());
        char buf[100];
        ASSERT_EQ(StreamReadRaw(s, buf, sizeof buf, 4000), sizeof buf);
        EXPECT_EQ(std::string(buf, sizeof buf), content.substr(4000, sizeof buf));
        StreamClose(s);
        HostOwnTableLeave();
    });
    worker.join();
    EXPECT_EQ(OpenDescriptors("/proc/self/fd"), sharedOpen + 1); // and the thread's pidfd
    HostDirCloseReleased();
    EXPECT_EQ(OpenDescriptors("/proc/self/fd"), sharedOpen);
    HostDirRelease(d);
}

// A stream opened on a moved thread (a split file's first part) read raw on
// the shared table's thread and on another moved thread, and closed there:
// its descriptor goes from its own thread's table when that thread is done.
TEST_F(OwnTables, StreamsOfAMovedThreadAreReadElsewhere) {
    TempTree t;
    t.Dir("d");
    std::string content;
    for (int i = 0; i < 5000; ++i) content += char('A' + i % 26);
    t.File("d/f", content);
    HOSTDIR* d = OpenDir(t, "d");
    STREAM* s = nullptr;
    int heldBefore = -1, heldAfter = -1;
    Steps steps;
    auto waitFor = [&](int n) { steps.WaitFor(n); };
    auto next = [&] { steps.Next(); };
    std::thread opener([&] {
        ASSERT_TRUE(HostOwnTableEnter());
        heldBefore = OpenDescriptors("/proc/thread-self/fd");
        s = StreamOpenAt(d, "f", "rb");
        next(); // 1: opened
        waitFor(2); // read and closed elsewhere
        HostOwnTableLeave();
        heldAfter = OpenDescriptors("/proc/thread-self/fd");
    });
    waitFor(1);
    ASSERT_NE(s, nullptr);
    if (!StreamShareable(s)) {
        next();
        opener.join();
        HostDirRelease(d);
        GTEST_SKIP() << "no pidfd of a thread (kernel before 6.9)";
    }
    char buf[64];
    ASSERT_EQ(StreamReadRaw(s, buf, sizeof buf, 100), sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), content.substr(100, sizeof buf));
    std::thread reader([&] {
        ASSERT_TRUE(HostOwnTableEnter());
        char more[64];
        ASSERT_EQ(StreamReadRaw(s, more, sizeof more, 4900), sizeof more);
        EXPECT_EQ(std::string(more, sizeof more), content.substr(4900, sizeof more));
        StreamClose(s);
        HostOwnTableLeave();
    });
    reader.join();
    next(); // 2
    opener.join();
    EXPECT_EQ(heldAfter, heldBefore) << "the stream's descriptor stayed in its table";
    HostOwnTableLeave(); // the main thread's copies
    HostDirRelease(d);
}

// A thread of the shared table reads a moved thread's stream through a copy,
// then moves itself: the copy it had is a number of the shared table, which
// in its new table names nothing or, once reused, another file. Its next
// read of the stream must get a copy of its own, and the old copy must not
// stay open in the shared table.
TEST_F(OwnTables, CopiesDoNotOutliveTheTableTheyWereMadeIn) {
    TempTree t;
    t.Dir("d");
    std::string content, other;
    for (int i = 0; i < 5000; ++i) content += char('a' + i % 26), other += char('0' + i % 10);
    t.File("d/f", content);
    t.File("d/g", other);
    HOSTDIR* d = OpenDir(t, "d");
    STREAM* s = nullptr;
    Steps steps;
    auto waitFor = [&](int n) { steps.WaitFor(n); };
    auto next = [&] { steps.Next(); };
    std::thread opener([&] {
        ASSERT_TRUE(HostOwnTableEnter());
        s = StreamOpenAt(d, "f", "rb");
        next();     // 1: opened
        waitFor(2); // read elsewhere
        StreamClose(s);
        HostOwnTableLeave();
    });
    waitFor(1);
    ASSERT_NE(s, nullptr);
    if (!StreamShareable(s)) {
        next();
        opener.join();
        HostDirRelease(d);
        GTEST_SKIP() << "no pidfd of a thread (kernel before 6.9)";
    }
    const int sharedOpen = OpenDescriptors("/proc/self/fd");
    std::thread reader([&] {
        char buf[64];
        ASSERT_EQ(StreamReadRaw(s, buf, sizeof buf, 100), sizeof buf); // a copy, in the shared table
        EXPECT_EQ(std::string(buf, sizeof buf), content.substr(100, sizeof buf));
        ASSERT_TRUE(HostOwnTableEnter());
        // Files opened in the new table take the low numbers again, the
        // old copy's among them.
        std::vector<STREAM*> others;
        for (int i = 0; i < 12; ++i) others.push_back(StreamOpenAt(d, "g", "rb"));
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(StreamReadRaw(s, buf, sizeof buf, 4000), sizeof buf) << "read " << k;
            EXPECT_EQ(std::string(buf, sizeof buf), content.substr(4000, sizeof buf)) << "read " << k;
        }
        for (STREAM* o : others) {
            ASSERT_NE(o, nullptr);
            StreamClose(o);
        }
        HostOwnTableLeave();
    });
    reader.join();
    // The reader's pidfd stays; its copy in the shared table does not.
    EXPECT_EQ(OpenDescriptors("/proc/self/fd"), sharedOpen + 1);
    next(); // 2
    opener.join();
    HostDirCloseReleased();
    HostDirRelease(d);
}

} // namespace
