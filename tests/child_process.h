// Runs the built tarvex binary as a child process for the end-to-end tests of
// every test program: a chosen working directory, a controlled environment
// with a private queue registry, standard output and standard error captured
// through pipes (or standard output to a file, a closed pipe or a
// pseudo-terminal), optionally as an unprivileged user, and a generous guard
// against hangs.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

// A test that counts a run's threads is skipped under ThreadSanitizer,
// which starts a thread of its own in every process.
#if defined(__SANITIZE_THREAD__)
#define TARVEX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVEX_UNDER_TSAN 1
#endif
#endif
#ifndef TARVEX_UNDER_TSAN
#define TARVEX_UNDER_TSAN 0
#endif
#define SKIP_WHERE_THREADS_ARE_COUNTED()                                                    \
    do {                                                                                     \
        if (TARVEX_UNDER_TSAN) GTEST_SKIP() << "ThreadSanitizer starts a thread of its own in every process"; \
    } while (0)

extern char** environ;

// Environment changes: a value sets the variable, nullopt removes it.
typedef std::vector<std::pair<std::string, std::optional<std::string>>> EnvChanges;

inline double MonotonicSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User and group of the unprivileged runs (nobody).
const uid_t UNPRIVILEGED_ID = 65534;

// A private directory for the queue registry of every child of this test
// process, so that runs of other tests never share queue names with ours;
// one owned by user 65534 for the unprivileged runs. Both go when the test
// process ends.
inline const std::string& PrivateRuntimeDir(bool unprivileged = false) {
    // The paths for the removal at exit live in plain arrays: the strings
    // themselves may be destroyed before the atexit functions run.
    static char removeAtExit[2][64];
    auto make = [](int which) {
        char templ[] = "/tmp/tarvex-xdg-XXXXXX";
        if (!mkdtemp(templ)) abort();
        if (which == 1 && geteuid() == 0 && chown(templ, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0)
            abort();
        snprintf(removeAtExit[which], sizeof removeAtExit[which], "%s", templ);
        if (which == 0) // the first one made: one removal for both
            atexit([] {
                for (const char* path : removeAtExit) {
                    std::error_code ec;
                    if (path[0]) std::filesystem::remove_all(path, ec);
                }
            });
        return std::string(templ);
    };
    static std::string dir = make(0);
    if (!unprivileged) return dir;
    static std::string nobodyDir = make(1);
    return nobodyDir;
}

// A break drops the queued paths and texts without freeing them (the process
// ends right after), so leak reports of interrupted runs say nothing.
inline EnvChanges NoLeakCheck() {
    const char* asan = getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

// Where the child's standard output goes.
enum class ChildOutput {
    Pipe,       // a pipe read into out
    File,       // the file stdoutFile (e.g. /dev/full), opened for writing
    ClosedPipe, // a pipe whose reader is gone from the start: the first write fails
    Terminal,   // a pseudo-terminal in raw mode (no CR added), standard error too
};

struct ChildOptions {
    EnvChanges env;
    ChildOutput output = ChildOutput::Pipe;
    std::string stdoutFile;
    bool ignoreSigpipe = false;
    // As user and group 65534 when the test runs as root, with the registry
    // of that user; exit code 77 when the switch is impossible (the caller
    // skips).
    bool unprivileged = false;
};

struct Child {
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
    std::string out, err;
    int status = 0;
    bool timedOut = false;
    std::string startError; // why Start failed
    // Nonzero: the child's stack limit in bytes (ulimit -s), set before exec.
    rlim_t stackLimit = 0;
    // Runs in the child just before the exec (signal dispositions, limits,
    // another user); async-signal-safe calls only, and _exit(126) when one
    // fails.
    std::function<void()> beforeExec;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts TARVEX_BIN with args in cwd. The environment is ours without
    // TARVEX, TZ and XDG_RUNTIME_DIR, then TZ=UTC, the private runtime
    // directory, and the changes. The child gets a session of its own (no
    // terminal unless asked for: the beep stays silent) and SIGINT at its
    // default action. With stdoutFile, standard output goes to that file
    // instead of a pipe.
    bool Start(const std::vector<std::string>& args, const std::string& cwd,
               const EnvChanges& changes = {}, const char* stdoutFile = nullptr) {
        ChildOptions o;
        o.env = changes;
        if (stdoutFile) {
            o.output = ChildOutput::File;
            o.stdoutFile = stdoutFile;
        }
        return Start(args, cwd, o);
    }

    bool Start(const std::vector<std::string>& args, const std::string& cwd,
               const ChildOptions& o) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            if (s.rfind("TARVEX=", 0) == 0 || s.rfind("TZ=", 0) == 0 ||
                s.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                continue;
            env.push_back(s);
        }
        env.push_back("TZ=UTC");
        env.push_back("XDG_RUNTIME_DIR=" + PrivateRuntimeDir(o.unprivileged));
        for (auto& [name, value] : o.env) {
            for (size_t i = 0; i < env.size(); ++i)
                if (env[i].rfind(name + "=", 0) == 0) env.erase(env.begin() + long(i--));
            if (value) env.push_back(name + "=" + *value);
        }
        std::vector<std::string> argv = {TARVEX_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        const char* file = o.output == ChildOutput::File ? o.stdoutFile.c_str() : nullptr;
        const bool dropPrivileges = o.unprivileged && geteuid() == 0;

        // Everything the child does between fork and exec is async-signal-safe:
        // other threads of the test may start children at the same time.
        auto inChild = [&] {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            signal(SIGPIPE, o.ignoreSigpipe ? SIG_IGN : SIG_DFL);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            if (stackLimit) {
                struct rlimit lim;
                if (getrlimit(RLIMIT_STACK, &lim) != 0) _exit(126);
                lim.rlim_cur = stackLimit;
                if (setrlimit(RLIMIT_STACK, &lim) != 0) _exit(126);
            }
            if (dropPrivileges &&
                (setgroups(0, nullptr) != 0 ||
                 setresgid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0 ||
                 setresuid(UNPRIVILEGED_ID, UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0 ||
                 access(av[0], X_OK) != 0))
                _exit(77);
            if (beforeExec) beforeExec();
            execve(av[0], av.data(), ev.data());
            _exit(127);
        };

        if (o.output == ChildOutput::Terminal) {
            struct termios raw;
            memset(&raw, 0, sizeof raw);
            cfmakeraw(&raw);
            int master = -1;
            pid = forkpty(&master, nullptr, &raw, nullptr);
            if (pid < 0) {
                startError = std::string("no pseudo-terminal here: forkpty: ") + strerror(errno);
                return false;
            }
            if (pid == 0) inChild();
            fcntl(master, F_SETFD, FD_CLOEXEC);
            outFd = master;
            fcntl(outFd, F_SETFL, O_NONBLOCK);
            return true;
        }

        int po[2], pe[2];
        if (pipe2(po, O_CLOEXEC) != 0 || pipe2(pe, O_CLOEXEC) != 0) {
            startError = std::string("pipe: ") + strerror(errno);
            return false;
        }
        if (o.output == ChildOutput::ClosedPipe) {
            close(po[0]);
            po[0] = -1;
        }
        pid = fork();
        if (pid < 0) {
            startError = std::string("fork: ") + strerror(errno);
            return false;
        }
        if (pid == 0) {
            setsid();
            int fo = file ? open(file, O_WRONLY) : po[1];
            if (fo < 0) _exit(126);
            dup2(fo, 1);
            dup2(pe[1], 2);
            inChild();
        }
        close(po[1]);
        close(pe[1]);
        outFd = po[0];
        errFd = pe[0];
        if (outFd >= 0) fcntl(outFd, F_SETFL, O_NONBLOCK);
        fcntl(errFd, F_SETFL, O_NONBLOCK);
        return true;
    }

    // Reads what arrives within ms milliseconds (or until both pipes end).
    // False once both pipes have ended.
    bool Pump(int ms) {
        double until = MonotonicSeconds() + ms / 1000.0;
        for (;;) {
            struct pollfd fds[2];
            int n = 0;
            if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
            if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
            if (n == 0) return false;
            int left = int((until - MonotonicSeconds()) * 1000);
            if (left < 0) left = 0;
            if (poll(fds, nfds_t(n), left) <= 0) return true;
            for (int i = 0; i < n; ++i) {
                if (!fds[i].revents) continue;
                int& fd = fds[i].fd == outFd ? outFd : errFd;
                std::string& to = fds[i].fd == outFd ? out : err;
                char buf[65536];
                ssize_t got = read(fd, buf, sizeof buf);
                if (got > 0)
                    to.append(buf, size_t(got));
                else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // End of the pipe, or EIO once a terminal's other side is gone.
                    close(fd);
                    fd = -1;
                }
            }
            if (MonotonicSeconds() >= until) return true;
        }
    }

    // Bytes that wait unread in the standard-output pipe.
    int Unread() const {
        int n = 0;
        return outFd >= 0 && ioctl(outFd, FIONREAD, &n) == 0 ? n : 0;
    }

    // Stops reading standard output, as `| head` does once it has enough.
    void CloseOutput() {
        if (outFd >= 0) close(outFd);
        outFd = -1;
    }

    // Reads to the end and reaps the child; after timeoutSec it is killed and
    // timedOut is set. A child that lives on after closing its output is
    // waited for within the same time.
    void Finish(double timeoutSec = 60) {
        double until = MonotonicSeconds() + timeoutSec;
        while (Pump(100))
            if (MonotonicSeconds() > until) {
                timedOut = true;
                kill(pid, SIGKILL);
                break;
            }
        if (outFd >= 0) close(outFd);
        if (errFd >= 0) close(errFd);
        outFd = errFd = -1;
        for (;;) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid || (w < 0 && errno != EINTR)) break;
            if (MonotonicSeconds() > until) {
                timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(1000);
        }
        pid = -1;
    }

    // Ended by itself with this exit code, in time.
    bool Exited(int code) const {
        return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }

    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Finish(5);
        }
    }
};

struct RunResult {
    std::string out, err; // err: why, when the child could not be started
    int status = 0;
    bool timedOut = false;
    bool started = true;
    bool Exited(int code) const {
        return started && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
};

// One whole run with the given options.
inline RunResult RunTarvexWith(const std::vector<std::string>& args, const std::string& cwd,
                               const ChildOptions& options) {
    Child c;
    RunResult r;
    if (!c.Start(args, cwd, options)) {
        r.status = -1;
        r.started = false;
        r.err = c.startError;
        return r;
    }
    c.Finish();
    r.out = c.out;
    r.err = c.err;
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
}

inline RunResult RunTarvex(const std::vector<std::string>& args, const std::string& cwd,
                           const EnvChanges& changes = {}) {
    ChildOptions o;
    o.env = changes;
    return RunTarvexWith(args, cwd, o);
}

// The elapsed milliseconds of the totals line are the one variable part of
// the output: shown as "*".
inline std::string MaskMs(const std::string& out) {
    static const std::regex ms("(\\) processed in )[0-9]+( ms\n)$");
    return std::regex_replace(out, ms, "$1*$2");
}

inline std::string Totals(unsigned long long files, unsigned long long bytes) {
    return "Total " + std::to_string(files) + " files (" + std::to_string(bytes) +
           " bytes) processed in * ms\n";
}

inline int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
