// Runs the built tarvex binary as a child process for the end-to-end tests:
// a chosen working directory, a controlled environment, standard output and
// standard error captured through pipes, and a generous guard against hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

// Environment changes: a value sets the variable, nullopt removes it.
typedef std::vector<std::pair<std::string, std::optional<std::string>>> EnvChanges;

inline double MonotonicSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A private directory for the queue registry of every child of this test
// process, so that runs of other tests never share queue names with ours.
inline const std::string& PrivateRuntimeDir() {
    // The path for the removal at exit lives in a plain array: the string
    // itself may be destroyed before the atexit functions run.
    static char removeAtExit[64];
    static std::string dir = [] {
        char templ[] = "/tmp/tarvex-xdg-XXXXXX";
        if (!mkdtemp(templ)) abort();
        snprintf(removeAtExit, sizeof removeAtExit, "%s", templ);
        atexit([] {
            std::string cmd = std::string("rm -rf '") + removeAtExit + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
        return std::string(templ);
    }();
    return dir;
}

struct Child {
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
    std::string out, err;
    int status = 0;
    bool timedOut = false;
    // Nonzero: the child's stack limit in bytes (ulimit -s), set before exec.
    rlim_t stackLimit = 0;

    // Starts TARVEX_BIN with args in cwd. The environment is ours without
    // TARVEX, TZ and XDG_RUNTIME_DIR, then TZ=UTC, the private runtime
    // directory, and the changes. The child gets a session of its own (no
    // terminal: the beep stays silent) and SIGINT at its default action.
    // With stdoutFile, standard output goes to that file instead of a pipe.
    bool Start(const std::vector<std::string>& args, const std::string& cwd,
               const EnvChanges& changes = {}, const char* stdoutFile = nullptr) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            if (s.rfind("TARVEX=", 0) == 0 || s.rfind("TZ=", 0) == 0 ||
                s.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                continue;
            env.push_back(s);
        }
        env.push_back("TZ=UTC");
        env.push_back("XDG_RUNTIME_DIR=" + PrivateRuntimeDir());
        for (auto& [name, value] : changes) {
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

        int po[2], pe[2];
        if (pipe2(po, O_CLOEXEC) != 0) return false;
        if (pipe2(pe, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            setsid();
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            int fo = stdoutFile ? open(stdoutFile, O_WRONLY) : po[1];
            if (fo < 0) _exit(126);
            dup2(fo, 1);
            dup2(pe[1], 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            if (stackLimit) {
                struct rlimit lim;
                if (getrlimit(RLIMIT_STACK, &lim) != 0) _exit(126);
                lim.rlim_cur = stackLimit;
                if (setrlimit(RLIMIT_STACK, &lim) != 0) _exit(126);
            }
            execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        close(po[1]);
        close(pe[1]);
        outFd = po[0];
        errFd = pe[0];
        fcntl(outFd, F_SETFL, O_NONBLOCK);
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
                else if (got == 0 || errno != EAGAIN) {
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

    // Reads to the end and reaps the child; after timeoutSec it is killed and
    // timedOut is set.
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
        waitpid(pid, &status, 0);
        pid = -1;
    }

    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Finish(5);
        }
    }
};

struct RunResult {
    std::string out, err;
    int status = 0;
    bool timedOut = false;
};

inline RunResult RunTarvex(const std::vector<std::string>& args, const std::string& cwd,
                           const EnvChanges& changes = {}) {
    Child c;
    RunResult r;
    if (!c.Start(args, cwd, changes)) {
        r.status = -1;
        return r;
    }
    c.Finish();
    r.out = c.out;
    r.err = c.err;
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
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
