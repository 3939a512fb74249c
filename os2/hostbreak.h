// hostbreak.h: what the layer's waiting services need from the Ctrl+C
// plumbing in dosmisc.cpp. Internal to the layer; the program uses os2.h.
#pragma once

#include <time.h>

// True on the thread that called DosSetBreakHandler. Only that thread's waits
// are safe points, so only they wait in slices.
bool HostOnMainThread(void);

// One slice of a main-thread wait: long enough to cost nothing, short enough
// that a Ctrl+C is taken within about 10 ms.
const long HOST_BREAK_SLICE_NS = 10 * 1000 * 1000;

// The end of the next slice on CLOCK_MONOTONIC.
inline struct timespec HostSliceDeadline(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += HOST_BREAK_SLICE_NS;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec += 1;
    }
    return t;
}
