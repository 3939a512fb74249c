// Subdirectories are opened without leaving their parent's mount where the
// host allows it (openat2), so that such a directory needs no stat to tell
// its file system; a directory past a mount point asks its own, and where
// the host refuses openat2 (an older kernel, a system-call filter) every
// directory is opened and asked as before, and the run's output is the same.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <string>
#include <thread>

#include "os2.h"
#include "child_process.h"
#include "temp_tree.h"
#include "totals_line.h"

namespace {

// A file of /proc reports size 0 and is read until a read returns nothing:
// a directory of /proc reached from / must not take /'s file system as its
// own (there a short first read would be taken as the end, and the size).
TEST(Subdirs, PastAMountPointAskTheirOwnFileSystem) {
    HOSTDIR* root = nullptr;
    ASSERT_EQ(HostDirOpenPath("/", &root), NO_ERROR);
    HOSTDIR* proc = nullptr;
    if (HostDirOpenEntry(root, "proc", &proc) != NO_ERROR) {
        HostDirRelease(root);
        GTEST_SKIP() << "no /proc here";
    }
    char ahead[16384];
    STREAM* s = StreamOpenAtReading(proc, "version", "rb", ahead, sizeof ahead);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StreamSize(s), 0u) << "/proc/version was taken for a file of /'s file system";
    StreamClose(s);
    // Its identity is still had, though asked only now.
    HOSTDIRID id;
    EXPECT_TRUE(HostDirIdOf(proc, &id));
    HostDirRelease(proc);
    HostDirRelease(root);
}

// A directory opened on its parent's mount asks its identity only once the
// walk wants it (on the walk's thread), while a listing helper may open an
// entry of it past a mount point: the helper must not read that identity
// (ThreadSanitizer sees it). /sys/fs is on /sys's mount, and /sys/fs/cgroup
// is a mount point, where the host has them.
TEST(Subdirs, IdentityAskedLateIsNotReadByAnOpenPastAMountPoint) {
    struct stat sys, fs, cgroup;
    if (stat("/sys", &sys) != 0 || stat("/sys/fs", &fs) != 0 || stat("/sys/fs/cgroup", &cgroup) != 0 ||
        fs.st_dev != sys.st_dev || cgroup.st_dev == fs.st_dev)
        GTEST_SKIP() << "no mount point under /sys/fs here";
    HOSTDIR* root = nullptr;
    ASSERT_EQ(HostDirOpenPath("/sys", &root), NO_ERROR);
    for (int round = 0; round < 4; ++round) {
        HOSTDIR* near = nullptr;
        ASSERT_EQ(HostDirOpenEntry(root, "fs", &near), NO_ERROR);
        HOSTDIRID id{};
        bool known = false;
        HOSTDIR* past = nullptr;
        APIRET rc = NO_ERROR;
        std::thread walk([&] { known = HostDirIdOf(near, &id); });
        std::thread helper([&] { rc = HostDirOpenEntry(near, "cgroup", &past); });
        walk.join();
        helper.join();
        EXPECT_TRUE(known);
        EXPECT_EQ(id.dev, uint64_t(fs.st_dev));
        ASSERT_EQ(rc, NO_ERROR);
        HOSTDIRID pastId;
        EXPECT_TRUE(HostDirIdOf(past, &pastId));
        EXPECT_EQ(pastId.dev, uint64_t(cgroup.st_dev));
        HostDirRelease(past);
        HostDirRelease(near);
    }
    HostDirRelease(root);
}

// In the child before the exec: openat2 fails with the errno given.
int refusedWith;
void RefuseOpenat2() {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(refusedWith) & SECCOMP_RET_DATA)),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(126);
}

// The output without the time of the totals line.
std::string Untimed(const std::string& out) {
    const size_t at = out.rfind(" processed in ");
    return at == std::string::npos ? out : out.substr(0, at);
}

TEST(Subdirs, RefusedOpenat2WalksTheSame) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the filter is written for x86-64";
#endif
    TempTree t;
    for (int d = 0; d < 5; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        t.Dir(dir + "/deeper");
        for (int f = 0; f < 20; ++f) {
            t.File(dir + "/f" + std::to_string(f), f % 3 ? "hay\n" : "hay\nneedle\n");
            t.File(dir + "/deeper/g" + std::to_string(f), std::string(5000 * f, 'x') + "needle\n");
        }
    }
    for (const char* workers : {"-j1", "-j4"}) {
        SCOPED_TRACE(workers);
        Child plain;
        ASSERT_TRUE(plain.Start({workers, "-r", "needle"}, t.root, NoLeakCheck())) << plain.startError;
        plain.Finish();
        ASSERT_TRUE(WIFEXITED(plain.status)) << plain.status;
        ASSERT_TRUE(LastTotals(plain.out).ok) << plain.out;
        EXPECT_EQ(LastTotals(plain.out).files, 200u);
        for (int e : {ENOSYS, EPERM}) {
            SCOPED_TRACE(e);
            refusedWith = e;
            Child c;
            c.beforeExec = RefuseOpenat2;
            ASSERT_TRUE(c.Start({workers, "-r", "needle"}, t.root, NoLeakCheck())) << c.startError;
            c.Finish();
            ASSERT_FALSE(c.timedOut);
            ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
            ASSERT_NE(WEXITSTATUS(c.status), 126) << "the filter could not be installed";
            EXPECT_EQ(WEXITSTATUS(c.status), WEXITSTATUS(plain.status));
            EXPECT_EQ(Untimed(c.out), Untimed(plain.out));
            EXPECT_EQ(c.err, plain.err);
        }
    }
}

} // namespace
