// Whole runs of the program against hostile trees, files that change while
// they are read, odd content and names, failing output, many runs at once and
// Ctrl+C at random moments. Every run is a child process of the shared helper
// (a deadline: it is killed and the case fails when it passes; the test
// process's private queue registry), with its totals line and exit code
// checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"
#include "totals_line.h"

namespace {

using Clock = std::chrono::steady_clock;

const double DEADLINE_SECONDS = 60;

// What a child left, with the reason when it could not be started.
RunResult Outcome(Child& c) {
    RunResult r;
    r.out = c.out;
    r.err = c.startError.empty() ? c.err : c.startError;
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
}

// The output with the elapsed milliseconds of the totals line masked.
std::string Masked(const std::string& out) {
    static const std::regex ms("processed in [0-9]+ ms\n$");
    return std::regex_replace(out, ms, "processed in # ms\n");
}

std::string TotalsLine(unsigned long long files, unsigned long long bytes) {
    return "Total " + std::to_string(files) + " files (" + std::to_string(bytes) +
           " bytes) processed in # ms\n";
}

// The file headers that a run printed, sorted.
std::vector<std::string> Headers(const std::string& out) {
    std::vector<std::string> h;
    size_t at = 0;
    while ((at = out.find("-------- ", at)) != std::string::npos) {
        if (at == 0 || out[at - 1] == '\n') {
            size_t end = out.find('\n', at);
            h.push_back(out.substr(at + 9, end - at - 9));
        }
        at += 9;
    }
    std::sort(h.begin(), h.end());
    return h;
}

// The lines of a text, sorted (standard error of several workers).
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

void WriteBig(const std::string& path, size_t size, char fill) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, fill);
    for (size_t done = 0; done < size;) {
        size_t n = std::min(block.size(), size - done);
        ASSERT_EQ(write(fd, block.data(), n), ssize_t(n));
        done += n;
    }
    close(fd);
}

// ---- Hostile trees ------------------------------------------------------------

TEST(HostileTree, SpecialEntriesAndLoopsSkippedLockedPartsSaid) {
    TempTree t;
    t.File("plain.txt", "hello x\n");
    t.File(".hidden.txt", "x\n");
    t.Link("plain.txt", "filelink");
    t.Link("nowhere", "dangling");
    t.Link(".", "loopself");
    t.Link("..", "loopup");
    t.Link("/", "rootlink");
    ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0666), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = t.Path("sock");
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    t.Dir("sub");
    t.File("sub/a.txt", "x a\n");
    t.Link("../sub", "sub/again");
    t.Link("../fifo", "sub/fifolink");
    t.Dir(".hiddendir");
    t.File(".hiddendir/h.txt", "x\n");
    t.Dir("locked");
    t.File("locked/secret.txt", "x\n");
    t.Dir("listless");
    t.File("listless/inside.txt", "x\n");
    t.File("noread.txt", "x\n");
    // Closed to user 65534 (the tree belongs to root, or to this user).
    ASSERT_EQ(chmod(t.Path("locked").c_str(), 0700), 0);
    ASSERT_EQ(chmod(t.Path("listless").c_str(), 0311), 0);
    ASSERT_EQ(chmod(t.Path("noread.txt").c_str(), 0000), 0);
    if (geteuid() != 0) { // without root the owner's own bits must close them
        ASSERT_EQ(chmod(t.Path("locked").c_str(), 0000), 0);
        ASSERT_EQ(chmod(t.Path("listless").c_str(), 0111), 0);
    }

    ChildOptions unprivileged;
    unprivileged.unprivileged = true;
    RunResult o = RunTarvexWith({"-a", "-r", "x"}, t.root, unprivileged);
    close(sock);
    if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == 77)
        GTEST_SKIP() << "cannot run the program as user 65534 here";
    // The closed file and folders are said, and the run ends with 2.
    ASSERT_TRUE(o.Exited(2)) << "status " << o.status << (o.timedOut ? " (hung)" : "") << "\n" << o.out;
    // Each reachable file once: no link is followed into a directory, the
    // hidden directory and the special entries are passed over quietly.
    std::vector<std::string> expect = {".hidden.txt", "filelink", "noread.txt", "plain.txt",
                                       "sub\\a.txt"};
    EXPECT_EQ(Headers(o.out), expect) << o.out;
    RunTotals tt = LastTotals(o.out);
    ASSERT_TRUE(tt.ok) << o.out;
    EXPECT_EQ(tt.files, 5u);
    EXPECT_EQ(tt.bytes, 2u + 8 + 8 + 4);
    EXPECT_EQ(SortedLines(o.err), (std::vector<std::string>{"tarvex: listless: Permission denied",
                                                            "tarvex: locked: Permission denied",
                                                            "tarvex: noread.txt: Permission denied"}))
        << o.err;
}

// A file or folder closed to the user is said on standard error, one line
// each with its path as printed, and the run ends with 2; the file is still
// counted, and -a gives it its header. So in every mode, with one worker and
// several, and for a folder or file named on the command line.
TEST(HostileTree, WhatPermissionKeepsClosedIsSaid) {
    TempTree t;
    t.File("open.txt", "needle open\n");
    t.File("secret.txt", "needle secret\n");
    t.Dir("sub");
    t.File("sub/in.txt", "needle in\n");
    t.Dir("deep");
    t.File("deep/ok.txt", "no match\n");
    t.Dir("deep/locked");
    t.File("deep/locked/in.txt", "needle\n");
    // Closed to user 65534 (the tree is root's, or this user's own).
    for (const char* closed : {"secret.txt", "sub", "deep/locked"})
        ASSERT_EQ(chmod(t.Path(closed).c_str(), 0000), 0);
    ChildOptions unprivileged;
    unprivileged.unprivileged = true;
    const std::vector<std::string> allSaid = {"tarvex: deep\\locked: Permission denied",
                                              "tarvex: secret.txt: Permission denied",
                                              "tarvex: sub: Permission denied"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said, headers;
        unsigned long long files, bytes;
    } cases[] = {
        {{"-a", "-r", "needle"}, allSaid, {"deep\\ok.txt", "open.txt", "secret.txt"}, 3, 21},
        {{"-r", "needle"}, allSaid, {"open.txt"}, 3, 21},
        {{"-0", "-r", "needle"}, allSaid, {"open.txt"}, 3, 21},
        {{"-b", "-r", "needle"}, allSaid, {"open.txt"}, 3, 21},
        {{"needle", "sub"}, {"tarvex: sub: Permission denied"}, {}, 0, 0},
        {{"needle", "sub/"}, {"tarvex: sub: Permission denied"}, {}, 0, 0},
        {{"needle", "deep\\*"}, {}, {}, 1, 9},
        {{"-a", "needle", "secret.txt"}, {"tarvex: secret.txt: Permission denied"}, {"secret.txt"}, 1, 0},
        {{"-r", "--"}, allSaid, {}, 3, 21},
    };
    for (const Case& c : cases) {
        std::string runs[2];
        for (int j : {0, 1}) {
            std::vector<std::string> args = c.args;
            args.push_back(j ? "-j4" : "-j1");
            SCOPED_TRACE(::testing::PrintToString(args));
            RunResult o = RunTarvexWith(args, t.root, unprivileged);
            if (WIFEXITED(o.status) && WEXITSTATUS(o.status) == 77)
                GTEST_SKIP() << "cannot run the program as user 65534 here";
            ASSERT_TRUE(o.Exited(c.said.empty() ? 0 : 2))
                << "status " << o.status << (o.timedOut ? " (hung)" : "") << "\n" << o.out << o.err;
            EXPECT_EQ(SortedLines(o.err), c.said) << o.err;
            if (c.args.back() != "--") {
                EXPECT_EQ(Headers(o.out), c.headers) << o.out;
            }
            RunTotals tt = LastTotals(o.out);
            ASSERT_TRUE(tt.ok) << o.out;
            EXPECT_EQ(tt.files, c.files);
            EXPECT_EQ(tt.bytes, c.bytes);
            runs[j] = Masked(o.out);
        }
        EXPECT_EQ(runs[1], runs[0]) << "several workers print what one does";
    }
    // With -n every path, a closed directory's too, is the one a shell opens.
    for (const char* mask : {"*", "deep/"}) {
        for (const char* j : {"-j1", "-j4"}) {
            SCOPED_TRACE(std::string(mask) + " " + j);
            RunResult o = RunTarvexWith({"-n", "-r", j, "needle", mask}, t.root, unprivileged);
            ASSERT_TRUE(o.Exited(2)) << o.out << o.err;
            std::vector<std::string> said;
            for (const std::string& line : SortedLines(o.err))
                if (line.rfind("tarvex: ", 0) == 0) said.push_back(line);
            if (mask[0] == '*') {
                EXPECT_EQ(said, (std::vector<std::string>{"tarvex: deep/locked: Permission denied",
                                                         "tarvex: secret.txt: Permission denied",
                                                         "tarvex: sub: Permission denied"}));
                EXPECT_EQ(o.out, "open.txt:1:needle open\n");
            } else {
                EXPECT_EQ(said, (std::vector<std::string>{"tarvex: deep/locked: Permission denied"}));
                EXPECT_EQ(o.out, "");
            }
        }
    }
}

// Paths of the OS/2 form are at most 4095 bytes: a directory whose listing
// path would be longer is skipped quietly, and so is the content of a file
// whose own path is too long for the host.
TEST(HostileTree, PathsBeyondTheHostLimitAreSearched) {
    TempTree t;
    const std::string dirName(250, 'd');
    int fd = open(t.root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> expect;
    unsigned long long expectBytes = 0;
    std::string rel; // the OS/2 directory path, "\" after each level
    size_t hostDepth = t.root.size();
    for (int level = 0; level <= 20; ++level) {
        int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, "x", 1), 1);
        close(f);
        const std::string longName = std::string(200, 'n') + ".txt";
        f = openat(fd, longName.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, "xx", 2), 2);
        close(f);
        // Every level is walked and every file read: each is reached through
        // its directory, whatever the length of its printed path.
        expect.push_back(rel + "f");
        expect.push_back(rel + longName);
        expectBytes += 3;
        ASSERT_EQ(mkdirat(fd, dirName.c_str(), 0755), 0);
        int sub = openat(fd, dirName.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = sub;
        rel += dirName + "\\";
        hostDepth += 1 + dirName.size();
    }
    close(fd);
    ASSERT_GT(hostDepth, 5000u);
    RunResult o = RunTarvex({"-a", "-r", "x"}, t.root);
    ASSERT_TRUE(o.Exited(0)) << "status " << o.status << (o.timedOut ? " (hung)" : "");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(Headers(o.out), expect);
    RunTotals tt = LastTotals(o.out);
    ASSERT_TRUE(tt.ok);
    EXPECT_EQ(tt.files, expect.size());
    EXPECT_EQ(tt.bytes, expectBytes);
    printf("deepest host path %zu bytes, %zu files reported\n", hostDepth, expect.size());
}

// ---- Content and names -----------------------------------------------------------

struct FileCase {
    std::string name;
    std::string content;
    std::string block; // what the run prints for the file (header included)
};

struct TableCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<FileCase> files;
    unsigned long long bytes;
};

std::string Hdr(const std::string& path) {
    return "-------- " + path + "\n";
}

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Each case in a directory of its own; the expected output is put together in
// the directory's own listing order.
TEST(HostileContent, OddContentAndNamesEndNormally) {
    const std::string name255 = std::string(251, 'n') + ".txt";
    const std::string high = "\x80\xff\xfe\xc3(.txt";
    const std::vector<TableCase> cases = {
        {"only NUL bytes: every report's line ends at once",
         {"-x00"},
         {{"nul", std::string(100, '\0'), Hdr("nul") + Repeat("\n", 100)}},
         100},
        {"only CR bytes, kept in text mode",
         {"-x0d0d"},
         {{"crs", "\r\r\r\r", Hdr("crs") + Repeat("\r\r\r\r\n", 3)}},
         4},
        {"a file ending in CR", {"cd"}, {{"endcr", "ab\r\ncd\r", Hdr("endcr") + "cd\r\n"}}, 6},
        {"a final Ctrl+Z is dropped, one inside stays",
         {"-x1a"},
         {{"ctrlz",
           "a\x1a"
           "b\x1a",
           Hdr("ctrlz") + "a\x1a"
                          "b\n"}},
         3},
        {"a binary dump, one piece without a second part",
         {"-b", "klm"},
         {{"alpha", "abcdefghijklmnopqrstuvwxyz",
           Hdr("alpha") + "  Offset 13 : 6465666768696A6B6C6D6E6F707172737475767778 "
                          "(defghijklmnopqrstuvwx)\n"}},
         26},
        {"an empty file among non-empty ones",
         {"-a", "x"},
         {{"a", "x1\n", Hdr("a") + "x1\n"}, {"e", "", Hdr("e")}, {"z", "x2\n", Hdr("z") + "x2\n"}},
         6},
        {"names with blanks, high bytes, a backslash and 255 bytes",
         {"-a", "x"},
         {{"a b  c.txt", "x\n", Hdr("a b  c.txt") + "x\n"},
          {" lead", "x\n", Hdr(" lead") + "x\n"},
          {high, "x\n", Hdr(high) + "x\n"},
          // "\" is the walk's separator, yet the file read is the entry listed.
          {"back\\slash.txt", "x\n", Hdr("back\\slash.txt") + "x\n"},
          {name255, "x\n", Hdr(name255) + "x\n"}},
         10},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        for (const FileCase& f : c.files) t.File(f.name, f.content);
        std::string expect = "\n";
        for (const std::string& n : Listing(t.root))
            for (const FileCase& f : c.files)
                if (f.name == n) expect += f.block;
        expect += TotalsLine(c.files.size(), c.bytes);
        RunResult o = RunTarvex(c.args, t.root);
        EXPECT_TRUE(o.Exited(0)) << "status " << o.status << (o.timedOut ? " (hung)" : "");
        EXPECT_EQ(Masked(o.out), expect);
        EXPECT_EQ(o.err, "");
    }
}

// A line of 200 MiB without a line end: the report of a match near its end
// starts at its chunk's first byte and runs to the match's last byte.
TEST(HostileContent, HugeLineIsReportedWhole) {
    TempTree t;
    const size_t size = size_t(200) << 20, chunk = 16384;
    WriteBig(t.Path("long"), size, 'x');
    const size_t matchEnd = size - 99; // bytes up to and including the match
    int fd = open(t.Path("long").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "NEEDLE", 6, off_t(matchEnd - 6)), 6);
    close(fd);
    RunResult o = RunTarvex({"NEEDLE", "long"}, t.root);
    ASSERT_TRUE(o.Exited(0)) << "status " << o.status << (o.timedOut ? " (hung)" : "");
    std::string line = std::string(matchEnd - (size - chunk) - 6, 'x') + "NEEDLE\n";
    ASSERT_GT(line.size(), 1024u);
    EXPECT_EQ(Masked(o.out), "\n" + Hdr("long") + line + TotalsLine(1, size));
}

// Beyond 4 GiB (a sparse file): the byte total and the binary offset need
// more than 32 bits.
TEST(HostileContent, FileBeyondFourGiBCountsRight) {
    TempTree t;
    const unsigned long long at = (1ull << 32) + 1000, size = (1ull << 32) + 65536;
    int fd = open(t.Path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse file of " << size << " bytes here";
    }
    ASSERT_EQ(pwrite(fd, "NEEDLE", 6, off_t(at)), 6);
    close(fd);
    RunResult o = RunTarvex({"-b", "NEEDLE", "big"}, t.root);
    ASSERT_TRUE(o.Exited(0)) << "status " << o.status << (o.timedOut ? " (hung)" : "");
    // 10 bytes before the byte after the match, that byte and 10 after it.
    std::string window = std::string(4, '\0') + "NEEDLE" + std::string(11, '\0');
    std::string hex, chars;
    for (unsigned char b : window) {
        char h[3];
        snprintf(h, sizeof h, "%02X", b);
        hex += h;
        chars += b >= 0x20 && b <= 0x7F ? char(b) : '.';
    }
    EXPECT_EQ(Masked(o.out), "\n" + Hdr("big") + "  Offset " + std::to_string(at + 6) + " : " +
                                 hex + " (" + chars + ")\n" + TotalsLine(1, size));
}

// ---- Files that change during the run ------------------------------------------

// Runs the program while meddle works on the tree in a thread of its own.
RunResult RunWhile(const std::vector<std::string>& args, const std::string& cwd,
                   const std::function<void(std::atomic<bool>&)>& meddle) {
    std::atomic<bool> done{false};
    Child c;
    if (!c.Start(args, cwd)) return Outcome(c);
    std::thread th([&] { meddle(done); });
    c.Finish(DEADLINE_SECONDS);
    done = true;
    th.join();
    return Outcome(c);
}

TEST(HostileChange, FilesRemovedTruncatedOrGrowingDuringTheRun) {
    struct Case {
        const char* what;
        std::function<void(TempTree&)> build;
        std::function<void(TempTree&, std::atomic<bool>&)> meddle;
        unsigned long long minBytes, maxBytes, maxFiles;
    };
    const int many = 3000;
    const size_t big = size_t(64) << 20;
    const std::vector<Case> cases = {
        {"files removed between the walk and their read",
         [&](TempTree& t) {
             t.Dir("d");
             for (int i = 0; i < many; ++i) t.File("d/f" + std::to_string(i), "x\n");
         },
         [&](TempTree& t, std::atomic<bool>&) {
             std::vector<int> order(many);
             for (int i = 0; i < many; ++i) order[size_t(i)] = i;
             std::shuffle(order.begin(), order.end(), std::mt19937(1));
             for (int i : order) unlink(t.Path("d/f" + std::to_string(i)).c_str());
         },
         0, 2ull * many, many},
        {"a large file truncated while it is read",
         [&](TempTree& t) { WriteBig(t.Path("big"), big, 'x'); },
         [&](TempTree& t, std::atomic<bool>& done) {
             for (size_t s = big; s > 0 && !done; s -= big / 64) {
                 if (truncate(t.Path("big").c_str(), off_t(s)) != 0) break;
                 usleep(500);
             }
             if (truncate(t.Path("big").c_str(), 0) != 0) {
             }
         },
         0, big, 1},
        {"a large file growing while it is read",
         [&](TempTree& t) { WriteBig(t.Path("big"), big / 4, 'x'); },
         [&](TempTree& t, std::atomic<bool>& done) {
             int fd = open(t.Path("big").c_str(), O_WRONLY | O_APPEND);
             std::string block(1 << 20, 'y');
             for (size_t added = 0; added < big && !done; added += block.size())
                 if (write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
             close(fd);
         },
         big / 4, big / 4 + big, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        c.build(t);
        RunResult o =
            RunWhile({"-r", "zzz"}, t.root, [&](std::atomic<bool>& done) { c.meddle(t, done); });
        ASSERT_TRUE(o.Exited(0)) << "status " << o.status << (o.timedOut ? " (hung)" : "");
        RunTotals tt = LastTotals(o.out);
        ASSERT_TRUE(tt.ok) << o.out;
        EXPECT_EQ(Masked(o.out), "\n" + TotalsLine(tt.files, tt.bytes)) << "nothing but the totals";
        EXPECT_LE(tt.files, c.maxFiles);
        EXPECT_GE(tt.bytes, c.minBytes);
        EXPECT_LE(tt.bytes, c.maxBytes);
    }
}

// ---- Output that fails -----------------------------------------------------------

// Many matching lines: far more output than a pipe and the stream buffer hold.
void ManyMatches(const TempTree& t) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "match line " + std::to_string(i) + "\n";
    t.File("lines", text);
}

TEST(HostileOutput, FailedWritesEndTheRunWithCodeTwo) {
    TempTree t;
    ManyMatches(t);
    t.File("one", "match\n");
    struct Case {
        const char* what;
        const char* file;
        ChildOutput output;
        int error;
    };
    const Case cases[] = {
        {"a full device, little output", "one", ChildOutput::File, ENOSPC},
        {"a full device, much output", "lines", ChildOutput::File, ENOSPC},
        {"a pipe without reader, SIGPIPE ignored, little output", "one", ChildOutput::ClosedPipe, EPIPE},
        {"a pipe without reader, SIGPIPE ignored, much output", "lines", ChildOutput::ClosedPipe, EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildOptions o1;
        o1.output = c.output;
        o1.stdoutFile = "/dev/full"; // with ChildOutput::File
        o1.ignoreSigpipe = true;
        RunResult o = RunTarvexWith({"match", c.file}, t.root, o1);
        EXPECT_TRUE(o.Exited(2)) << "status " << o.status << (o.timedOut ? " (hung)" : "") << "\n"
                                 << o.err;
        EXPECT_EQ(o.err, std::string("tarvex: error writing standard output: ") +
                             strerror(c.error) + "\n");
    }
}

// Where descriptor n points in process pid ("" once it is closed).
std::string LinkOf(pid_t pid, int n) {
    char link[4096];
    std::string at = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(n);
    ssize_t got = readlink(at.c_str(), link, sizeof link);
    return got > 0 ? std::string(link, size_t(got)) : "";
}

// A run started with descriptor 0, 1 or 2 closed: nothing the program opens
// itself (the queue names, a directory, a searched file) takes that number,
// which /dev/null holds from the start. So /dev/stdin is never one of the
// program's own files, and a closed standard output is a failed write
// (said, exit code 2), whatever the run opened before its first write.
TEST(HostileOutput, ClosedStandardDescriptorsAreHeldByDevNull) {
    TempTree t;
    ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0666), 0);
    for (int closed = 0; closed <= 2; ++closed) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        Child c;
        c.beforeExec = [closed] { close(closed); };
        ASSERT_TRUE(c.Start({"needle", "fifo"}, t.root)) << c.startError;
        // The queue names are open once the run waits for the FIFO's writer.
        bool named = false;
        for (int i = 0; i < 3000 && !named; ++i) {
            for (int n = 3; n < 16 && !named; ++n)
                named = LinkOf(c.pid, n).find("/vio.") != std::string::npos;
            if (!named) usleep(10000);
        }
        EXPECT_TRUE(named);
        EXPECT_EQ(LinkOf(c.pid, closed), "/dev/null");
        int w = open(t.Path("fifo").c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        ASSERT_EQ(write(w, "a needle\n", 9), 9);
        close(w);
        c.Finish();
        ASSERT_FALSE(c.timedOut);
        if (closed == 1) {
            EXPECT_EQ(ExitCode(c.status), 2);
            EXPECT_EQ(c.err, std::string("tarvex: error writing standard output: ") + strerror(EBADF) + "\n");
        } else {
            EXPECT_EQ(ExitCode(c.status), 0) << c.err;
            EXPECT_EQ(MaskMs(c.out), "\n-------- fifo\na needle\n" + Totals(1, 9));
            EXPECT_EQ(c.err, "");
        }
    }
    // /dev/stdin read with 0 closed holds nothing.
    ChildOptions o;
    Child c;
    c.beforeExec = [] { close(0); };
    ASSERT_TRUE(c.Start({"-a", "x", "/dev/stdin"}, t.root, o));
    c.Finish();
    EXPECT_EQ(ExitCode(c.status), 0) << c.err;
    EXPECT_EQ(MaskMs(c.out), "\n-------- /dev/stdin\n" + Totals(1, 0));
}

TEST(HostileOutput, PipeClosedAfterOneLineEndsTheRunBySignal) {
    TempTree t;
    ManyMatches(t);
    Child c;
    ASSERT_TRUE(c.Start({"match", "lines"}, t.root)) << c.startError;
    // Like `| head -1`: the reading end goes once one whole line is in.
    double until = MonotonicSeconds() + DEADLINE_SECONDS;
    // Pump(0) reads at most once from each pipe, so that little is read past
    // the first line.
    while (c.out.find('\n') == std::string::npos && c.Pump(0) && MonotonicSeconds() < until)
        usleep(1000);
    c.CloseOutput();
    c.Finish(DEADLINE_SECONDS);
    RunResult o = Outcome(c);
    EXPECT_FALSE(o.timedOut);
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGPIPE) << "status " << o.status;
}

// ---- Many runs ---------------------------------------------------------------------

void SearchTree(const TempTree& t) {
    for (int d = 0; d < 4; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        for (int f = 0; f < 50; ++f) {
            std::string text(8000 + 997 * f, '.');
            text.replace(size_t(50 * f + 10), 6, "needle");
            text[size_t(400 * f + 20)] = '\n';
            t.File(dir + "/f" + std::to_string(f), text);
        }
    }
}

TEST(HostileRuns, ConcurrentRunsPrintWhatARunAlonePrints) {
    TempTree t;
    SearchTree(t);
    RunResult alone = RunTarvex({"-r", "-s", "needle"}, t.root);
    ASSERT_TRUE(alone.Exited(0));
    ASSERT_TRUE(LastTotals(alone.out).ok);
    ASSERT_EQ(LastTotals(alone.out).files, 200u);
    std::deque<Child> runs;
    for (int i = 0; i < 20; ++i) {
        runs.emplace_back();
        ASSERT_TRUE(runs.back().Start({"-r", "-s", "needle"}, t.root)) << runs.back().startError;
    }
    for (Child& r : runs) {
        r.Finish(DEADLINE_SECONDS);
        RunResult o = Outcome(r);
        EXPECT_TRUE(o.Exited(0)) << "status " << o.status << (o.timedOut ? " (hung)" : "") << "\n"
                                 << o.err;
        EXPECT_EQ(Masked(o.out), Masked(alone.out));
        EXPECT_EQ(o.err, "");
    }
}

bool NameTaken(const std::string& file) {
    int fd = open(file.c_str(), O_RDWR);
    if (fd < 0) return false;
    bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return taken;
}

TEST(HostileRuns, KilledRunLeavesNoQueueNameTaken) {
    TempTree t;
    ManyMatches(t);
    const std::string set = PrivateRuntimeDir() + "/os2queues/tarvex/";
    // Output that nobody reads holds the run in the middle of its work.
    Child r;
    ASSERT_TRUE(r.Start({"match", "lines"}, t.root)) << r.startError;
    double until = MonotonicSeconds() + DEADLINE_SECONDS;
    while (!NameTaken(set + "vio.001") && MonotonicSeconds() < until) usleep(1000);
    ASSERT_TRUE(NameTaken(set + "data.001"));
    kill(r.pid, SIGKILL);
    r.Finish(DEADLINE_SECONDS);
    RunResult o = Outcome(r);
    ASSERT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGKILL);
    for (const char* q : {"data.001", "file.001", "ff32.001", "vio.001"})
        EXPECT_FALSE(NameTaken(set + q)) << q;
    RunResult next = RunTarvex({"-a", "match", "lines"}, t.root);
    EXPECT_TRUE(next.Exited(0));
    EXPECT_TRUE(LastTotals(next.out).ok);
}

// SIGINT is caught once the run's handler is installed (before that it ends
// the process by design): the caught-signal mask of /proc tells when.
bool CatchesInterrupt(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return false;
    char line[256];
    unsigned long long mask = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "SigCgt: %llx", &mask) == 1) break;
    fclose(f);
    return mask & (1ull << (SIGINT - 1));
}

TEST(HostileRuns, InterruptAtRandomMomentsEndsEveryRunInOrder) {
    TempTree t;
    SearchTree(t);
    const char* fixed = getenv("TARVEX_SEED");
    const uint64_t seed = fixed ? strtoull(fixed, nullptr, 0) : std::random_device{}();
    printf("interrupt schedule: seed %llu (set TARVEX_SEED to repeat)\n", (unsigned long long)seed);
    // The moments spread over the length of a whole run.
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(RunTarvex({"-r", "-f", "needle"}, t.root).Exited(0));
    const long span = std::max(
        1L,
        long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    // Every way a run can end: all matches, first per file, first of the run,
    // names only, the listing.
    const std::vector<std::vector<std::string>> forms = {{"-r", "-f", "needle"},
                                                         {"-r", "-1f", "-b", "needle"},
                                                         {"-r", "-1", "needle"},
                                                         {"-r", "-0", "-s", "needle"},
                                                         {"-r", "--"}};
    const int runs = 200, slots = 8;
    const std::string message = "\n\ninterrupted by break signal\n\n";
    std::atomic<int> interrupted{0};
    std::vector<std::thread> workers;
    for (int slot = 0; slot < slots; ++slot) {
        workers.emplace_back([&, slot] {
            for (int i = slot; i < runs; i += slots) {
                std::mt19937_64 rng(seed + uint64_t(i));
                long delay = long(rng() % uint64_t(span + span / 4));
                Child r;
                if (!r.Start(forms[size_t(i) % forms.size()], t.root, NoLeakCheck())) {
                    ADD_FAILURE() << r.startError;
                    continue;
                }
                double until = MonotonicSeconds() + DEADLINE_SECONDS;
                for (;;) {
                    siginfo_t info = {};
                    waitid(P_PID, id_t(r.pid), &info, WEXITED | WNOHANG | WNOWAIT);
                    if (info.si_pid != 0 || CatchesInterrupt(r.pid) || MonotonicSeconds() > until)
                        break;
                    usleep(200);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                kill(r.pid, SIGINT);
                r.Finish(DEADLINE_SECONDS);
                RunResult o = Outcome(r);
                std::string where = "run " + std::to_string(i) + ", seed " + std::to_string(seed) +
                                    ", delay " + std::to_string(delay);
                EXPECT_TRUE(o.Exited(0))
                    << where << ": status " << o.status << (o.timedOut ? " (hung)" : "") << "\n"
                    << o.err;
                size_t first = o.out.find(message);
                if (first != std::string::npos) {
                    ++interrupted;
                    EXPECT_EQ(o.out.find(message, first + 1), std::string::npos) << where;
                }
                EXPECT_TRUE(LastTotals(o.out).ok) << where << "\n" << o.out;
            }
        });
    }
    for (std::thread& w : workers) w.join();
    printf("%d of %d runs printed the interrupt message\n", interrupted.load(), runs);
}

} // namespace
