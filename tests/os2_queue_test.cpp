// Queues of the host layer: order and waits across threads, purge, close,
// limits, handle reuse, and the name registry across processes.
#include <gtest/gtest.h>
#include "os2.h"
#include "private_registry.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Name(const char* stem, int set) {
    char buf[128];
    snprintf(buf, sizeof buf, "\\queues\\test\\%s.%03d", stem, set);
    return buf;
}

HQUEUE Create(const std::string& name) {
    HQUEUE q = 0;
    EXPECT_EQ(DosCreateQueue(&q, QUE_FIFO, name.c_str()), NO_ERROR) << name;
    return q;
}

struct Message {
    APIRET rc;
    ULONG request;
    ULONG cb;
    PVOID data;
};

Message Read(HQUEUE q, ULONG wait = DCWW_WAIT) {
    REQUESTDATA rd = {};
    Message m = {};
    BYTE prio;
    m.rc = DosReadQueue(q, &rd, &m.cb, &m.data, 0, wait, &prio, 0);
    m.request = rd.ulData;
    return m;
}

TEST(Queue, RegistryIsTheTestDirectory) {
    EXPECT_EQ(std::string(HostQueueRegistry()), runtimeDir + "/os2queues");
}

TEST(Queue, FifoOrderAcrossThreads) {
    HQUEUE q = Create(Name("fifo", 1));
    const ULONG count = 100000; // far beyond the first ring: it must grow in order
    std::thread writer([q] {
        for (ULONG i = 1; i <= count; ++i)
            ASSERT_EQ(DosWriteQueue(q, i, 2 * i, (PVOID)(uintptr_t)(3 * i), 0), NO_ERROR);
    });
    for (ULONG i = 1; i <= count; ++i) {
        Message m = Read(q);
        ASSERT_EQ(m.rc, NO_ERROR);
        ASSERT_EQ(m.request, i);
        ASSERT_EQ(m.cb, 2 * i);
        ASSERT_EQ(m.data, (PVOID)(uintptr_t)(3 * i));
    }
    writer.join();
    EXPECT_EQ(Read(q, DCWW_NOWAIT).rc, ERROR_QUE_EMPTY);
    EXPECT_EQ(DosCloseQueue(q), NO_ERROR);
}

TEST(Queue, ReaderWaitsForAWriter) {
    HQUEUE q = Create(Name("wait", 1));
    std::atomic<bool> written{false};
    std::thread reader([q, &written] {
        Message m = Read(q);
        EXPECT_EQ(m.rc, NO_ERROR);
        EXPECT_TRUE(written.load());
        EXPECT_EQ(m.request, 7u);
    });
    usleep(20000); // the reader is most likely asleep by now; correct either way
    written.store(true);
    DosWriteQueue(q, 7, 0, nullptr, 0);
    reader.join();
    DosCloseQueue(q);
}

TEST(Queue, PurgeQueryAndNoWait) {
    HQUEUE q = Create(Name("purge", 1));
    ULONG n = 99;
    EXPECT_EQ(Read(q, DCWW_NOWAIT).rc, ERROR_QUE_EMPTY);
    int owned[3];
    for (int i = 0; i < 3; ++i) DosWriteQueue(q, 0, 1, &owned[i], 0);
    EXPECT_EQ(DosQueryQueue(q, &n), NO_ERROR);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(DosPurgeQueue(q), NO_ERROR);
    EXPECT_EQ(DosQueryQueue(q, &n), NO_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Read(q, DCWW_NOWAIT).rc, ERROR_QUE_EMPTY);
    // Usable as before after the purge.
    DosWriteQueue(q, 5, 0, nullptr, 0);
    EXPECT_EQ(Read(q, DCWW_NOWAIT).request, 5u);
    DosCloseQueue(q);
}

// A writer blocked on a full limited queue is let go by each of these.
TEST(Queue, FullLimitedQueueReleasesItsWriter) {
    enum Action { READ, PURGE, LIFT_LIMIT, RAISE_LIMIT, CLOSE };
    struct Case {
        const char* what;
        Action action;
        APIRET writerRc;
        ULONG left; // elements in the queue afterwards
    };
    const Case cases[] = {
        {"read", READ, NO_ERROR, 2},
        {"purge", PURGE, NO_ERROR, 1},
        {"lift", LIFT_LIMIT, NO_ERROR, 3},
        {"raise", RAISE_LIMIT, NO_ERROR, 3},
        {"close", CLOSE, ERROR_QUE_INVALID_HANDLE, 0},
    };
    int set = 1;
    for (const Case& c : cases) {
        HQUEUE q = Create(Name("limit", set++));
        EXPECT_EQ(DosSetQueueLimit(q, 2), NO_ERROR);
        EXPECT_EQ(DosWriteQueue(q, 1, 0, nullptr, 0), NO_ERROR);
        EXPECT_EQ(DosWriteQueue(q, 2, 0, nullptr, 0), NO_ERROR);
        std::atomic<bool> done{false};
        APIRET rc = 12345;
        std::thread writer([&] {
            rc = DosWriteQueue(q, 3, 0, nullptr, 0);
            done.store(true);
        });
        usleep(20000);
        EXPECT_FALSE(done.load()) << c.what << ": a write to a full queue returned";
        switch (c.action) {
        case READ:
            EXPECT_EQ(Read(q).request, 1u);
            break;
        case PURGE:
            DosPurgeQueue(q);
            break;
        case LIFT_LIMIT:
            DosSetQueueLimit(q, 0);
            break;
        case RAISE_LIMIT:
            DosSetQueueLimit(q, 3);
            break;
        case CLOSE:
            DosCloseQueue(q);
            break;
        }
        writer.join();
        EXPECT_EQ(rc, c.writerRc) << c.what;
        if (c.action != CLOSE) {
            ULONG n = 0;
            DosQueryQueue(q, &n);
            EXPECT_EQ(n, c.left) << c.what;
            DosCloseQueue(q);
        }
    }
}

TEST(Queue, CloseReleasesAWaitingReader) {
    HQUEUE q = Create(Name("close", 1));
    APIRET rc = 12345;
    std::thread reader([&] { rc = Read(q).rc; });
    usleep(20000);
    EXPECT_EQ(DosCloseQueue(q), NO_ERROR);
    reader.join();
    EXPECT_EQ(rc, ERROR_QUE_INVALID_HANDLE);
}

TEST(Queue, BadHandlesAreRefused) {
    HQUEUE closed = Create(Name("bad", 1));
    DosCloseQueue(closed);
    ULONG n;
    REQUESTDATA rd;
    PVOID p;
    BYTE prio;
    for (HQUEUE h : {HQUEUE(0), closed, HQUEUE(100000), HQUEUE(0xFFFFFFFFu)}) {
        EXPECT_EQ(DosWriteQueue(h, 0, 0, nullptr, 0), ERROR_QUE_INVALID_HANDLE) << h;
        EXPECT_EQ(DosReadQueue(h, &rd, &n, &p, 0, DCWW_WAIT, &prio, 0), ERROR_QUE_INVALID_HANDLE);
        EXPECT_EQ(DosPurgeQueue(h), ERROR_QUE_INVALID_HANDLE);
        EXPECT_EQ(DosQueryQueue(h, &n), ERROR_QUE_INVALID_HANDLE);
        EXPECT_EQ(DosSetQueueLimit(h, 1), ERROR_QUE_INVALID_HANDLE);
        EXPECT_EQ(DosCloseQueue(h), ERROR_QUE_INVALID_HANDLE);
    }
}

TEST(Queue, ManyQueuesAndReusedHandles) {
    const char* stems[] = {"data", "file", "ff32", "vio"};
    std::vector<HQUEUE> all;
    for (int set = 1; set <= 8; ++set)
        for (const char* stem : stems)
            all.push_back(Create("\\queues\\many\\" + Name(stem, set).substr(8)));
    HQUEUE dup = 0;
    EXPECT_EQ(DosCreateQueue(&dup, QUE_FIFO, "\\queues\\many\\test\\vio.005"), ERROR_QUE_DUPLICATE);
    // A handle given back and taken by a new queue carries nothing of the old.
    HQUEUE old = all[5];
    DosWriteQueue(old, 42, 0, nullptr, 0);
    EXPECT_EQ(DosCloseQueue(old), NO_ERROR);
    HQUEUE again = Create("\\queues\\many\\other");
    EXPECT_EQ(Read(again, DCWW_NOWAIT).rc, ERROR_QUE_EMPTY);
    // The closed name is free again.
    all[5] = Create("\\queues\\many\\test\\file.002");
    all.push_back(again);
    for (HQUEUE q : all) EXPECT_EQ(DosCloseQueue(q), NO_ERROR);
}

TEST(Queue, NamesMapToRegistryFiles) {
    HQUEUE q = Create("\\QUEUES\\Tarvex\\Data.001");
    struct stat st;
    EXPECT_EQ(stat((std::string(HostQueueRegistry()) + "/tarvex/data.001").c_str(), &st), 0);
    HQUEUE dup;
    EXPECT_EQ(DosCreateQueue(&dup, QUE_FIFO, "\\queues\\tarvex\\data.001"), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(DosCreateQueue(&dup, QUE_FIFO, "/queues/tarvex/data.001"), ERROR_QUE_DUPLICATE);
    DosCloseQueue(q);
    EXPECT_EQ(stat((std::string(HostQueueRegistry()) + "/tarvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const char* bad[] = {"",
                         "\\queues\\",
                         "\\other\\x",
                         "queues\\x",
                         "\\queues\\a\\..\\b",
                         "\\queues\\..\\x",
                         "\\queues\\a\\\\b",
                         "\\queues\\a\\",
                         "\\queues\\.",
                         "\\queues\\a\\.\\b"};
    for (const char* name : bad) {
        HQUEUE h;
        EXPECT_EQ(DosCreateQueue(&h, QUE_FIFO, name), ERROR_QUE_INVALID_NAME) << name;
    }
    HQUEUE h;
    EXPECT_NE(DosCreateQueue(&h, QUE_FIFO, nullptr), NO_ERROR);
}

// In a child process, since a refused registry is given up for good: the
// body's checks decide the child's exit code.
template <typename Body> void InChild(Body body) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Queue, RefusedRegistryIsGivenUpForAPrivateOne) {
    const std::string reg = HostQueueRegistry();
    HQUEUE q = Create("\\queues\\reg\\x"); // makes sure it exists
    DosCloseQueue(q);
    const std::string aside = runtimeDir + "/aside";
    struct {
        const char* name;
        std::function<void()> spoil, mend;
        std::string refusal;
    } cases[] = {
        {"a symbolic link to a directory that would otherwise do",
         [&] {
             rename(reg.c_str(), aside.c_str());
             symlink(aside.c_str(), reg.c_str());
         },
         [&] {
             unlink(reg.c_str());
             rename(aside.c_str(), reg.c_str());
         },
         reg + ": a symbolic link"},
        {"a plain file",
         [&] {
             rename(reg.c_str(), aside.c_str());
             fclose(fopen(reg.c_str(), "w"));
         },
         [&] {
             unlink(reg.c_str());
             rename(aside.c_str(), reg.c_str());
         },
         reg + ": not a directory"},
        {"a folder in it that is a link",
         [&] {
             mkdir(aside.c_str(), 0700);
             symlink(aside.c_str(), (reg + "/reg2").c_str());
         },
         [&] {
             unlink((reg + "/reg2").c_str());
             rmdir(aside.c_str());
         },
         reg + "/reg2: a symbolic link"},
        {"writable by the group", [&] { chmod(reg.c_str(), 0770); },
         [&] { chmod(reg.c_str(), 0700); }, reg + ": writable by group or others"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        InChild([&] {
            HQUEUE h;
            bool ok = DosCreateQueue(&h, QUE_FIFO, "\\queues\\reg2\\x") == NO_ERROR;
            std::string priv = HostQueueRegistry();
            const char* refused = HostQueueRegistryRefused();
            ok = ok && priv != reg && refused != nullptr && refused == c.refusal &&
                 HostQueuePrivateFailed() == nullptr;
            // Names stay exclusive in the private registry.
            HQUEUE dup;
            ok = ok && DosCreateQueue(&dup, QUE_FIFO, "\\queues\\reg2\\x") == ERROR_QUE_DUPLICATE;
            struct stat st;
            ok = ok && stat((priv + "/reg2/x").c_str(), &st) == 0;
            HostQueueRegistryEnd();
            ok = ok && lstat(priv.c_str(), &st) != 0; // removed with its files
            if (!ok) fprintf(stderr, "refused: %s, private: %s\n", refused ? refused : "-", priv.c_str());
            return ok;
        });
        c.mend();
    }
    // Nothing of the private registries went into what was refused, and the
    // shared registry works again.
    EXPECT_EQ(HostQueueRegistryRefused(), nullptr);
    struct stat st;
    EXPECT_NE(stat((reg + "/reg2").c_str(), &st), 0);
    q = Create("\\queues\\reg\\x");
    DosCloseQueue(q);
}

// A child process holds a name: a second holder fails, the next set number
// works, and the name is free again once the holder is killed.
// Entries of a directory, without "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    return names;
}

// The private registry goes below TMPDIR unless group or others may write
// there without the sticky bit (they could swap its name): then below /tmp.
// It is emptied through its own handle and removed only while its parent
// still holds it under its name: a folder put in its place keeps its files.
TEST(Queue, PrivateRegistryIsMadeAndRemovedThroughHandles) {
    const std::string scratch = runtimeDir + "/scratch";
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    struct {
        const char* name;
        mode_t mode;
        bool inTmpdir;
    } cases[] = {
        {"a folder of the user's own", 0700, true},
        {"writable by all, with the sticky bit", 01777, true},
        {"writable by all without the sticky bit", 0777, false},
        {"writable by the group without the sticky bit", 0770, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmp = scratch + "/tmp";
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(chmod(tmp.c_str(), c.mode), 0);
        InChild([&] {
            setenv("TMPDIR", tmp.c_str(), 1);
            bool ok = HostQueueGoPrivate("for the test") == NO_ERROR;
            std::string priv = HostQueueRegistry();
            std::string below = c.inTmpdir ? tmp + "/os2queues." : "/tmp/os2queues.";
            ok = ok && priv.rfind(below, 0) == 0 && priv.size() == below.size() + 6;
            HQUEUE h1, h2;
            ok = ok && DosCreateQueue(&h1, QUE_FIFO, "\\queues\\tarvex\\data.001") == NO_ERROR &&
                 DosCreateQueue(&h2, QUE_FIFO, "\\queues\\a\\b\\c\\d") == NO_ERROR;
            HostQueueRegistryEnd();
            struct stat st;
            ok = ok && lstat(priv.c_str(), &st) != 0;
            if (!ok) fprintf(stderr, "private: %s\n", priv.c_str());
            return ok;
        });
        EXPECT_TRUE(Entries(tmp).empty());
        std::filesystem::remove_all(tmp);
    }

    // The registry's name swapped for another folder while the run goes on.
    InChild([&] {
        setenv("TMPDIR", scratch.c_str(), 1);
        bool ok = HostQueueGoPrivate("for the test") == NO_ERROR;
        std::string priv = HostQueueRegistry();
        HQUEUE h;
        ok = ok && DosCreateQueue(&h, QUE_FIFO, "\\queues\\tarvex\\data.001") == NO_ERROR;
        const std::string aside = scratch + "/aside";
        ok = ok && rename(priv.c_str(), aside.c_str()) == 0 && mkdir(priv.c_str(), 0700) == 0;
        FILE* f = fopen((priv + "/keep").c_str(), "w");
        ok = ok && f != nullptr;
        if (f) fclose(f);
        HostQueueRegistryEnd();
        struct stat st;
        // The folder in its place is untouched; the real one is emptied
        // through its handle, and stays where it was moved to.
        ok = ok && stat((priv + "/keep").c_str(), &st) == 0 && Entries(aside).empty();
        if (!ok) fprintf(stderr, "private: %s\n", priv.c_str());
        return ok;
    });
    std::filesystem::remove_all(scratch);
}

TEST(Queue, NamesAcrossProcesses) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HQUEUE q;
        char ok = DosCreateQueue(&q, QUE_FIFO, "\\queues\\proc\\data.001") == NO_ERROR ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    HQUEUE q1, q2;
    EXPECT_EQ(DosCreateQueue(&q1, QUE_FIFO, "\\queues\\proc\\data.001"), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(DosCreateQueue(&q2, QUE_FIFO, "\\queues\\proc\\data.002"), NO_ERROR);
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(DosCreateQueue(&q1, QUE_FIFO, "\\queues\\proc\\data.001"), NO_ERROR);
    DosCloseQueue(q1);
    DosCloseQueue(q2);
}

} // namespace
