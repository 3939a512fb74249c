// doslimit: the standard descriptors, the process's descriptor limit and the
// size of its descriptor table, all set once at start by the main thread
// while it is the only thread.
//
// A process inherits the soft RLIMIT_NOFILE of its parent (1024 in a desktop
// session or an ssh login) under a far higher hard limit, and a table of 64
// entries that the kernel grows by doubling. A table that grows while threads
// share it waits for an RCU grace period at each growth, which a run of many
// threads opening files pays several times over; one growth before the first
// thread costs nothing of the kind.
#include "os2.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

void HostHoldStandardDescriptors(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself: 0 to fd - 1 are open by now.
        // Open the other way round, so that a read of 0 or a write to 1 or
        // 2 fails as it did on the closed descriptor.
        int held = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (held < 0) held = open("/", O_PATH | O_DIRECTORY);
        if (held >= 0 && held != fd) close(held); // not the lowest: leave it as it was
    }
}

ULONG HostRaiseDescriptorLimit(ULONG most) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    // Only the soft limit moves, and only up: a hard limit that the user set
    // (ulimit -n sets both) stays the run's limit. The layer calls no
    // select(), which descriptors past 1023 would break.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < most && rl.rlim_max > rl.rlim_cur) {
        struct rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > most ? most : rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    const ULONG limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > most ? most : ULONG(rl.rlim_cur);
    // The table grows to hold the highest number asked for: a copy of any
    // open descriptor (or of one opened for the purpose) numbered limit - 1.
    if (limit > 1) {
        int from = -1, opened = -1;
        for (int fd = 0; fd <= 2 && from < 0; ++fd)
            if (fcntl(fd, F_GETFD) != -1) from = fd;
        if (from < 0) from = opened = open("/", O_PATH | O_CLOEXEC);
        if (from >= 0) {
            int high = fcntl(from, F_DUPFD_CLOEXEC, int(limit - 1));
            if (high >= 0) close(high);
        }
        if (opened >= 0) close(opened);
    }
    return limit;
}
