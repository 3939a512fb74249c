// Large files scanned from mapped views: the host layer's catch of a read
// past a file cut shorter (only the calling thread's own view; every other
// SIGBUS keeps its action), the same output as the read path, and a file cut
// while it is scanned, which ends the run as a read would have found it.
#include <gtest/gtest.h>
#include "child_process.h"
#include "os2.h"
#include "temp_tree.h"
#include "totals_line.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const bool sanitized = TARVEX_SANITIZE[0] != 0;
const std::string NEVER_MAP = "18446744073709551615";

// Opens a file of the tree as the workers do: the entry of its directory.
STREAM* OpenEntry(const TempTree& t, const std::string& name) {
    HOSTDIR* d = nullptr;
    if (HostDirOpenPath((t.root + "/").c_str(), &d) != NO_ERROR) return nullptr;
    STREAM* s = StreamOpenAt(d, name.c_str(), "rb");
    HostDirRelease(d);
    return s;
}

// What a function run over a view read: the bytes from `from` on, up to
// `to`, summed; `reached` counts them, stored before each read (the fence
// keeps the store ahead of the read that may fault).
struct ViewRead {
    const unsigned char* bytes;
    size_t from, to;
    size_t reached = 0;
    unsigned long sum = 0;
};

void ReadView(void* arg) {
    ViewRead* r = static_cast<ViewRead*>(arg);
    for (size_t i = r->from; i < r->to; ++i) {
        r->reached = i - r->from;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r->sum += *static_cast<volatile const unsigned char*>(r->bytes + i);
    }
    r->reached = r->to - r->from;
}

bool SigbusBlocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGBUS) == 1;
}

// A view of four pages of 'a' whose file is then cut to a page and 100
// bytes: the rest of that page reads as zeros, a read of a later page is
// abandoned there, and that again and again (the catch stays armed and the
// signal mask is as before).
TEST(FileMap, AReadPastTheCutIsAbandonedThere) {
    TempTree t;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    t.File("f", std::string(4 * page, 'a'));
    STREAM* s = OpenEntry(t, "f");
    ASSERT_NE(s, nullptr);
    STREAMVIEW v;
    ASSERT_TRUE(StreamMapView(s, 0, 4 * page, &v));
    ViewRead whole{v.bytes, 0, 4 * page};
    EXPECT_EQ(StreamViewRun(&v, ReadView, &whole), 0);
    EXPECT_EQ(whole.sum, 4 * page * 'a');

    ASSERT_EQ(truncate(t.Path("f").c_str(), off_t(page + 100)), 0);
    for (int round = 0; round < 3; ++round) {
        ViewRead cut{v.bytes, page / 2, 3 * page};
        EXPECT_EQ(StreamViewRun(&v, ReadView, &cut), 1) << "round " << round;
        EXPECT_EQ(cut.reached, 2 * page - page / 2) << "the fault at the page past the cut";
        EXPECT_EQ(cut.sum, (page / 2 + 100) * 'a') << "the cut page's rest reads as zeros";
        EXPECT_FALSE(SigbusBlocked());
    }
    ViewRead before{v.bytes, 0, page + 100};
    EXPECT_EQ(StreamViewRun(&v, ReadView, &before), 0);
    EXPECT_EQ(before.sum, (page + 100) * 'a');
    StreamUnmapView(&v);
    StreamClose(s);
}

// Threads that each read past the cut of their own view, at once: each
// catches its own faults.
TEST(FileMap, EachThreadCatchesTheFaultsOfItsOwnView) {
    TempTree t;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const int THREADS = 4, ROUNDS = 200;
    std::vector<STREAM*> streams(THREADS);
    std::vector<STREAMVIEW> views(THREADS);
    for (int i = 0; i < THREADS; ++i) {
        std::string name = "f" + std::to_string(i);
        t.File(name, std::string(3 * page, char('a' + i)));
        streams[i] = OpenEntry(t, name);
        ASSERT_NE(streams[i], nullptr);
        ASSERT_TRUE(StreamMapView(streams[i], 0, 3 * page, &views[i]));
        ASSERT_EQ(truncate(t.Path(name).c_str(), off_t(page)), 0);
    }
    std::atomic<int> caught{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < ROUNDS; ++r) {
                ViewRead past{views[i].bytes, page - 1, 3 * page};
                if (StreamViewRun(&views[i], ReadView, &past) == 1 && past.reached == 1 &&
                    past.sum == unsigned('a' + i))
                    caught.fetch_add(1);
                else
                    wrong.fetch_add(1);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(caught.load(), THREADS * ROUNDS);
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < THREADS; ++i) {
        StreamUnmapView(&views[i]);
        StreamClose(streams[i]);
    }
}

// How a child that maps f and g, both cut to one page, meets a SIGBUS that
// the catch must leave alone.
enum OtherFault { viewOutsideRun, otherMappingInsideRun, sentInsideRun };

void MeetOtherFault(const TempTree& t, OtherFault how) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    STREAM* s = OpenEntry(t, "f");
    STREAMVIEW v;
    if (!s || !StreamMapView(s, 0, 3 * page, &v)) _exit(3);
    int fd = open(t.Path("g").c_str(), O_RDONLY);
    void* other = mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
    if (other == MAP_FAILED) _exit(3);
    if (truncate(t.Path("f").c_str(), off_t(page)) || truncate(t.Path("g").c_str(), off_t(page)))
        _exit(3);
    ViewRead r{static_cast<const unsigned char*>(other), 0, 3 * page};
    switch (how) {
    case viewOutsideRun:
        (void)*static_cast<volatile const unsigned char*>(v.bytes + 2 * page);
        break;
    case otherMappingInsideRun:
        StreamViewRun(&v, ReadView, &r);
        break;
    case sentInsideRun:
        StreamViewRun(&v, [](void*) { raise(SIGBUS); }, nullptr);
        break;
    }
    _exit(0);
}

// A SIGBUS that is not a read of the calling thread's view inside
// StreamViewRun ends the process as it would have without the catch (under
// a sanitizer, its own report ends it).
TEST(FileMap, EveryOtherSigbusKeepsItsAction) {
    TempTree t;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    t.File("f", std::string(3 * page, 'a'));
    t.File("g", std::string(3 * page, 'b'));
    auto killedByIt = [](int status) {
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) return true;
        return sanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3;
    };
    EXPECT_EXIT(MeetOtherFault(t, viewOutsideRun), killedByIt, "") << "a read of the view outside a run";
    t.File("f", std::string(3 * page, 'a'));
    t.File("g", std::string(3 * page, 'b'));
    EXPECT_EXIT(MeetOtherFault(t, otherMappingInsideRun), killedByIt, "")
        << "a read of another mapping inside a run";
    t.File("f", std::string(3 * page, 'a'));
    t.File("g", std::string(3 * page, 'b'));
    EXPECT_EXIT(MeetOtherFault(t, sentInsideRun), killedByIt, "") << "a SIGBUS sent inside a run";
}

// Lines of about 60 bytes; those with `needle` hold it.
std::string Line(const char* kind, size_t i) {
    char buf[80];
    snprintf(buf, sizeof buf, "%s %08zu %s\n", kind, i,
             "and some text to make the line long enough");
    return buf;
}

// Files that take every turn between the views and the read path: matches
// at and across chunk and window borders, a CR LF pair across a chunk
// border, the first CR late in the file and just after a match, a lone CR,
// a final 0x1A, NULs, a size that is a multiple of the chunk, a hole.
void WriteFixture(const TempTree& t) {
    const size_t CHUNK = 16384, WINDOW = 4u << 20;
    auto body = [](size_t size, size_t every) {
        std::string s;
        for (size_t i = 0; s.size() < size; ++i) s += Line(i % every == 0 ? "needle" : "hay", i);
        s.resize(size);
        return s;
    };
    // A match ending at every place around 24 chunk borders.
    std::string borders = body(30 * CHUNK, 1000);
    for (size_t k = 1; k < 25; ++k) borders.replace(k * CHUNK - 1 - (k % 8), 6, "needle");
    t.File("borders.txt", borders);
    // Nine MiB: matches around the window borders, the first CR (a pair)
    // across the last one.
    std::string windows = body(9u << 20, 5000);
    for (size_t at : {WINDOW - 3, 2 * WINDOW - 6, 2 * WINDOW + 1})
        windows.replace(at, 6, "needle");
    windows.replace(8 * 1024 * 1024 - 1, 2, "\r\n"); // a pair across a window border
    windows.replace(8 * 1024 * 1024 + 777, 1, "\r");
    t.File("windows.txt", windows);
    std::string late = body(40 * CHUNK, 300);
    late.replace(20 * CHUNK - 1, 2, "\r\n"); // a pair across a border
    t.File("pair-across.txt", late);
    std::string crAfterMatch = body(40 * CHUNK, 100000);
    crAfterMatch.replace(17 * CHUNK + 100, 6, "needle");
    crAfterMatch[17 * CHUNK + 5000] = '\r';
    t.File("cr-after-match.txt", crAfterMatch);
    std::string crlf;
    for (size_t i = 0; crlf.size() < 30 * CHUNK; ++i) {
        std::string l = Line(i % 200 == 0 ? "needle" : "hay", i);
        if (i > 2000) l.insert(l.size() - 1, "\r");
        crlf += l;
    }
    crlf += "\x1a";
    t.File("crlf-late-1a.txt", crlf);
    std::string lone = body(30 * CHUNK, 400);
    lone[11 * CHUNK + 10] = '\r';
    t.File("lone-cr.txt", lone);
    std::string nul = body(30 * CHUNK, 400);
    for (size_t k = 0; k < 30; ++k) nul[k * CHUNK + 123] = '\0';
    t.File("nul.txt", nul + "\r\x1a");
    t.File("multiple.txt", body(32 * CHUNK, 700));
    t.File("last-1a.txt", body(20 * CHUNK + 5, 700) + "\x1a");
    // A hole in the middle, and pairs after the first match.
    std::string head = "needle first\r\n" + body(5 * CHUNK, 900);
    t.File("holes.txt", head);
    int fd = open(t.Path("holes.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string tail = "tail\r\nneedle\r\n";
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(3u << 20)), ssize_t(tail.size()));
    close(fd);
}

// Every mode over the fixture, with every file mapped (from a size of one
// byte on) and with none: byte for byte the same output. The second pattern
// matches a thousand lines in a row of each file.
TEST(MappedScan, DeliversWhatTheReadPathDelivers) {
    TempTree t;
    WriteFixture(t);
    const std::vector<std::vector<std::string>> modes = {
        {},           {"-b"},       {"-0"}, {"-1f"}, {"-1"}, {"-f"}, {"-s"},
        {"-b", "-0"}, {"-b", "-f"}, {"-i"}, {"-0", "-f"}};
    for (const auto& mode : modes)
        for (const char* pattern : {"needle", "y 00001"}) {
            std::vector<std::string> args = {"-j1"};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(pattern);
            args.push_back("*");
            std::string what;
            for (const std::string& a : args) what += " " + a;
            RunResult read = RunTarvex(args, t.root, {{"TARVEX_MAP_SIZE", NEVER_MAP}});
            // A mapping of two windows: the nine MiB file crosses to a
            // second one at 8 MiB, where a match and a CR LF pair straddle
            // the border.
            RunResult mapped = RunTarvex(args, t.root,
                                         {{"TARVEX_MAP_SIZE", "1"}, {"TARVEX_MAP_REGION", "2"}});
            // Every view followed by windows read, then a view again.
            RunResult turns = RunTarvex(args, t.root,
                                        {{"TARVEX_MAP_SIZE", "1"}, {"TARVEX_MAP_FAULTS", "0"}});
            ASSERT_TRUE(read.Exited(0)) << what << "\n" << read.err;
            EXPECT_TRUE(mapped.Exited(0)) << what << "\n" << mapped.err;
            EXPECT_EQ(MaskMs(mapped.out), MaskMs(read.out)) << what;
            EXPECT_TRUE(turns.Exited(0)) << what << "\n" << turns.err;
            EXPECT_EQ(MaskMs(turns.out), MaskMs(read.out)) << what;
            // Split files whose parts are scanned from views: parts of one
            // window and less (several reads each where they are read), of
            // three windows (each let go in its part), every part after a
            // view read.
            std::vector<std::string> argsN = args;
            argsN[0] = "-j3";
            const std::vector<EnvChanges> splits = {
                {{"TARVEX_MAP_SIZE", "1"}, {"TARVEX_RANGE_SIZE", "1048576"}},
                {{"TARVEX_MAP_SIZE", "1"}, {"TARVEX_RANGE_SIZE", "65536"}},
                {{"TARVEX_MAP_SIZE", "1"}, {"TARVEX_RANGE_SIZE", "1048576"}, {"TARVEX_MAP_FAULTS", "0"}},
            };
            for (const EnvChanges& env : splits) {
                RunResult parts = RunTarvex(argsN, t.root, env);
                EXPECT_TRUE(parts.Exited(0)) << what << " -j3\n" << parts.err;
                EXPECT_EQ(MaskMs(parts.out), MaskMs(read.out))
                    << what << " -j3, parts of " << env[1].second.value_or("")
                    << (env.size() > 2 ? ", read after each view" : "");
            }
        }
}

// A file of 40 MiB as the program maps it by default: just written, its page
// cache is likely in small pieces, so that windows are read between views.
// Matches around every window border; the same output.
TEST(MappedScan, DefaultViewsGiveWayToTheReadPathUnseen) {
    TempTree t;
    std::string content;
    for (size_t i = 0; content.size() < (40u << 20); ++i)
        content += Line(i % 3000 == 0 ? "needle" : "hay", i);
    for (size_t k = 1; k < 10; ++k) content.replace((k << 22) - k, 6, "needle");
    t.File("big.txt", content);
    const std::vector<std::string> args = {"-j1", "needle", "big.txt"};
    RunResult read = RunTarvex(args, t.root, {{"TARVEX_MAP_SIZE", NEVER_MAP}});
    RunResult mapped = RunTarvex(args, t.root, {{"TARVEX_MAP_SIZE", std::nullopt}});
    ASSERT_TRUE(read.Exited(0));
    EXPECT_TRUE(mapped.Exited(0));
    EXPECT_EQ(MaskMs(mapped.out), MaskMs(read.out));
    // Split as by default, into parts of a window each, scanned from views
    // of them; and into parts of three windows, each window let go in turn.
    for (const char* range : {"", "12582912"}) {
        for (const std::vector<std::string>& argsN :
             {std::vector<std::string>{"-j3", "needle", "big.txt"},
              std::vector<std::string>{"-j2", "-n", "needle", "big.txt"}}) {
            EnvChanges env = {{"TARVEX_MAP_SIZE", std::nullopt}};
            env.push_back({"TARVEX_RANGE_SIZE", *range ? std::optional<std::string>(range) : std::nullopt});
            RunResult parts = RunTarvex(argsN, t.root, env);
            EXPECT_TRUE(parts.Exited(0)) << argsN[0] << " " << argsN[1] << " " << range;
            if (argsN[1] == "-n") {
                std::vector<std::string> one = argsN;
                one[0] = "-j1";
                RunResult numbered = RunTarvex(one, t.root, {{"TARVEX_MAP_SIZE", NEVER_MAP}});
                EXPECT_EQ(MaskMs(parts.out), MaskMs(numbered.out)) << "-n, parts " << range;
            } else {
                EXPECT_EQ(MaskMs(parts.out), MaskMs(read.out)) << "parts " << range;
            }
        }
    }
}

// A file of 16 MiB whose lines all hold a match up to 10 MiB (so that the
// scan keeps pace with a reader of its output), a few after it; cut once
// the first output has come. The run ends as usual, with the bytes that
// were there, and prints what the read path prints for them: every report
// once.
TEST(MappedScan, AFileCutWhileScannedEndsAsAReadWouldFindIt) {
    const size_t MIB = 1u << 20;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        size_t cut;
        bool turns = false; // windows read between views
    } cases[] = {
        {"text, cut in a chunk's second page, where every line matches", {}, 8 * MIB + 5000},
        {"text, cut in a chunk's last page, where every line matches", {}, 8 * MIB + 5 * 16384 - 50},
        {"text, cut in the last page of a span without a match", {}, 12 * MIB + 262144 - 4000},
        {"binary, cut at a page border, where no line matches", {"-b"}, 12 * MIB + 3 * 16384},
        {"binary, cut inside a chunk, where every line matches", {"-b"}, 6 * MIB + 7},
        {"text, windows read between views, cut in a window read", {}, 6 * MIB + 5000, true},
    };
    std::string content;
    for (size_t i = 0; content.size() < 16 * MIB; ++i)
        content += Line(content.size() < 10 * MIB || i % 20000 == 0 ? "needle" : "filler", i);
    content.resize(16 * MIB);
    for (const Case& c : cases) {
        TempTree t;
        t.File("big.txt", content);
        std::vector<std::string> args = {"-j1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("needle");
        args.push_back("big.txt");
        Child child;
        // Mapped to its end, however the page cache holds it.
        EnvChanges env = {{"TARVEX_MAP_SIZE", "1"}};
        if (c.turns) env.push_back({"TARVEX_MAP_FAULTS", "0"});
        ASSERT_TRUE(child.Start(args, t.root, env)) << c.what;
        while (child.out.empty() && child.Pump(10)) {
        }
        ASSERT_EQ(truncate(t.Path("big.txt").c_str(), off_t(c.cut)), 0) << c.what;
        child.Finish(300);
        EXPECT_TRUE(child.Exited(0)) << c.what << ": status " << child.status << "\n" << child.err;
        RunTotals tot = LastTotals(child.out);
        EXPECT_TRUE(tot.ok) << c.what;
        EXPECT_EQ(tot.files, 1u) << c.what;
        EXPECT_EQ(tot.bytes, c.cut) << c.what;
        RunResult read = RunTarvex(args, t.root, {{"TARVEX_MAP_SIZE", NEVER_MAP}});
        ASSERT_TRUE(read.Exited(0)) << c.what;
        EXPECT_TRUE(MaskMs(child.out) == MaskMs(read.out))
            << c.what << ": " << child.out.size() << " bytes of output against "
            << read.out.size() << " from a read of what is left";
    }
}

// A split file whose parts are scanned from views, cut while its parts are
// searched. Parts searched before the cut may report what they saw then,
// but nothing is reported twice or out of order, every report is a line of
// the file as written, and the run ends as usual.
TEST(MappedScan, ASplitFileCutWhileItsPartsAreScannedReportsEachLineOnce) {
    const size_t MIB = 1u << 20;
    std::string content;
    for (size_t i = 0; content.size() < 16 * MIB; ++i)
        content += Line(content.size() < 10 * MIB || i % 20000 == 0 ? "needle" : "filler", i);
    content.resize(16 * MIB);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        size_t cut;
        const char* faults; // TARVEX_MAP_FAULTS, or null
    } cases[] = {
        {"text, cut in a chunk's second page", {"-j3"}, 8 * MIB + 5000, nullptr},
        {"binary, cut inside a chunk", {"-j2", "-b"}, 6 * MIB + 7, nullptr},
        {"text, parts read after each view", {"-j3"}, 7 * MIB + 100, "0"},
        {"numbered, cut at a page border", {"-j2", "-n"}, 9 * MIB + 3 * 16384, nullptr},
    };
    for (const Case& c : cases) {
        TempTree t;
        t.File("big.txt", content);
        std::vector<std::string> args = c.args;
        args.push_back("needle");
        args.push_back("big.txt");
        Child child;
        EnvChanges env = {{"TARVEX_MAP_SIZE", "1"}, {"TARVEX_RANGE_SIZE", "1048576"}};
        if (c.faults) env.push_back({"TARVEX_MAP_FAULTS", std::string(c.faults)});
        ASSERT_TRUE(child.Start(args, t.root, env)) << c.what;
        while (child.out.empty() && child.Pump(10)) {
        }
        ASSERT_EQ(truncate(t.Path("big.txt").c_str(), off_t(c.cut)), 0) << c.what;
        child.Finish(300);
        EXPECT_TRUE(child.Exited(0)) << c.what << ": status " << child.status << "\n" << child.err;
        // -n puts the totals line on standard error.
        const bool numbered = c.args.back() == "-n";
        RunTotals tot = LastTotals(numbered ? child.err : child.out);
        EXPECT_TRUE(tot.ok) << c.what;
        EXPECT_EQ(tot.files, 1u) << c.what;
        EXPECT_GE(tot.bytes, c.cut) << c.what;
        EXPECT_LE(tot.bytes, content.size()) << c.what;
        // The reports, each a piece of a line of the content (a line that
        // runs on past its chunk's end is reported up to it), later ones
        // further on.
        // The numbered form is path:line:text, the other the text after a header.
        size_t from = 0, lines = 0, at = 0;
        if (!numbered) {
            at = child.out.find("\n-------- ");
            ASSERT_NE(at, std::string::npos) << c.what;
            at = child.out.find('\n', at + 1) + 1;
        }
        for (size_t end; (end = child.out.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = child.out.substr(at, end - at + 1);
            if (line.rfind("Total ", 0) == 0 || line == "\n") break;
            if (numbered) line = line.substr(line.find(':', line.find(':') + 1) + 1);
            line.pop_back();
            // The binary form, "  Offset N : HEX (text)": its bytes, from the hex.
            if (line.rfind("  Offset ", 0) == 0) {
                const size_t hex = line.find(" : ") + 3;
                std::string bytes;
                for (size_t k = hex; k + 1 < line.size() && line[k] != ' '; k += 2)
                    bytes += char(std::stoi(line.substr(k, 2), nullptr, 16));
                line = bytes;
            }
            const size_t found = content.find(line, from);
            ASSERT_NE(found, std::string::npos) << c.what << ": a line reported twice, out of order "
                                                << "or not in the file: " << line;
            from = found + line.size();
            ++lines;
        }
        EXPECT_GT(lines, 0u) << c.what;
    }
}

} // namespace
