// doscpus: the processors that the process may use, for DosQuerySysInfo's
// QSV_NUMPROCESSORS (dosmisc.cpp). Any thread; it reads /proc and the
// cgroup files on each call, which main makes once at start.
//
// The affinity mask names the CPUs the process may run on; a container's
// CPU quota (cgroup v2 cpu.max, as `docker --cpus=1` sets it) may grant it
// less time than that. Each cgroup from the process's own up to the root of
// the cgroup2 mount may limit it: the lowest quota/period counts, in whole
// CPUs rounded down, at least one, never more than the affinity mask (the
// rule of Rust's std::thread::available_parallelism). TARVEX_CPU_MAX=FILE
// reads FILE as the only cpu.max, for tests.
#include "os2.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>

namespace {

int AffinityCpus() {
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return n < 1 ? 1 : n;
}

// The first line of a small file, without its line end; false if unreadable.
bool ReadLine(const std::string& path, std::string* line) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[4096];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok) return false;
    buf[strcspn(buf, "\n")] = 0;
    *line = buf;
    return true;
}

// The whole CPUs that a cpu.max grants ("QUOTA PERIOD", in microseconds,
// or "max PERIOD"): LONG_MAX for no limit or a file that says nothing
// readable, else quota / period rounded down (0 for less than one CPU).
long QuotaCpus(const std::string& path) {
    std::string line;
    if (!ReadLine(path, &line)) return LONG_MAX;
    char quota[32];
    unsigned long long period = 0;
    if (sscanf(line.c_str(), "%31s %llu", quota, &period) != 2 || period == 0) return LONG_MAX;
    if (strcmp(quota, "max") == 0) return LONG_MAX;
    char* end;
    unsigned long long q = strtoull(quota, &end, 10);
    if (*end || quota[0] == '-') return LONG_MAX;
    unsigned long long cpus = q / period;
    return cpus > (unsigned long long)LONG_MAX ? LONG_MAX : long(cpus);
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as
// three octal digits after a backslash.
std::string Unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' &&
            s[3] <= '7') {
            out += char((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

// The directory of the process's own cgroup v2 and the mount point of the
// cgroup2 hierarchy that holds it; false without either (no cgroup2 mounted,
// or the process's cgroup outside every mount's root).
bool OwnCgroup(std::string* dir, std::string* mount) {
    std::string group;
    FILE* f = fopen("/proc/self/cgroup", "re");
    if (!f) return false;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        // The v2 hierarchy's line is "0::PATH".
        if (strncmp(line, "0::", 3) == 0) {
            line[strcspn(line, "\n")] = 0;
            group = line + 3;
            found = true;
        }
    }
    fclose(f);
    if (!found || group.empty() || group[0] != '/') return false;
    f = fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    found = false;
    while (!found && fgets(line, sizeof line, f)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
        const char* dash = strstr(line, " - ");
        if (!dash || strncmp(dash + 3, "cgroup2 ", 8) != 0) continue;
        char root[4096], point[4096];
        if (sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
        std::string r = Unescape(root), m = Unescape(point);
        // The mount shows the hierarchy from its root on: the process's
        // cgroup is below it, or the mount does not show it.
        if (r == "/") r.clear();
        if (!r.empty() && group != r && group.compare(0, r.size() + 1, r + "/") != 0) continue;
        std::string rest = group.substr(r.size());
        if (rest == "/") rest.clear();
        *mount = m;
        *dir = m + rest;
        found = true;
    }
    fclose(f);
    return found;
}

// The lowest limit of the process's cgroup and those above it, up to the
// mount's root; LONG_MAX for none.
long CgroupCpus(void) {
    if (const char* file = getenv("TARVEX_CPU_MAX")) return QuotaCpus(file);
    std::string dir, mount;
    if (!OwnCgroup(&dir, &mount)) return LONG_MAX;
    long least = LONG_MAX;
    for (;;) {
        long cpus = QuotaCpus(dir + "/cpu.max");
        if (cpus < least) least = cpus;
        if (dir.size() <= mount.size()) break;
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < mount.size()) break;
        dir.resize(slash);
    }
    return least;
}

} // namespace

ULONG HostUsableCpus(void) {
    long cpus = AffinityCpus();
    long quota = CgroupCpus();
    if (quota < 1) quota = 1;
    return ULONG(quota < cpus ? quota : cpus);
}
