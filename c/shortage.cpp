// shortage: which shortages are of the process's own limits, and the one
// message of a shortage that lasts, after which the run stops (any thread;
// the floor is set by run control before the workers start).
#include "shortage.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "run.h"
#include "runerror.h"

namespace {

std::atomic<int> lastSaid{0};
long descriptorFloor; // 0: not known

// The soft limit of resource, or RLIM_INFINITY where there is none.
rlim_t SoftLimit(int resource) {
    struct rlimit rl;
    return getrlimit(resource, &rl) == 0 ? rl.rlim_cur : RLIM_INFINITY;
}

} // namespace

bool ShortageOfOwnLimit(int err) {
    if (err == EMFILE) return true;
    return err == ENOMEM &&
           (SoftLimit(RLIMIT_AS) != RLIM_INFINITY || SoftLimit(RLIMIT_DATA) != RLIM_INFINITY);
}

void ShortageSetDescriptorFloor(long floor) {
    descriptorFloor = floor;
}

void ShortageLasts(const char* dir, const char* name, int err) {
    if (lastSaid.exchange(1, std::memory_order_relaxed)) return;
    char more[160];
    if (err == EMFILE) {
        const rlim_t n = SoftLimit(RLIMIT_NOFILE);
        if (descriptorFloor > 0 && rlim_t(descriptorFloor) > n)
            snprintf(more, sizeof more, ": the limit is %" PRIuMAX " (ulimit -n); raise it to %ld or more",
                     uintmax_t(n), descriptorFloor);
        else
            snprintf(more, sizeof more, ": the limit is %" PRIuMAX " (ulimit -n); raise it", uintmax_t(n));
    } else {
        // ulimit -v and -d count KiB.
        const rlim_t as = SoftLimit(RLIMIT_AS);
        const bool v = as != RLIM_INFINITY;
        const rlim_t n = v ? as : SoftLimit(RLIMIT_DATA);
        snprintf(more, sizeof more, ": the limit is %" PRIuMAX " KiB (ulimit -%c); raise it",
                 uintmax_t(n / 1024), v ? 'v' : 'd');
    }
    RunFaultInSaying(dir, name, err, more);
    // The run stops as after Ctrl+C, without its message: the work still
    // waiting is dropped, nothing more is printed but the totals line.
    breakSeen.store(1, std::memory_order_relaxed);
    OrderedDropWaiting();
}

bool ShortageDescriptorFree(void) {
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) close(fd);
    return fd >= 0 || errno != EMFILE;
}

bool ShortageLastSaid(void) {
    return lastSaid.load(std::memory_order_relaxed) != 0;
}
