// Runs short of their own resources, and a file that fails to read: a run
// never searches less than it was asked to without saying so. Where the run
// holds the resource itself (descriptors, chunks) it waits for it and finds
// everything; where the resource cannot be had, one line on standard error
// names the file or directory and the reason, the run goes on and ends with
// exit code 2. A read error in the middle of a file: the content up to there
// is searched, one line on standard error, exit code 2.
//
// DISABLED_ until the search workers that open, read and scan each file are
// in (they decide what waits and what is said): enable them then, and set
// the limits just above the smallest ones at which a run starts at all.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "child_process.h"
#include "temp_tree.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

RunResult RunLimited(const std::vector<std::string>& args, const std::string& cwd, int resource,
                     rlim_t limit) {
    Child c;
    c.beforeExec = [resource, limit] {
        struct rlimit r = {limit, limit};
        if (setrlimit(resource, &r) != 0) _exit(126);
    };
    RunResult r;
    if (!c.Start(args, cwd)) return r;
    c.Finish(300);
    r.out = c.out;
    r.err = c.err;
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
}

// 200 directories of 10 files, one matching line each: with 8 descriptors
// the run finds all 2,000 lines, counts all 2,000 files, says nothing and
// ends with 0 (today: 46 to 556 lines, 90 to 700 files, exit 0).
TEST(Resources, DISABLED_FewDescriptorsSearchEverything) {
    TempTree t;
    for (int d = 0; d < 200; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        for (int f = 0; f < 10; ++f) t.File(dir + "/f" + std::to_string(f), "a needle here\n");
    }
    RunResult r = RunLimited({"-r", "needle"}, t.root, RLIMIT_NOFILE, 8);
    ASSERT_FALSE(r.timedOut);
    size_t lines = 0;
    for (size_t p = r.out.find("a needle here\n"); p != std::string::npos;
         p = r.out.find("a needle here\n", p + 1))
        ++lines;
    EXPECT_EQ(lines, 2000u);
    EXPECT_NE(r.out.find("Total 2000 files (28000 bytes)"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ExitCode(r.status), 0);
}

// A 50 MB file with one match at its end, in about 8 MB of address space:
// the match is found (the chunks come back to the reader), or one line on
// standard error names the file and the run ends with 2; never a quiet miss.
TEST(Resources, DISABLED_LittleMemoryNeverMissesQuietly) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
    TempTree t;
    std::string big(50 << 20, '.');
    big += "needle\n";
    t.File("big", big);
    RunResult r = RunLimited({"needle", "big"}, t.root, RLIMIT_AS, 8000 * 1024);
    ASSERT_FALSE(r.timedOut);
    if (ExitCode(r.status) == 0) {
        EXPECT_NE(r.out.find("-------- big\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(ExitCode(r.status), 2);
        EXPECT_EQ(r.err.rfind("tarvex: big: ", 0), 0u) << r.err;
    }
}

// /proc/self/mem fails with EIO at offset 0: the header (-a), no bytes, the
// read error on standard error and exit code 2 (today: 0 bytes and exit 0).
TEST(Resources, ReadErrorIsSaid) {
    TempTree t;
    RunResult r = RunTarvex({"-a", "-b", "-x00", "/proc/self/mem"}, t.root);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(MaskMs(r.out), "\n-------- /proc/self/mem\n" + Totals(1, 0));
    EXPECT_EQ(r.err, "tarvex: /proc/self/mem: Input/output error\n");
    EXPECT_EQ(ExitCode(r.status), 2);
}

} // namespace
