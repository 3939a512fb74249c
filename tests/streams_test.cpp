// Streams that a typed path names: standard input through /dev/stdin, a
// descriptor through /dev/fd/N (what the shell makes of <(cmd)) and a named
// FIFO fed by another process are searched like a file of the same bytes,
// with one worker and several, in text and binary mode; the path as typed is
// the header. A FIFO that only a wildcard mask or the walk meets is never
// opened, and a stream that cannot be opened is said.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {

// Lines across many 16 KiB chunks and several reads, CR LF ends in places,
// matches at chunk borders, and a final 0x1A (text mode drops it).
std::string StreamText() {
    std::string s;
    for (int i = 0; s.size() < 700000; ++i) {
        s += "row " + std::to_string(i) + " of the stream";
        if (i % 37 == 0) s += " with a needle";
        s += i % 5 == 0 ? "\r\n" : "\n";
    }
    for (size_t at = 16384; at + 8 < s.size(); at += 16384 * 3) s.replace(at - 3, 6, "needle");
    return s + "\x1a";
}

// The environment that makes the same bytes as a file split into parts and
// mapped: a stream is neither, and must give what the file gives.
const EnvChanges splitAndMap = {{"TARVEX_RANGE_SIZE", "16384"}, {"TARVEX_MAP_SIZE", "0"}};

// The output with the file `from` named `to` instead: its header lines, or
// under -n the path before each line and the path alone of -0.
std::string Replaced(const std::string& out, const std::string& from, const std::string& to) {
    std::string result;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        if (line == "-------- " + from + "\n")
            line = "-------- " + to + "\n";
        else if (line == from + "\n" || line.rfind(from + ":", 0) == 0)
            line = to + line.substr(from.size());
        result += line;
        at = end;
    }
    return result;
}

// A run whose descriptor `fd` reads what the test writes into a pipe.
RunResult RunFedThrough(int fd, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& bytes, const EnvChanges& env) {
    int p[2];
    RunResult r;
    if (pipe2(p, O_CLOEXEC) != 0) {
        r.started = false;
        return r;
    }
    Child c;
    int readEnd = p[0];
    c.beforeExec = [readEnd, fd] {
        if (dup2(readEnd, fd) != fd) _exit(126);
    };
    ChildOptions o;
    o.env = env;
    const bool started = c.Start(args, cwd, o);
    close(p[0]);
    std::thread writer([&] {
        for (size_t done = 0; started && done < bytes.size();) {
            ssize_t k = write(p[1], bytes.data() + done, bytes.size() - done);
            if (k <= 0) break; // the run ended before it read everything
            done += size_t(k);
        }
        close(p[1]);
    });
    if (started) c.Finish();
    writer.join();
    r.started = started;
    r.out = MaskMs(c.out);
    r.err = MaskMs(c.err);
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
}

// A writer process that waits `delay` microseconds (the run may open the
// FIFO first, or find the writer waiting), then writes the bytes into it;
// or, with bytes null, one that waits in its open until a reader comes,
// and then ends at once.
pid_t FifoWriter(const std::string& path, const std::string* bytes, useconds_t delay = 0) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    usleep(delay);
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) _exit(1);
    for (size_t done = 0; bytes && done < bytes->size();) {
        ssize_t k = write(fd, bytes->data() + done, bytes->size() - done);
        if (k <= 0) _exit(2);
        done += size_t(k);
    }
    _exit(0);
}

class Streams : public ::testing::Test {
  protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    TempTree t;
    const std::string text = StreamText();
};

const std::vector<std::vector<std::string>> modes = {
    {"needle"}, {"-b", "needle"}, {"-0", "needle"}, {"-1f", "needle"}, {"-a", "-i", "NEEDLE"},
    {"-f", "-j3", "neadle"}, {"-b", "-1f", "needle"}, {"-1", "needle"},
    {"-n", "needle"}, {"-n", "-b", "needle"}, {"-n", "-0", "needle"},
};

TEST_F(Streams, StandardInputAndDescriptorsAreSearchedLikeAFile) {
    t.File("f", text);
    t.File("a", "a needle before\n");
    t.File("b", "no match after\n");
    for (const auto& mode : modes) {
        for (const char* workers : {"-j1", "-j4"}) {
            std::vector<std::string> args = mode;
            args.push_back(workers);
            for (const char* typed : {"/dev/stdin", "/dev/fd/63"}) {
                SCOPED_TRACE(::testing::PrintToString(args) + " " + typed);
                std::vector<std::string> fileArgs = args, streamArgs = args;
                for (const char* m : {"a", "f", "b"}) {
                    fileArgs.push_back(m);
                    streamArgs.push_back(m[0] == 'f' ? typed : m);
                }
                // The descriptor's path also from workers with tables of their own.
                EnvChanges env = splitAndMap;
                if (typed[5] == 'f') env.push_back({"TARVEX_TABLES", "own"});
                RunResult file = RunTarvex(fileArgs, t.root, env);
                ASSERT_TRUE(file.Exited(0)) << file.err;
                RunResult stream =
                    RunFedThrough(typed[5] == 's' ? 0 : 63, streamArgs, t.root, text, env);
                ASSERT_TRUE(stream.Exited(0)) << "status " << stream.status
                                              << (stream.timedOut ? " (hung)" : "") << stream.err;
                // (-n's totals go to standard error.)
                EXPECT_EQ(stream.err, MaskMs(file.err));
                EXPECT_EQ(stream.out, Replaced(MaskMs(file.out), "f", typed));
            }
        }
    }
}

TEST_F(Streams, NamedFifoFedByAnotherProcess) {
    t.File("f", text);
    ASSERT_EQ(mkfifo(t.Path("ff").c_str(), 0644), 0);
    // With -r the typed FIFO is searched, then the same name deeper down
    // where it is a file; a FIFO there is never opened.
    t.Dir("sub");
    t.File("sub/f", "needle below\n");
    t.File("sub/ff", "needle below\n");
    t.Dir("sub2");
    ASSERT_EQ(mkfifo(t.Path("sub2/ff").c_str(), 0644), 0);
    pid_t waiting = FifoWriter(t.Path("sub2/ff"), nullptr);
    for (const auto& mode : modes) {
        for (const char* workers : {"-j1", "-j4"}) {
            std::vector<std::string> args = mode;
            args.push_back(workers);
            for (bool recurse : {false, true}) {
                SCOPED_TRACE(::testing::PrintToString(args) + (recurse ? " -r" : ""));
                std::vector<std::string> a = args;
                if (recurse) a.push_back("-r");
                std::vector<std::string> fileArgs = a, fifoArgs = a;
                fileArgs.push_back("f");
                fifoArgs.push_back("ff");
                RunResult file = RunTarvex(fileArgs, t.root, splitAndMap);
                ASSERT_TRUE(file.Exited(0)) << file.err;
                pid_t writer = FifoWriter(t.Path("ff"), &text, recurse ? 0 : 200 * 1000);
                ASSERT_GT(writer, 0);
                RunResult fifo = RunTarvex(fifoArgs, t.root, splitAndMap);
                int status = 0;
                ASSERT_EQ(waitpid(writer, &status, 0), writer);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                ASSERT_TRUE(fifo.Exited(0)) << "status " << fifo.status
                                            << (fifo.timedOut ? " (hung)" : "") << fifo.err;
                EXPECT_EQ(MaskMs(fifo.err), MaskMs(file.err));
                std::string expect = Replaced(MaskMs(file.out), "f", "ff");
                expect = Replaced(Replaced(expect, "sub\\f", "sub\\ff"), "sub/f", "sub/ff");
                EXPECT_EQ(MaskMs(fifo.out), expect);
            }
        }
    }
    int status = 0;
    EXPECT_EQ(waitpid(waiting, &status, WNOHANG), 0) << "sub2\\ff was opened";
    kill(waiting, SIGKILL);
    waitpid(waiting, &status, 0);
}

// A writer waits in its open until a reader comes: a run that opened the
// FIFO, even only for a moment, would let it end.
TEST_F(Streams, FifoThatAWildcardMaskMeetsIsNeverOpened) {
    ASSERT_EQ(mkfifo(t.Path("pipe").c_str(), 0644), 0);
    t.File("plain", "needle\n");
    t.Dir("sub");
    ASSERT_EQ(mkfifo(t.Path("sub/pipe").c_str(), 0644), 0);
    pid_t top = FifoWriter(t.Path("pipe"), nullptr), below = FifoWriter(t.Path("sub/pipe"), nullptr);
    const std::vector<std::vector<std::string>> runs = {
        {"needle"}, {"needle", "pi*"}, {"needle", "p?pe"}, {"-r", "needle"}, {"-a", "-r", "needle", "*"},
        {"-r", "needle", "sub/pi*"}, {"-r", "--"}, {"needle", "sub"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = RunTarvex(args, t.root);
        EXPECT_TRUE(r.Exited(0)) << "status " << r.status << (r.timedOut ? " (hung)" : "");
        EXPECT_EQ(r.out.find("pipe"), std::string::npos) << r.out;
        int status = 0;
        EXPECT_EQ(waitpid(top, &status, WNOHANG), 0) << "pipe was opened";
        EXPECT_EQ(waitpid(below, &status, WNOHANG), 0) << "sub/pipe was opened";
    }
    for (pid_t p : {top, below}) {
        int status = 0;
        kill(p, SIGKILL);
        waitpid(p, &status, 0);
    }
}

// Ctrl+C ends a wait for a stream's bytes: a FIFO that no writer opens.
TEST_F(Streams, CtrlCEndsTheWaitForAStream) {
    ASSERT_EQ(mkfifo(t.Path("silent").c_str(), 0644), 0);
    t.File("a", "needle\n");
    for (const char* workers : {"-j1", "-j4"}) {
        Child c;
        ChildOptions o;
        o.env = NoLeakCheck();
        ASSERT_TRUE(c.Start({workers, "needle", "a", "silent"}, t.root, o)) << c.startError;
        c.Pump(500);
        kill(c.pid, SIGINT);
        c.Finish(30);
        EXPECT_TRUE(c.Exited(0)) << "status " << c.status << (c.timedOut ? " (hung)" : "");
        EXPECT_NE(c.out.find("interrupted by break signal"), std::string::npos) << c.out;
        EXPECT_EQ(c.err, "");
    }
}

// A stream that cannot be opened is said, and the run ends with 2.
TEST_F(Streams, StreamThatCannotBeOpenedIsSaid) {
    ASSERT_EQ(mkfifo(t.Path("closed").c_str(), 0000), 0);
    ChildOptions unprivileged;
    unprivileged.unprivileged = true;
    for (const char* workers : {"-j1", "-j4"}) {
        RunResult r = RunTarvexWith({workers, "needle", "closed"}, t.root, unprivileged);
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77)
            GTEST_SKIP() << "cannot run the program as user 65534 here";
        EXPECT_TRUE(r.Exited(2)) << "status " << r.status << (r.timedOut ? " (hung)" : "");
        EXPECT_EQ(r.err, "tarvex: closed: Permission denied\n");
        EXPECT_EQ(MaskMs(r.out), "\n" + Totals(1, 0));
    }
}

} // namespace
