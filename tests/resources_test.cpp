// Runs short of their own resources, and a file that fails to read: a run
// never searches less than it was asked to without saying so. Where the run
// holds the resource itself (descriptors, chunks) it waits for it and finds
// everything; where the resource cannot be had, one line on standard error
// names the file or directory and the reason, the run goes on and ends with
// exit code 2. A read error in the middle of a file: the content up to there
// is searched, one line on standard error, exit code 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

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

// Runs the child to its end (300 s at most) and keeps what it gave.
RunResult RunChild(Child& c, const std::vector<std::string>& args, const std::string& cwd) {
    RunResult r;
    if (!c.Start(args, cwd)) return r;
    c.Finish(300);
    r.out = c.out;
    r.err = c.err;
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
}

RunResult RunLimited(const std::vector<std::string>& args, const std::string& cwd, int resource,
                     rlim_t limit) {
    Child c;
    c.beforeExec = [resource, limit] {
        struct rlimit r = {limit, limit};
        if (setrlimit(resource, &r) != 0) _exit(126);
    };
    return RunChild(c, args, cwd);
}

// 200 directories of 10 files, one matching line each.
TempTree HundredsOfDirectories() {
    TempTree t;
    for (int d = 0; d < 200; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        for (int f = 0; f < 10; ++f) t.File(dir + "/f" + std::to_string(f), "a needle here\n");
    }
    return t;
}

// The descriptor limit that leaves a child `spare` descriptors once it holds
// its own 7 (the standard streams and the four queue names): inherited ones
// (a test runner may leave some open) count where they lie below the limit.
rlim_t LimitLeaving(rlim_t spare) {
    std::vector<int> inherited;
    for (int fd = 3; fd < 4096; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && !(flags & FD_CLOEXEC)) inherited.push_back(fd);
    }
    for (rlim_t limit = 7;; ++limit) {
        rlim_t used = 7;
        for (int fd : inherited) used += rlim_t(fd) < limit;
        if (limit >= used && limit - used == spare) return limit;
    }
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The run's time, in seconds, of f().
template <class F>
double Seconds(F f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A run holds 7 descriptors of its own (the standard streams and the four
// queue names); with 3 more (a limit of 10), the walk's directories and the
// workers' files share them, and everything is searched, in every mode,
// quietly.
TEST(Resources, FewDescriptorsSearchEverything) {
    TempTree t = HundredsOfDirectories();
    struct Case {
        std::vector<std::string> args;
        rlim_t spare; // descriptors beyond the run's own 7
        std::string line; // what each file gives
        std::string totals;
    } cases[] = {
        {{"-r", "needle"}, 3, "a needle here\n", "Total 2000 files (28000 bytes)"},
        {{"-r", "needle"}, 9, "a needle here\n", "Total 2000 files (28000 bytes)"},
        {{"-r", "needle"}, 40, "a needle here\n", "Total 2000 files (28000 bytes)"},
        {{"-r", "-j8", "-0", "needle"}, 5, "-------- d", "Total 2000 files (28000 bytes)"},
        {{"-r", "--"}, 3, " (", ""},
    };
    for (const Case& c : cases) {
        RunResult r = RunLimited(c.args, t.root, RLIMIT_NOFILE, LimitLeaving(c.spare));
        ASSERT_FALSE(r.timedOut);
        std::string what = c.args[1] + " with " + std::to_string(c.spare);
        if (c.line == " (") {
            EXPECT_EQ(Count(r.out, "\t"), 2u * 2000u + 2000u) << what; // date, time, size
        } else {
            EXPECT_EQ(Count(r.out, c.line), 2000u) << what;
            EXPECT_NE(r.out.find(c.totals), std::string::npos) << what;
        }
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(ExitCode(r.status), 0) << what;
    }
}

// Below that, what cannot be entered is named, the rest is searched and the
// run ends with 2: with 2 more (the start directory and one file) the start
// directory's own files, no subdirectory; with none not even the queues.
TEST(Resources, TooFewDescriptorsAreSaid) {
    TempTree t = HundredsOfDirectories();
    t.File("top", "needle on top\n");
    RunResult r = RunLimited({"-r", "needle"}, t.root, RLIMIT_NOFILE, LimitLeaving(2));
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("-------- top\nneedle on top\n"), std::string::npos);
    EXPECT_EQ(Count(r.err, ": Too many open files\n"), 200u);
    EXPECT_EQ(Count(r.err, "\n"), 200u) << r.err;
    EXPECT_NE(r.err.find("tarvex: d17: Too many open files\n"), std::string::npos);
    EXPECT_EQ(ExitCode(r.status), 2);

    r = RunLimited({"-r", "needle"}, t.root, RLIMIT_NOFILE, LimitLeaving(0));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "\nError Creating DosQueues...\n");
    EXPECT_NE(r.err.find(": Too many open files\n"), std::string::npos) << r.err;
    EXPECT_EQ(ExitCode(r.status), 2);
}

// With one descriptor beyond its own the start directory opens, and no file
// in it can: nothing the run holds gives a descriptor back. The shortage is
// said once, with the limit and the hint, and the run stops with exit code
// 2, in every mode and with any number of workers asked for; it never
// waits for each of the 500 files in turn (at 20 tries of a millisecond
// each, 10 s at least).
TEST(Resources, ALastingShortageOfDescriptorsIsSaidOnce) {
    TempTree t;
    for (int f = 0; f < 500; ++f) t.File("f" + std::to_string(f), "a needle here\n");
    const rlim_t limit = LimitLeaving(1);
    const std::string hint = ": Too many open files: the limit is " + std::to_string(limit) +
                             " (ulimit -n); raise it to " + std::to_string(limit + 2) + " or more\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"needle"}, {"-j8", "-r", "needle"}, {"-0", "-r", "needle"},
          {"-a", "-b", "x"}, {"-r", "--"}}) {
        RunResult r;
        double s = Seconds([&] { r = RunLimited(args, t.root, RLIMIT_NOFILE, limit); });
        std::string what;
        for (const std::string& a : args) what += a + " ";
        ASSERT_FALSE(r.timedOut) << what;
        EXPECT_LT(s, 5.0) << what;
        EXPECT_EQ(ExitCode(r.status), 2) << what;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << what << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("tarvex: f", 0), 0u) << what << "\n" << r.err;
        EXPECT_NE(r.err.find(hint), std::string::npos) << what << "\n" << r.err;
        // Nothing of a file was printed: the empty line, then the totals.
        EXPECT_EQ(r.out.find("--------"), std::string::npos) << what;
        EXPECT_EQ(r.out.rfind("\nTotal ", 0), 0u) << what << r.out;
    }
}

// The same where the start directory has subdirectories: the walk's one
// handle is the start directory's, so none of them can be entered, and no
// file beside them opened. That is one lasting shortage, not a fault of
// each subdirectory: one line, for the first file in walk order, or for the
// first subdirectory where the start directory holds no file.
TEST(Resources, ALastingShortageIsSaidOnceWhereSubdirectoriesWait) {
    const rlim_t limit = LimitLeaving(1);
    const std::string hint = ": Too many open files: the limit is " + std::to_string(limit) +
                             " (ulimit -n); raise it to " + std::to_string(limit + 2) + " or more\n";
    for (int files : {0, 3}) {
        TempTree t;
        for (int f = 0; f < files; ++f) t.File("f" + std::to_string(f), "a needle here\n");
        for (int d = 0; d < 30; ++d) {
            t.Dir("d" + std::to_string(d));
            t.File("d" + std::to_string(d) + "/x", "a needle here\n");
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-r", "needle"}, {"-j8", "-r", "needle"}, {"-n", "-r", "needle"},
              {"-r", "--"}}) {
            std::string what = std::to_string(files) + " files:";
            for (const std::string& a : args) what += " " + a;
            RunResult r = RunLimited(args, t.root, RLIMIT_NOFILE, limit);
            ASSERT_FALSE(r.timedOut) << what;
            EXPECT_EQ(ExitCode(r.status), 2) << what;
            // With -n the empty line and the totals go to standard error too.
            std::string said;
            for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
                if (r.err.compare(at, 8, "tarvex: ") == 0) said += r.err.substr(at, r.err.find('\n', at) + 1 - at);
            EXPECT_EQ(Count(said, "\n"), 1u) << what << "\n" << r.err;
            EXPECT_EQ(said.rfind(files ? "tarvex: f" : "tarvex: d", 0), 0u) << what << "\n" << r.err;
            EXPECT_NE(said.find(hint), std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(r.out.find("needle"), std::string::npos) << what;
        }
    }
}

// As a run starts from a shell: descriptors 0-2 open and no other, the soft
// limit 1024 under a higher hard limit. The run raises the soft limit and
// sizes its descriptor table before its threads start; that changes no
// output: eight workers print what one prints, over a tree of a few thousand
// files in nested directories.
TEST(Resources, StartedFromAShellSeveralWorkersPrintWhatOnePrints) {
    struct rlimit now;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit is 1024 or less here";
    TempTree t;
    int n = 0;
    for (int a = 0; a < 12; ++a) {
        std::string dir = "a" + std::to_string(a);
        t.Dir(dir);
        for (int b = 0; b < 4; ++b) {
            dir += "/b" + std::to_string(b);
            t.Dir(dir);
            for (int f = 0; f < 60; ++f, ++n)
                t.File(dir + "/f" + std::to_string(f),
                       n % 5 == 0 ? "one\na needle " + std::to_string(n) + "\ntwo\n" : "nothing\n");
        }
    }
    auto run = [&](const std::vector<std::string>& args) {
        Child c;
        c.beforeExec = [] {
            struct rlimit r;
            if (getrlimit(RLIMIT_NOFILE, &r) != 0) _exit(126);
            r.rlim_cur = 1024;
            if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(126);
            if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) _exit(126);
        };
        return RunChild(c, args, t.root);
    };
    for (const char* mode : {"-r", "-0"}) {
        std::vector<std::string> args = {"-r", "needle"};
        if (mode[1] == '0') args.insert(args.begin(), "-0");
        std::vector<std::string> one = args, eight = args;
        one.insert(one.begin(), "-j1");
        eight.insert(eight.begin(), "-j8");
        RunResult want = run(one), got = run(eight);
        ASSERT_FALSE(want.timedOut || got.timedOut) << mode;
        EXPECT_EQ(ExitCode(want.status), 0) << mode << want.err;
        EXPECT_NE(want.out.find("Total " + std::to_string(n) + " files"), std::string::npos) << mode;
        EXPECT_EQ(MaskMs(got.out), MaskMs(want.out)) << mode;
        EXPECT_EQ(got.err, "") << mode;
        EXPECT_EQ(ExitCode(got.status), 0) << mode;
    }
}

// A 50 MB file with one match at its end, and a tree, in 8 MB of address
// space (a run starts from about 7.2 MB): fewer workers, and everything is
// found; where memory still runs out, one line on standard error names the
// file or directory and the run ends with 2; never a quiet miss.
TEST(Resources, LittleMemoryNeverMissesQuietly) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
    TempTree t = HundredsOfDirectories();
    std::string big(50 << 20, '.');
    big += "needle\n";
    t.File("big", big);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"needle", "big"}, {"-r", "-i", "NEEDLE"}, {"-r", "-b", "e"}}) {
        RunResult want = RunTarvex(args, t.root);
        RunResult r = RunLimited(args, t.root, RLIMIT_AS, 8000 * 1024);
        ASSERT_FALSE(r.timedOut);
        if (ExitCode(r.status) == 0) {
            EXPECT_EQ(MaskMs(r.out), MaskMs(want.out)) << args[1];
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(ExitCode(r.status), 2);
            for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
                EXPECT_EQ(r.err.compare(at, 8, "tarvex: "), 0) << r.err;
            EXPECT_NE(r.err.find(": Cannot allocate memory\n"), std::string::npos) << r.err;
        }
    }
}

// Every limit of address space from the lowest that the program loads under
// up by 2 MiB (where it searches), with one worker and with eight asked
// for: the run ends with its result (a mask that matches nothing: no file's
// memory is waited for), or with exit code 2 and each fault said in one line
// "tarvex: WHAT: REASON", a single line where the run could not start;
// never by a signal (an exception that could not be thrown was an abort).
TEST(Resources, AnyAddressSpaceEndsCleanly) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
    TempTree t;
    const std::string nothing = "\n" + Totals(0, 0);
    const std::string notice = "tarvex: no file matches 'none*'\n";
    auto run = [&](const std::vector<std::string>& args, rlim_t kib) {
        return RunLimited(args, t.root, RLIMIT_AS, kib * 1024);
    };
    // The dynamic loader's own failures end with 127 and its messages.
    auto loaded = [](const RunResult& r) {
        return !(ExitCode(r.status) == 127 && r.err.rfind("tarvex: ", 0) != 0);
    };
    // The lowest limit that the program loads under, to 4 KiB, from one at
    // which the loader says why it fails: a little lower, where not even its
    // first mapping fits beside the program's, the loader dies of SIGSEGV.
    rlim_t lo = 1024, hi = 65536;
    while (lo < 2048 && loaded(run({"needle", "none*"}, lo))) lo += 32;
    ASSERT_FALSE(loaded(run({"needle", "none*"}, lo)));
    ASSERT_TRUE(loaded(run({"needle", "none*"}, hi)));
    while (hi - lo > 4) {
        rlim_t mid = (lo + hi) / 2 / 4 * 4;
        (loaded(run({"needle", "none*"}, mid)) ? hi : lo) = mid;
    }
    int searched = 0, refused = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"needle", "none*"}, {"-j8", "needle", "none*"}}) {
        for (rlim_t kib = hi; kib <= hi + 2048; kib += 8) {
            RunResult r = run(args, kib);
            ASSERT_FALSE(r.timedOut);
            std::string what = args[0] + " in " + std::to_string(kib) + " KiB";
            ASSERT_TRUE(WIFEXITED(r.status)) << what << ": signal " << WTERMSIG(r.status) << "\n"
                                             << r.err;
            if (!loaded(r)) continue; // the loader's own limit, near the lowest
            if (ExitCode(r.status) == 0) {
                ++searched;
                EXPECT_EQ(MaskMs(r.out), nothing) << what;
                EXPECT_EQ(r.err, notice) << what;
                continue;
            }
            ++refused;
            EXPECT_EQ(ExitCode(r.status), 2) << what << "\n" << r.err;
            ASSERT_FALSE(r.err.empty()) << what;
            for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
                EXPECT_EQ(r.err.compare(at, 8, "tarvex: "), 0) << what << "\n" << r.err;
            if (r.out.find("Total ") == std::string::npos) {
                EXPECT_EQ(Count(r.err, "\n"), 1u) << what << "\n" << r.err;
            }
        }
    }
    // The sweep spans both ends: runs that could not start, runs that did.
    EXPECT_GT(searched, 0);
    EXPECT_GT(refused, 0);
}

// 40 directories of 100 files with long names, each file "a needle here":
// the found files' paths and the listings take much of a small address space.
void LongNamesTree(const TempTree& t) {
    for (int d = 0; d < 40; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        for (int f = 0; f < 100; ++f)
            t.File(dir + "/a-file-with-a-longer-name-" + std::to_string(f), "a needle here\n");
    }
}

// A run of args in t under a limit of address space of kib KiB.
RunResult RunInAddressSpace(const TempTree& t, const std::vector<std::string>& args, rlim_t kib) {
    return RunLimited(args, t.root, RLIMIT_AS, kib * 1024);
}

// The lowest limit of address space, to 8 KiB, under which the search of
// args in t starts: prints its totals line (with -n on standard error).
rlim_t LowestStartingLimit(const TempTree& t, const std::vector<std::string>& args) {
    auto started = [&](rlim_t kib) {
        RunResult r = RunInAddressSpace(t, args, kib);
        return (r.out + r.err).find("Total ") != std::string::npos;
    };
    rlim_t lo = 1024, hi = 65536;
    EXPECT_FALSE(started(lo));
    EXPECT_TRUE(started(hi));
    while (hi - lo > 8) {
        rlim_t mid = (lo + hi) / 2 / 4 * 4;
        (started(mid) ? hi : lo) = mid;
    }
    return hi;
}

// Limits of address space just above the lowest that a search of 4,000
// files starts under, where the found files' paths or their directories'
// listings may find no memory: each run ends soon, with everything found,
// or with exit code 2 and its faults said, a lasting shortage once, with the
// limit and the hint, as the last line. Where nothing the run holds can give
// memory back it does not wait for each file (5 s each, hours in all).
TEST(Resources, ALastingShortageOfMemoryIsSaidOnce) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
    TempTree t;
    LongNamesTree(t);
    const rlim_t hi = LowestStartingLimit(t, {"-r", "needle"});
    ASSERT_FALSE(HasFailure());
    int lasting = 0, whole = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r", "needle"}, {"-j8", "-r", "needle"}}) {
        for (rlim_t kib = hi; kib <= hi + 1536; kib += 16) {
            RunResult r;
            double s = Seconds([&] { r = RunInAddressSpace(t, args, kib); });
            const std::string what = args[0] + " in " + std::to_string(kib) + " KiB";
            ASSERT_FALSE(r.timedOut) << what;
            EXPECT_LT(s, 10.0) << what;
            ASSERT_TRUE(WIFEXITED(r.status)) << what;
            if (ExitCode(r.status) == 0) {
                ++whole;
                EXPECT_EQ(Count(r.out, "a needle here\n"), 4000u) << what;
                EXPECT_EQ(r.err, "") << what;
                continue;
            }
            EXPECT_EQ(ExitCode(r.status), 2) << what << "\n" << r.err;
            for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
                EXPECT_EQ(r.err.compare(at, 8, "tarvex: "), 0) << what << "\n" << r.err;
            const std::string hint = ": Cannot allocate memory: the limit is " +
                                     std::to_string(kib) + " KiB (ulimit -v); raise it\n";
            size_t said = Count(r.err, hint);
            EXPECT_LE(said, 1u) << what << "\n" << r.err;
            if (said) {
                ++lasting;
                EXPECT_EQ(r.err.size() - r.err.rfind(hint), hint.size()) << what << "\n" << r.err;
            }
        }
    }
    // The sweep meets both: runs that stopped for a lasting shortage, and
    // runs that found everything.
    EXPECT_GT(lasting, 0);
    EXPECT_GT(whole, 0);
}

// With -n every path is the one a shell opens, on standard error too: the
// lines of a shortage of memory name a found file as "d7/name" and a
// directory as "d7/" (not "d7\name", nor "/" for a directory being entered),
// over the limits where the walk finds no memory for paths or listings.
TEST(Resources, UnderDashNMemoryFaultsNameThePathAShellOpens) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs a large address space";
    TempTree t;
    LongNamesTree(t);
    const rlim_t hi = LowestStartingLimit(t, {"-n", "-r", "needle"});
    ASSERT_FALSE(HasFailure());
    const std::regex said("tarvex: (d[0-9]+/(a-file-with-a-longer-name-[0-9]+)?): Cannot allocate memory.*");
    int files = 0;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "-r", "needle"}, {"-n", "-j8", "-r", "needle"}}) {
        for (rlim_t kib = hi; kib <= hi + 1536; kib += 16) {
            RunResult r = RunInAddressSpace(t, args, kib);
            const std::string what = args[1] + " in " + std::to_string(kib) + " KiB";
            ASSERT_FALSE(r.timedOut) << what;
            for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
                const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
                if (line.rfind("tarvex: ", 0) != 0 || line.find("cannot start a thread") != std::string::npos)
                    continue;
                std::smatch m;
                EXPECT_TRUE(std::regex_match(line, m, said)) << what << ": " << line;
                files += m.size() > 2 && m[2].matched;
            }
        }
    }
    // The sweep met the found files' paths that found no memory.
    EXPECT_GT(files, 0);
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
