// Queue names of the host layer: taking and giving back, handle reuse, and
// the name registry across processes.
#include <gtest/gtest.h>
#include "os2.h"
#include "private_registry.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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
    EXPECT_EQ(HostQueueNameTake(&q, name.c_str()), NO_ERROR) << name;
    return q;
}

TEST(Queue, RegistryIsTheTestDirectory) {
    EXPECT_EQ(std::string(HostQueueRegistry()), runtimeDir + "/os2queues");
}

TEST(Queue, BadHandlesAreRefused) {
    HQUEUE given = Create(Name("bad", 1));
    EXPECT_EQ(HostQueueNameGive(given), NO_ERROR);
    for (HQUEUE h : {HQUEUE(0), given, HQUEUE(100000), HQUEUE(0xFFFFFFFFu)})
        EXPECT_EQ(HostQueueNameGive(h), ERROR_QUE_INVALID_HANDLE) << h;
    EXPECT_EQ(HostQueueNameTake(nullptr, Name("bad", 2).c_str()), ERROR_INVALID_PARAMETER);
}

TEST(Queue, ManyQueuesAndReusedHandles) {
    const char* stems[] = {"data", "file", "ff32", "vio"};
    std::vector<HQUEUE> all;
    for (int set = 1; set <= 8; ++set)
        for (const char* stem : stems)
            all.push_back(Create("\\queues\\many\\" + Name(stem, set).substr(8)));
    HQUEUE dup = 0;
    EXPECT_EQ(HostQueueNameTake(&dup, "\\queues\\many\\test\\vio.005"), ERROR_QUE_DUPLICATE);
    // A handle given back is taken by the next name; the name given back is
    // free again.
    HQUEUE old = all[5];
    EXPECT_EQ(HostQueueNameGive(old), NO_ERROR);
    HQUEUE again = Create("\\queues\\many\\other");
    EXPECT_EQ(again, old);
    all[5] = Create("\\queues\\many\\test\\file.002");
    all.push_back(again);
    for (HQUEUE q : all) EXPECT_EQ(HostQueueNameGive(q), NO_ERROR);
}

TEST(Queue, NamesMapToRegistryFiles) {
    HQUEUE q = Create("\\QUEUES\\Tarvex\\Data.001");
    struct stat st;
    EXPECT_EQ(stat((std::string(HostQueueRegistry()) + "/tarvex/data.001").c_str(), &st), 0);
    HQUEUE dup;
    EXPECT_EQ(HostQueueNameTake(&dup, "\\queues\\tarvex\\data.001"), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(HostQueueNameTake(&dup, "/queues/tarvex/data.001"), ERROR_QUE_DUPLICATE);
    HostQueueNameGive(q);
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
        EXPECT_EQ(HostQueueNameTake(&h, name), ERROR_QUE_INVALID_NAME) << name;
    }
    HQUEUE h;
    EXPECT_NE(HostQueueNameTake(&h, nullptr), NO_ERROR);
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
    HostQueueNameGive(q);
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
            bool ok = HostQueueNameTake(&h, "\\queues\\reg2\\x") == NO_ERROR;
            std::string priv = HostQueueRegistry();
            const char* refused = HostQueueRegistryRefused();
            ok = ok && priv != reg && refused != nullptr && refused == c.refusal &&
                 HostQueuePrivateFailed() == nullptr;
            // Names stay exclusive in the private registry.
            HQUEUE dup;
            ok = ok && HostQueueNameTake(&dup, "\\queues\\reg2\\x") == ERROR_QUE_DUPLICATE;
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
    HostQueueNameGive(q);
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
            ok = ok && HostQueueNameTake(&h1, "\\queues\\tarvex\\data.001") == NO_ERROR &&
                 HostQueueNameTake(&h2, "\\queues\\a\\b\\c\\d") == NO_ERROR;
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
        ok = ok && HostQueueNameTake(&h, "\\queues\\tarvex\\data.001") == NO_ERROR;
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
        char ok = HostQueueNameTake(&q, "\\queues\\proc\\data.001") == NO_ERROR ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ok, 'y');
    HQUEUE q1, q2;
    EXPECT_EQ(HostQueueNameTake(&q1, "\\queues\\proc\\data.001"), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(HostQueueNameTake(&q2, "\\queues\\proc\\data.002"), NO_ERROR);
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(HostQueueNameTake(&q1, "\\queues\\proc\\data.001"), NO_ERROR);
    HostQueueNameGive(q1);
    HostQueueNameGive(q2);
}

} // namespace
