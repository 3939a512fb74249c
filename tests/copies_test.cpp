// Workers with descriptor tables of their own reach the files' directories
// through copies of the shared table's handles. Where the host refuses such
// a copy after the start (a system-call filter that lets the start-up probe
// through), the file is not read, and the run says so and ends with exit
// code 2: no file is left out in silence, and none reads as not readable.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// In the child before the exec: pidfd_getfd fails with EPERM unless it
// copies the pidfd it is given (what the start-up probe does).
void RefuseCopies() {
    static struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    static struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        _exit(126);
}

TEST(RefusedCopies, AreSaidNeverSkipped) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the filter is written for x86-64";
#endif
    TempTree t;
    const int dirs = 6, files = 60;
    for (int d = 0; d < dirs; ++d) {
        t.Dir("d" + std::to_string(d));
        for (int f = 0; f < files; ++f)
            t.File("d" + std::to_string(d) + "/f" + std::to_string(f), "hay\nneedle\n");
    }
    Child c;
    c.beforeExec = RefuseCopies;
    EnvChanges env = NoLeakCheck();
    env.push_back({"TARVEX_TABLES", std::string("own")});
    ASSERT_TRUE(c.Start({"-j6", "-r", "-0", "needle"}, t.root, env)) << c.startError;
    c.Finish();
    ASSERT_FALSE(c.timedOut);
    ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
    ASSERT_NE(WEXITSTATUS(c.status), 126) << "the filter could not be installed";
    const size_t found = Count(c.out, "-------- ");
    const size_t said = Count(c.err, ": not read: its directory's handle could not be copied: ");
    if (said == 0 && found == size_t(dirs * files))
        GTEST_SKIP() << "no worker moved to a table of its own here";
    EXPECT_EQ(found + said, size_t(dirs * files)) << c.err.substr(0, 2000);
    EXPECT_EQ(Count(c.err, "\n"), said) << "other lines on standard error:\n" << c.err.substr(0, 2000);
    EXPECT_GE(said, 1u);
    EXPECT_EQ(WEXITSTATUS(c.status), 2);
}

} // namespace
