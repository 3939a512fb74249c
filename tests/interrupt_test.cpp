// Ctrl+C (SIGINT) against whole runs. The moments are made certain where
// they can be: a run whose standard output the test does not read cannot
// finish, so a signal sent while it is blocked lands in the walk or in the
// shutdown for sure; a second signal is sent only once the first has been
// taken (the handler is gone from /proc/PID/status). A spread of moments over
// a freely running run checks what holds wherever the signal lands.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"
#include "totals_line.h"

namespace {

const std::string breakMessage = "\n\ninterrupted by break signal\n\n";

// True while the process has a handler for SIGINT; gone is set once the
// process has ended (a zombie, or no longer there).
bool CatchesSigint(pid_t pid, bool* gone) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool caught = false;
    *gone = !f;
    while (std::getline(f, line)) {
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) *gone = true;
        if (line.rfind("SigCgt:", 0) == 0)
            caught = (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    }
    return caught;
}

// True when one of the process's threads is in a write to standard output.
bool InWriteToStdout(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string& tid : Listing(dir)) {
        if (tid[0] == '.') continue;
        std::ifstream f(dir + "/" + tid + "/syscall");
        long nr = -1;
        std::string fd;
        if (f >> nr >> fd && nr == SYS_write && fd == "0x1") return true;
    }
    return false;
}

// Bytes the process has written so far.
unsigned long long WrittenBytes(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (f >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// True when the process is stuck writing to standard output: in a write, and
// writing nothing for a while (a write in progress is not yet a stuck one).
bool BlockedWritingStdout(pid_t pid) {
    if (!InWriteToStdout(pid)) return false;
    unsigned long long before = WrittenBytes(pid);
    usleep(20000);
    return InWriteToStdout(pid) && WrittenBytes(pid) == before;
}

// Waits, reading standard output only when drain is set, until cond() holds;
// false after 60 s or when the child has ended first.
template <class Cond> bool WaitFor(Child& c, bool drain, Cond cond) {
    double until = MonotonicSeconds() + 60;
    while (MonotonicSeconds() < until) {
        if (cond()) return true;
        bool gone = false;
        CatchesSigint(c.pid, &gone);
        if (gone) return false;
        if (drain) c.Pump(0);
        usleep(200);
    }
    return false;
}

// Lets the run take a SIGINT just sent while its output is still blocked:
// the signal is delivered (its action reset), then the main thread acts on
// it within one of its wait slices.
void LetTheBreakLand(Child& c) {
    bool gone = false;
    WaitFor(c, false, [&] { return !CatchesSigint(c.pid, &gone); });
    usleep(50000);
}

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// An interrupted run: exit code 0, the message once, the totals line last;
// without the message the output is the empty first line, whole reports
// (header and match lines as isReport says) and the totals line.
template <class IsReport> RunTotals CheckInterrupted(const Child& c, IsReport isReport) {
    RunTotals t;
    EXPECT_FALSE(c.timedOut) << "no end within 60 s";
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0)
        << "status " << c.status << ", stderr:\n"
        << c.err.substr(0, 3000);
    EXPECT_EQ(Count(c.out, breakMessage), 1u);
    t = LastTotals(c.out);
    EXPECT_TRUE(t.ok) << "no totals line at the end";
    std::string rest = c.out;
    size_t at = rest.find(breakMessage);
    if (at != std::string::npos) rest.erase(at, breakMessage.size());
    EXPECT_EQ(rest.substr(0, 1), "\n");
    std::istringstream lines(rest.substr(1));
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    for (size_t i = 0; i + 1 < all.size(); ++i)
        if (!isReport(all[i])) {
            ADD_FAILURE() << "unexpected line " << i << ": '" << all[i] << "'";
            break;
        }
    return t;
}

// Writes size bytes of repeated 100-byte lines; every every-th line holds
// "needle".
void WriteRepeated(const std::string& path, size_t size, int every) {
    std::string block;
    for (int i = 0; block.size() < (1u << 20); ++i) {
        std::string line = i % every == 0 ? "line with a needle in it " : "plain line of text ";
        line.resize(99, '.');
        block += line + "\n";
    }
    block.resize(1u << 20);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    for (size_t done = 0; done < size; done += block.size())
        ASSERT_EQ(fwrite(block.data(), 1, std::min(block.size(), size - done), f),
                  std::min(block.size(), size - done));
    ASSERT_EQ(fclose(f), 0);
}

// A tree of dirs x subdirs x files small files below root/tree; every
// needleEvery-th file holds "needle".
void WriteTree(const TempTree& t, int dirs, int subdirs, int files, int needleEvery) {
    t.Dir("tree");
    int n = 0;
    for (int d = 0; d < dirs; ++d) {
        std::string dd = "tree/d" + std::to_string(d);
        t.Dir(dd);
        for (int s = 0; s < subdirs; ++s) {
            std::string ss = dd + "/s" + std::to_string(s);
            t.Dir(ss);
            for (int f = 0; f < files; ++f, ++n)
                t.File(ss + "/f" + std::to_string(f), n % needleEvery == 0 ? "needle\n" : "hay\n");
        }
    }
}

bool IsHeader(const std::string& l) {
    return l.rfind("-------- ", 0) == 0;
}

TEST(Interrupt, DuringTheWalk) {
    // 20,000 files with a match each: far more output than the pipe, the
    // output buffer and the queues hold, so with nobody reading the walk
    // stands still long before its end.
    TempTree t;
    WriteTree(t, 20, 10, 100, 1);
    Child c;
    ASSERT_TRUE(c.Start({"-r", "needle"}, t.Path("tree"), NoLeakCheck()));
    ASSERT_TRUE(WaitFor(c, false, [&] { return BlockedWritingStdout(c.pid); }))
        << "the run never blocked on its output";
    kill(c.pid, SIGINT);
    LetTheBreakLand(c);
    c.Finish();
    RunTotals tot =
        CheckInterrupted(c, [](const std::string& l) { return IsHeader(l) || l == "needle"; });
    EXPECT_LT(tot.files, 20000u) << "the walk was not cut short";
    // The reader drops the rest of the file in hand, so that one may be
    // short; it also runs up to 8 files ahead, whose bytes count although
    // the break leaves those files unsearched and uncounted.
    EXPECT_LE(tot.bytes, (tot.files + 8) * 7);
    EXPECT_GE(tot.bytes + 7, tot.files * 7);
}

// One long file of 32 MiB, every every-th line a report, run with args while
// nobody reads the output; a SIGINT once the run is blocked on it. The run
// ends as an interrupted one, inside that file.
template <class IsReport>
void InterruptBlockedOnLongFile(std::vector<std::string> args, int every, IsReport isReport) {
    TempTree t;
    const size_t size = 32u << 20;
    WriteRepeated(t.Path("long.txt"), size, every);
    args.push_back("needle");
    args.push_back("long.txt");
    Child c;
    ASSERT_TRUE(c.Start(args, t.root, NoLeakCheck()));
    ASSERT_TRUE(WaitFor(c, false, [&] { return BlockedWritingStdout(c.pid); }))
        << "the run never blocked on its output";
    kill(c.pid, SIGINT);
    LetTheBreakLand(c);
    c.Finish();
    RunTotals tot = CheckInterrupted(c, isReport);
    EXPECT_EQ(tot.files, 1u);
    EXPECT_LT(tot.bytes, size) << "the search went on to the end of the file";
}

TEST(Interrupt, DuringTheShutdown) {
    // One mask, one long file: the walk is over at once and main waits for
    // the worker, which waits for the output that nobody reads. One worker:
    // several would have read the file's parts before the output blocks.
    InterruptBlockedOnLongFile({"-j1"}, 50, [](const std::string& l) {
        return IsHeader(l) || l.rfind("line with a needle in it ", 0) == 0;
    });
}

TEST(Interrupt, WhileSplitPartsWaitForThePrinter) {
    // The long file split over four workers, half its lines reports: far
    // more output than the run may hold, so with nobody reading, its later
    // parts wait to be handed out when the signal comes. Reports are cut at
    // the chunk borders: any piece of a matching line.
    std::string line = "line with a needle in it ";
    line.resize(99, '.');
    InterruptBlockedOnLongFile({"-j4"}, 2, [&](const std::string& l) {
        return IsHeader(l) || (!l.empty() && line.find(l) != std::string::npos);
    });
}

// Many files with every line a report, read as fast as they come: files
// behind the head hold their output while the head's streams. After the
// message nothing may follow but the totals line: no report, no header of a
// file that had not begun to print, whatever the workers and the mode.
TEST(Interrupt, NothingButTheTotalsFollowsTheMessage) {
    TempTree t;
    for (int i = 0; i < 60; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%02d.txt", i);
        WriteRepeated(t.Path(name), 400u << 10, 1);
    }
    const std::vector<std::vector<std::string>> cases = {
        {"-j1"}, {"-j8"}, {"-j8", "-b"}, {"-j3", "-a"}};
    int interrupted = 0;
    for (int delay : {1, 3, 8, 15, 30})
        for (const auto& options : cases) {
            std::vector<std::string> args = options;
            args.push_back("needle");
            args.push_back("*.txt");
            std::string what = "with";
            for (const std::string& o : options) what += " " + o;
            what += ", " + std::to_string(delay) + " ms after the first output";
            Child c;
            ASSERT_TRUE(c.Start(args, t.root, NoLeakCheck())) << what;
            while (c.out.size() < 2 && c.Pump(1)) {
            }
            c.Pump(delay);
            kill(c.pid, SIGINT);
            c.Finish();
            EXPECT_FALSE(c.timedOut) << what;
            size_t at = c.out.find(breakMessage);
            if (at == std::string::npos) continue; // the run was over
            ++interrupted;
            std::string after = c.out.substr(at + breakMessage.size());
            EXPECT_TRUE(std::regex_match(
                after, std::regex("Total [0-9]+ files \\([0-9]+ bytes\\) processed in [0-9]+ ms\n")))
                << what << ": after the message, " << after.size() << " bytes:\n"
                << after.substr(0, 300);
        }
    EXPECT_GE(interrupted, 10);
}

// With -n the message goes to standard error between the empty first line
// and the totals line; standard output holds whole results alone.
TEST(Interrupt, WithLineNumbersTheMessageIsOnStandardError) {
    TempTree t;
    for (int i = 0; i < 40; ++i) WriteRepeated(t.Path("f" + std::to_string(i) + ".txt"), 400u << 10, 1);
    const std::regex result("f[0-9]+\\.txt:[0-9]+:line with a needle in it \\.*");
    const std::regex err("\n" + breakMessage + "Total [0-9]+ files \\([0-9]+ bytes\\) processed in [0-9]+ ms\n");
    int interrupted = 0;
    for (int delay : {1, 3, 8, 15, 30}) {
        Child c;
        ASSERT_TRUE(c.Start({"-j4", "-n", "needle", "*.txt"}, t.root, NoLeakCheck()));
        while (c.out.empty() && c.Pump(1)) {
        }
        c.Pump(delay);
        kill(c.pid, SIGINT);
        c.Finish();
        EXPECT_FALSE(c.timedOut);
        EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status;
        if (c.err.find(breakMessage) == std::string::npos) continue; // the run was over
        ++interrupted;
        EXPECT_TRUE(std::regex_match(c.err, err)) << c.err.substr(0, 300);
        ASSERT_FALSE(c.out.empty());
        EXPECT_EQ(c.out.back(), '\n');
        std::istringstream lines(c.out);
        std::string line;
        for (int n = 0; std::getline(lines, line); ++n)
            if (!std::regex_match(line, result)) {
                ADD_FAILURE() << "line " << n << ": " << line.substr(0, 200);
                break;
            }
    }
    EXPECT_GE(interrupted, 1);
}

TEST(Interrupt, SecondSigintEndsTheProcess) {
    TempTree t;
    WriteRepeated(t.Path("long.txt"), 32u << 20, 50);
    Child c;
    ASSERT_TRUE(c.Start({"needle", "long.txt"}, t.root, NoLeakCheck()));
    // Blocked on its output, the run cannot end before the second signal.
    ASSERT_TRUE(WaitFor(c, false, [&] { return BlockedWritingStdout(c.pid); }));
    bool gone = false;
    ASSERT_TRUE(CatchesSigint(c.pid, &gone)) << "no SIGINT handler during the walk";
    kill(c.pid, SIGINT);
    // Two signals pending at once would count as one: the second goes only
    // after the first has been taken and the handler reset.
    ASSERT_TRUE(WaitFor(c, false, [&] { return !CatchesSigint(c.pid, &gone); }));
    kill(c.pid, SIGINT);
    c.Finish();
    EXPECT_FALSE(c.timedOut);
    EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGINT) << "status " << c.status;
    EXPECT_FALSE(LastTotals(c.out).ok) << "a totals line after the second SIGINT";
}

TEST(Interrupt, AtSpreadMoments) {
    // A long file first (the root's files come before its subdirectories),
    // then 20,000 small ones: the signal lands in the walk, while main waits
    // on a full path queue, during the shutdown, or after the run's end.
    TempTree t;
    const size_t size = 300u << 20;
    WriteRepeated(t.Path("long.txt"), size, 1 << 30); // a needle line per MiB
    WriteTree(t, 20, 10, 100, 97);
    t.File("notes", "");
    // Moments are counted from the handler's installation; none for a
    // negative delay.
    auto run = [&](double delay, Child& c) {
        ASSERT_TRUE(c.Start({"-r", "needle"}, t.root, NoLeakCheck()));
        bool gone = false;
        if (delay >= 0 && WaitFor(c, true, [&] { return CatchesSigint(c.pid, &gone); })) {
            c.Pump(int(delay * 1000));
            kill(c.pid, SIGINT);
        }
        c.Finish();
    };
    Child ref;
    double began = MonotonicSeconds();
    run(-1, ref); // no signal: the whole run, and its length
    double length = MonotonicSeconds() - began;
    ASSERT_EQ(ExitCode(ref.status), 0);
    RunTotals whole = LastTotals(ref.out);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.bytes, size + 207 * 7 + (20000 - 207) * 4); // 207 files hold a needle

    const int moments = 12;
    int interrupted = 0;
    for (int i = 0; i < moments; ++i) {
        double delay = 1.5 * length * i / (moments - 1); // the last ones after the end
        SCOPED_TRACE("SIGINT " + std::to_string(delay) + " s after the handler's installation");
        Child c;
        run(delay, c);
        if (Count(c.out, breakMessage) == 0) {
            // Only when the signal came after the last point where the run
            // looks for it: then it is the whole run, unchanged.
            EXPECT_EQ(ExitCode(c.status), 0);
            EXPECT_EQ(MaskMs(c.out), MaskMs(ref.out));
            continue;
        }
        ++interrupted;
        RunTotals tot = CheckInterrupted(c, [](const std::string& l) {
            return IsHeader(l) || l == "needle" || l.rfind("line with a needle in it ", 0) == 0;
        });
        EXPECT_LE(tot.files, whole.files);
        EXPECT_LE(tot.bytes, whole.bytes);
    }
    printf("run of %.3f s: %d of %d moments interrupted it\n", length, interrupted, moments);
    // Right after the installation the long file alone keeps the run going.
    EXPECT_GE(interrupted, 1);
}

} // namespace
