// Runs that meet a fault: each says why on standard error, one line per fault,
// and ends with the exit code the fault calls for, while standard output
// keeps the program's own texts. The queue registry refused in each way that
// another user or a stale session leaves it, names of a set spoiled one by
// one, patterns beyond their limits, a thread that cannot start, standard
// output that cannot be written on the early paths, and Ctrl+C and the
// Ctrl+Break signal inherited as ignored by a background job.
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {

const uid_t NOBODY = 65534;
const std::string worked = "\n-------- a\nfoo\n" + Totals(1, 4);
const std::string noQueues = "\nError Creating DosQueues...\n";
const std::string usePrivate = "; this run uses a private one\n";

// Every "@R" of text replaced by r, every "@T" by t.
std::string Fill(std::string text, const std::string& r, const std::string& t) {
    for (size_t p; (p = text.find("@R")) != std::string::npos;) text.replace(p, 2, r);
    for (size_t p; (p = text.find("@T")) != std::string::npos;) text.replace(p, 2, t);
    return text;
}

// The private registry's random part shown as XXXXXX.
std::string MaskTemp(const std::string& err) {
    static const std::regex temp("os2queues\\.[A-Za-z0-9]{6}");
    return std::regex_replace(err, temp, "os2queues.XXXXXX");
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct RegistryCase {
    const char* name;
    std::function<void(const TempTree&)> prepare; // in the runtime directory
    std::string xdg;                              // below the runtime directory
    std::string tmpdir;                           // below the scratch directory
    std::string out;
    std::string err; // "@R" the runtime directory, "@T" the scratch one
    int code;
    bool asRoot; // needs entries of another user
};

void MakeRegistry(const TempTree& rt) {
    rt.Dir("os2queues");
    chmod(rt.Path("os2queues").c_str(), 0700);
    rt.Dir("os2queues/tarvex");
    chmod(rt.Path("os2queues/tarvex").c_str(), 0700);
}

TEST(FailedRegistry, RefusedRegistryGivesWayToAPrivateOne) {
    const std::string reg = "tarvex: queue registry @R/os2queues";
    const RegistryCase cases[] = {
        {"a symbolic link to a directory",
         [](const TempTree& rt) {
             rt.Dir("elsewhere");
             rt.Link(rt.Path("elsewhere"), "os2queues");
         },
         "", "", worked, reg + ": a symbolic link" + usePrivate, 0, false},
        {"a plain file", [](const TempTree& rt) { rt.File("os2queues"); }, "", "", worked,
         reg + ": not a directory" + usePrivate, 0, false},
        {"a FIFO",
         [](const TempTree& rt) { ASSERT_EQ(mkfifo(rt.Path("os2queues").c_str(), 0600), 0); },
         "", "", worked, reg + ": not a directory" + usePrivate, 0, false},
        {"made by another user (root through su, or someone in /tmp)",
         [](const TempTree& rt) {
             rt.Dir("os2queues");
             ASSERT_EQ(chown(rt.Path("os2queues").c_str(), NOBODY, NOBODY), 0);
         },
         "", "", worked, reg + ": owned by another user" + usePrivate, 0, true},
        {"writable by others",
         [](const TempTree& rt) {
             rt.Dir("os2queues");
             chmod(rt.Path("os2queues").c_str(), 0777);
         },
         "", "", worked, reg + ": writable by group or others" + usePrivate, 0, false},
        {"its tarvex folder is a link",
         [](const TempTree& rt) {
             rt.Dir("os2queues");
             chmod(rt.Path("os2queues").c_str(), 0700);
             rt.Dir("elsewhere");
             rt.Link(rt.Path("elsewhere"), "os2queues/tarvex");
         },
         "", "", worked, reg + "/tarvex: a symbolic link" + usePrivate, 0, false},
        {"its tarvex folder is writable by the group",
         [](const TempTree& rt) {
             MakeRegistry(rt);
             chmod(rt.Path("os2queues/tarvex").c_str(), 0770);
         },
         "", "", worked, reg + "/tarvex: writable by group or others" + usePrivate, 0, false},
        {"its tarvex folder belongs to another user",
         [](const TempTree& rt) {
             MakeRegistry(rt);
             ASSERT_EQ(chown(rt.Path("os2queues/tarvex").c_str(), NOBODY, NOBODY), 0);
         },
         "", "", worked, reg + "/tarvex: owned by another user" + usePrivate, 0, true},
        {"XDG_RUNTIME_DIR gone (a logout under tmux)", [](const TempTree&) {}, "gone", "", worked,
         "tarvex: queue registry @R/gone/os2queues: No such file or directory" + usePrivate, 0,
         false},
        {"no set free: every data name is a directory",
         [](const TempTree& rt) {
             MakeRegistry(rt);
             char name[64];
             for (int set = 1; set <= 990; ++set) {
                 snprintf(name, sizeof name, "os2queues/tarvex/data.%03d", set);
                 rt.Dir(name);
             }
         },
         "", "", worked, reg + ": no queue set from 001 to 990 is free" + usePrivate, 0, false},
        {"the private registry cannot be made either", [](const TempTree&) {}, "gone", "gone",
         noQueues,
         "tarvex: queue registry @R/gone/os2queues: No such file or directory\n"
         "tarvex: private queue registry @T/gone/os2queues.XXXXXX: No such file or directory\n",
         2, false},
    };
    for (const RegistryCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRoot && geteuid() != 0) continue; // another user's entries need root
        TempTree rt, scratch, work;
        work.File("a", "foo\n");
        c.prepare(rt);
        RunResult r = RunTarvex({"foo", "a"}, work.root,
                                {{"XDG_RUNTIME_DIR", rt.Path(c.xdg)}, {"TMPDIR", scratch.Path(c.tmpdir)}});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(MaskMs(r.out), c.out);
        EXPECT_EQ(MaskTemp(r.err), Fill(c.err, rt.root, scratch.root));
        EXPECT_EQ(ExitCode(r.status), c.code);
        // The private registry went with the run; the refused one got nothing.
        EXPECT_EQ(Listing(scratch.root).size(), 2u);
        if (Exists(rt.Path("elsewhere"))) {
            EXPECT_EQ(Listing(rt.Path("elsewhere")).size(), 2u);
        }
    }
}

// The private registry of a running child, from its open lock files
// (REGISTRY/tarvex/NAME); empty if none is seen within 10 s.
std::string RegistryOf(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    for (int tries = 0; tries < 1000; ++tries) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::string target = std::filesystem::read_symlink(e.path(), ec).string();
            size_t at = target.find("/tarvex/data.");
            if (!ec && at != std::string::npos && target.find("os2queues.") != std::string::npos)
                return target.substr(0, at);
        }
        usleep(10000);
    }
    return "";
}

// A TMPDIR that group or others may write to without the sticky bit is not
// used for the private registry: /tmp is. The registry is gone after the
// run. The run's output blocks on a pipe not yet read, so that its registry
// can be seen while it stands.
TEST(FailedRegistry, PrivateRegistryShunsATmpdirOthersMayWrite) {
    TempTree rt, scratch, work;
    std::string lines;
    for (int i = 0; i < 40000; ++i) lines += "foo " + std::to_string(i) + "\n";
    work.File("a", lines);
    scratch.Dir("open");
    ASSERT_EQ(chmod(scratch.Path("open").c_str(), 0777), 0);
    scratch.Dir("sticky");
    ASSERT_EQ(chmod(scratch.Path("sticky").c_str(), 01777), 0);
    const std::string want = MaskMs(RunTarvex({"foo", "a"}, work.root).out);
    ASSERT_NE(want.find("\nTotal 1 files (388890 bytes)"), std::string::npos);
    for (const std::string tmpdir : {"open", "sticky"}) {
        SCOPED_TRACE(tmpdir);
        Child child;
        ASSERT_TRUE(child.Start({"foo", "a"}, work.root,
                                {{"XDG_RUNTIME_DIR", rt.Path("gone")},
                                 {"TMPDIR", scratch.Path(tmpdir)}}));
        std::string registry = RegistryOf(child.pid);
        child.Finish();
        ASSERT_FALSE(child.timedOut);
        EXPECT_EQ(MaskTemp(registry), (tmpdir == "open" ? "/tmp" : scratch.Path(tmpdir)) +
                                          "/os2queues.XXXXXX");
        EXPECT_EQ(child.err, "tarvex: queue registry " + rt.Path("gone") +
                                 "/os2queues: No such file or directory" + usePrivate);
        EXPECT_EQ(ExitCode(child.status), 0);
        EXPECT_TRUE(MaskMs(child.out) == want) << "the output differs from a plain run's";
        EXPECT_FALSE(registry.empty() || Exists(registry));
        EXPECT_EQ(Listing(scratch.Path(tmpdir)).size(), 2u);
    }
}

// Where /tmp will not do either (here a mount of a folder writable by all
// over it, in a mount name space of the child's own), the run says both and
// ends with 2, having made nothing.
TEST(FailedRegistry, NoSafeFolderForAPrivateRegistryIsSaid) {
    TempTree rt, scratch, work;
    work.File("a", "foo\n");
    scratch.Dir("open");
    ASSERT_EQ(chmod(scratch.root.c_str(), 0777), 0);
    ASSERT_EQ(chmod(scratch.Path("open").c_str(), 0777), 0);
    Child child;
    const std::string over = scratch.root;
    child.beforeExec = [&over] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(over.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
    };
    ASSERT_TRUE(child.Start({"foo", "a"}, work.root,
                            {{"XDG_RUNTIME_DIR", rt.Path("gone")}, {"TMPDIR", "/tmp/open"}}));
    child.Finish();
    ASSERT_FALSE(child.timedOut);
    if (ExitCode(child.status) == 77 || ExitCode(child.status) == 127)
        GTEST_SKIP() << "no mount name space of its own here";
    EXPECT_EQ(child.out, noQueues);
    EXPECT_EQ(child.err,
              "tarvex: queue registry " + rt.Path("gone") + "/os2queues: No such file or directory\n"
              "tarvex: private queue registry /tmp/open: writable by group or others without the "
              "sticky bit; /tmp: writable by group or others without the sticky bit\n");
    EXPECT_EQ(ExitCode(child.status), 2);
    EXPECT_EQ(Listing(scratch.root).size(), 3u); // ".", ".." and "open"
    EXPECT_EQ(Listing(scratch.Path("open")).size(), 2u);
}

// Something placed at a name's lock file spoils that name's set only: the run
// takes the next set, never hangs on a FIFO, and says nothing.
TEST(FailedRegistry, SpoiledNamesMoveTheRunToTheNextSet) {
    TempTree rt, work;
    work.File("a", "foo\n");
    work.File("target", "x");
    MakeRegistry(rt);
    const std::string dir = rt.Path("os2queues/tarvex/");
    ASSERT_EQ(mkfifo((dir + "data.001").c_str(), 0600), 0);
    rt.Dir("os2queues/tarvex/file.002");
    rt.Link(rt.Path("nowhere"), "os2queues/tarvex/ff32.003");
    rt.Link(work.Path("target"), "os2queues/tarvex/vio.004");
    int firstFree = 5;
    if (geteuid() == 0) {
        rt.File("os2queues/tarvex/data.005");
        ASSERT_EQ(chown((dir + "data.005").c_str(), NOBODY, NOBODY), 0);
        firstFree = 6;
    }
    RunResult r = RunTarvex({"foo", "a"}, work.root, {{"XDG_RUNTIME_DIR", rt.root}});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(MaskMs(r.out), worked);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ExitCode(r.status), 0);
    char name[64];
    for (const char* kind : {"data", "file", "ff32", "vio"}) {
        snprintf(name, sizeof name, "%s.%03d", kind, firstFree);
        EXPECT_TRUE(Exists(dir + name)) << name;
    }
    snprintf(name, sizeof name, "data.%03d", firstFree + 1);
    EXPECT_FALSE(Exists(dir + name)) << "a set beyond the first free one was tried";
}

struct RunCase {
    const char* name;
    std::vector<std::string> args;
    bool fullDisk; // standard output is /dev/full
    std::string out;
    std::string err;
    int code;
};

const std::string noSpace = "tarvex: error writing standard output: No space left on device\n";

TEST(FailedRun, EachFaultNamesItsCause) {
    std::string cyrillic; // 18 letters of two bytes each
    for (int i = 0; i < 18; ++i) cyrillic += "\xD0\x96";
    // 31 separators that count and 30 that do not: 32 positions, the most.
    std::string most;
    for (int i = 0; i < 10; ++i) most += "\\|^|a-|";
    most += std::string(31, '|');
    const RunCase cases[] = {
        {"a literal of 32 bytes", {std::string(32, 'p')}, false, "\nError in Init\n",
         "tarvex: the pattern has 32 bytes; a literal holds at most 31\n", 1},
        {"18 Cyrillic letters, ignoring case", {"-i", cyrillic}, false, "\nError in Init\n",
         "tarvex: the pattern has 36 bytes; a literal holds at most 31\n", 1},
        {"a hex pattern of 64 digits", {"-x" + std::string(64, '4')}, false, "\nError in Init\n",
         "tarvex: the hex pattern has 64 digits; a hex pattern holds at most 63\n", 1},
        {"a hex pattern of 63 digits is whole", {"-x" + std::string(63, '4'), "a"}, false,
         "\n" + Totals(1, 4), "", 0},
        {"an expression of 33 positions", {"-p" + std::string(32, '|')}, false,
         "\nError in Init\n",
         "tarvex: the expression has 33 positions; an expression holds at most 32\n", 1},
        {"an expression of 32 positions, separators escaped, removed, ending ranges",
         {"-p" + most, "a"}, false, "\n" + Totals(1, 4), "", 0},
        {"one separator more", {"-p" + most + "|"}, false, "\nError in Init\n",
         "tarvex: the expression has 33 positions; an expression holds at most 32\n", 1},
        {"usage to a full disk", {"-h"}, true, "", noSpace, 255},
        {"no arguments to a full disk", {}, true, "", noSpace, 255},
        {"no pattern to a full disk", {"-r"}, true, "", noSpace, 1},
        {"a pattern too long, to a full disk", {std::string(40, 'p')}, true, "",
         "tarvex: the pattern has 40 bytes; a literal holds at most 31\n" + noSpace, 1},
        {"a search to a full disk", {"foo", "a"}, true, "", noSpace, 2},
        {"a listing to a full disk", {"--", "a"}, true, "", noSpace, 2},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree work;
        work.File("a", "foo\n");
        Child child;
        ASSERT_TRUE(child.Start(c.args, work.root, {}, c.fullDisk ? "/dev/full" : nullptr));
        child.Finish();
        ASSERT_FALSE(child.timedOut);
        EXPECT_EQ(MaskMs(child.out), c.out);
        EXPECT_EQ(child.err, c.err);
        EXPECT_EQ(ExitCode(child.status), c.code);
    }
}

// A process limit (RLIMIT_NPROC) of a user that runs nothing else, so that
// with a limit of L the run has its main thread and L - 1 workers. Fewer
// workers than asked for search the same, byte for byte, a file split over
// them included, one alone too; without a worker the run ends with the
// message, the reason and exit code 2.
TEST(FailedRun, ProcessLimitGivesFewerWorkers) {
    SKIP_WHERE_THREADS_ARE_COUNTED();
    // Root is never held to the limit, and the processes of a shared user
    // (nobody) would count against it: as root the child runs as a user of
    // its own; as anyone else only the limit of 1 is sure.
    const bool root = geteuid() == 0;
    const uid_t user = root ? 0x40000000u + uid_t(getpid()) : geteuid();
    TempTree rt, work;
    ASSERT_EQ(chown(rt.root.c_str(), user, user), 0); // the registry of that user
    for (int i = 0; i < 30; ++i)
        work.File("f" + std::to_string(i), i % 3 ? "none here\n" : "a needle here\n");
    std::string big;
    for (int line = 0; big.size() < 80000; ++line) // five parts of 16 KiB
        big += "line " + std::to_string(line) + (line % 400 ? " plain\n" : " needle\n");
    work.File("big", big);
    const EnvChanges env = {{"TARVEX_RANGE_SIZE", "16384"}};
    EnvChanges userEnv = env;
    userEnv.push_back({"XDG_RUNTIME_DIR", rt.root});
    struct Case {
        rlim_t limit;
        std::vector<std::string> args;
    } cases[] = {
        {1, {"-j8", "needle"}}, {2, {"-j8", "needle"}}, {3, {"-j8", "needle"}},
        {4, {"-j8", "needle"}}, {6, {"-j8", "needle"}}, {4, {"-j8", "-b", "needle"}},
    };
    for (const Case& c : cases) {
        if (!root && c.limit > 1) continue;
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " " + c.args[1]);
        std::vector<std::string> one = c.args;
        one[0] = "-j1";
        RunResult want = RunTarvex(one, work.root, env);
        ASSERT_TRUE(want.Exited(0)) << want.err;
        Child child;
        const rlim_t limit = c.limit;
        child.beforeExec = [root, user, limit] {
            if (root && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                         setresuid(user, user, user) != 0))
                _exit(126);
            if (access(TARVEX_BIN, X_OK) != 0) _exit(77);
            struct rlimit r = {limit, limit};
            if (setrlimit(RLIMIT_NPROC, &r) != 0) _exit(126);
        };
        ASSERT_TRUE(child.Start(c.args, work.root, userEnv));
        child.Finish();
        ASSERT_FALSE(child.timedOut);
        if (ExitCode(child.status) == 77 || ExitCode(child.status) == 126)
            GTEST_SKIP() << "cannot run the program as another user with a process limit here";
        if (c.limit <= 1) {
            EXPECT_EQ(child.out, "\nError Creating Threads...\n");
            EXPECT_EQ(child.err, "tarvex: cannot start a thread: Resource temporarily unavailable\n");
            EXPECT_EQ(ExitCode(child.status), 2);
        } else {
            EXPECT_EQ(MaskMs(child.out), MaskMs(want.out));
            EXPECT_EQ(child.err, "");
            EXPECT_EQ(ExitCode(child.status), 0);
        }
    }
}

// A signal mask of a running process from /proc: "SigIgn:" the ignored
// signals, "SigCgt:" the caught ones.
uint64_t SignalMask(pid_t pid, const char* field) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    uint64_t mask = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, strlen(field)) == 0) mask = strtoull(line + strlen(field), nullptr, 16);
    fclose(f);
    return mask;
}

uint64_t Bit(int sig) {
    return uint64_t(1) << (sig - 1);
}

// A shell leaves SIGINT (and SIGQUIT) ignored in a background job, so that
// the Ctrl+C meant for the foreground does not reach it. Looked at while the
// run is held up by a standard output that nobody reads yet: the signals are
// still ignored then, and sent then they change nothing.
TEST(InheritedSignals, IgnoredAtStartStayIgnored) {
    const int lines = 20000;
    std::string content;
    for (int i = 0; i < lines; ++i) content += "needle " + std::to_string(i) + " of the haystack\n";
    TempTree plain;
    plain.File("big", content);
    RunResult alone = RunTarvex({"needle", "big"}, plain.root);
    ASSERT_EQ(ExitCode(alone.status), 0);
    const std::string expected = MaskMs(alone.out);
    ASSERT_GT(expected.size(), size_t(1) << 18); // far more than a pipe holds
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "ignored at start" : "default at start");
        TempTree work;
        work.File("big", content);
        Child child;
        child.beforeExec = [ignored] {
            if (!ignored) return;
            struct sigaction sa = {};
            sa.sa_handler = SIG_IGN;
            sigemptyset(&sa.sa_mask);
            if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGQUIT, &sa, nullptr) != 0)
                _exit(126);
        };
        ASSERT_TRUE(child.Start({"needle", "big"}, work.root));
        // Output flows once the walk runs, after the handler is installed (or
        // would be); it fills the pipe long before the run could end.
        double guard = MonotonicSeconds() + 60;
        while (child.Unread() == 0 && MonotonicSeconds() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(child.Unread(), 0);
        uint64_t ign = SignalMask(child.pid, "SigIgn:");
        uint64_t caught = SignalMask(child.pid, "SigCgt:");
        if (ignored) {
            EXPECT_EQ(ign & (Bit(SIGINT) | Bit(SIGQUIT)), Bit(SIGINT) | Bit(SIGQUIT));
            EXPECT_EQ(caught & Bit(SIGINT), 0u);
            // Twice: a handler installed over the ignored signal would be
            // reset by the first, and the second would end the process.
            kill(child.pid, SIGINT);
            kill(child.pid, SIGQUIT);
            kill(child.pid, SIGINT);
        } else {
            EXPECT_EQ(ign & Bit(SIGINT), 0u);
            EXPECT_NE(caught & Bit(SIGINT), 0u) << "the break handling is in place";
        }
        child.Finish();
        ASSERT_FALSE(child.timedOut);
        EXPECT_EQ(ExitCode(child.status), 0) << child.err;
        EXPECT_TRUE(MaskMs(child.out) == expected)
            << child.out.size() << " bytes instead of " << expected.size();
    }
}

} // namespace
