// hostfd.h: what the host layer's directory handles (hostdir.cpp), descriptor
// tables (owntable.cpp) and listings (dosfind.cpp) share; not for the
// program's modules.
#pragma once

#include "os2.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

// A rule of the host layer's that the checked builds (sanitizers, or
// -DTARVEX_CHECKED) stop on when it is broken, rather than go on with a wrong
// descriptor.
#if defined(TARVEX_CHECKED) || !defined(NDEBUG)
#define HOST_CHECK(cond)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: host rule broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                   \
        }                                                                              \
    } while (0)
#else
#define HOST_CHECK(cond) ((void)0)
#endif

struct HOSTDIR {
    std::atomic<int> refs;
    int fd;             // in the shared table
    uint64_t key;       // names the handle among a thread's copies
    HOSTDIR* nextClose; // released on a thread with a table of its own
};

// The OS/2 error of an errno from a file system call: the one mapping of
// the host layer's (an errno it does not name gives `other`).
APIRET HostErrorOf(int e, APIRET other);

// On a thread of the shared table: closes the shared table's descriptors
// that threads with tables of their own gave up (owntable.cpp).
void HostTableCloseGivenUp(void);
