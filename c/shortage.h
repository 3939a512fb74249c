// shortage.h: the one policy for a shortage of descriptors or memory (any
// thread). What would end it is mostly held by the run itself (other
// workers' files and directories, found files not yet searched, output not
// yet printed) and comes back: the caller waits a moment and tries again, up
// to a number of tries that depends on whether others hold what it waits
// for. A shortage that outlasts them is said on standard error and the file
// or directory is left out (exit 2). A shortage of the process's own limit
// (ulimit -n, -v, -d) that nothing else of the run holds anything against
// never ends: it is said once, with the limit, and the run stops (exit 2).
// The limits and the one message: shortage.cpp.
#pragma once

#include <cerrno>

#include "os2.h"

const ULONG SHORTAGE_WAIT_MS = 1;
// A worker's open or output, the walk's paths: others hold what it waits for.
const unsigned SHORTAGE_TRIES = 5000;
// The same while a shortage lasts (the last one outlasted its tries).
const unsigned SHORTAGE_TRIES_AGAIN = 20;
// The walk, short of a directory handle while it holds every one open.
const unsigned SHORTAGE_TRIES_ALONE = 100;
// A mask's start directory, while no directory handle is open.
const unsigned SHORTAGE_TRIES_START = 1000;
// Nothing else of the run holds what the caller waits for: a moment for
// what is on its way back (a directory the walk lets go, a pass of the
// printer), then the shortage lasts.
const unsigned SHORTAGE_TRIES_OWN = 20;

// The errno that an OS/2 code of a shortage stands for (EMFILE or ENOMEM),
// 0 for any other code: the program's one mapping back from the host
// layer's codes (the layer maps errno to them in one place, HostErrorOf).
inline int ShortageErrno(APIRET rc) {
    if (rc == ERROR_TOO_MANY_OPEN_FILES) return EMFILE;
    if (rc == ERROR_NOT_ENOUGH_MEMORY || rc == ERROR_QUE_NO_MEMORY) return ENOMEM;
    return 0;
}
inline bool IsShortage(APIRET rc) {
    return ShortageErrno(rc) != 0;
}

// Counts a try and waits a moment; false, without a wait, once `most` tries
// are used up.
inline bool ShortageWait(unsigned* tries, unsigned most) {
    if (*tries >= most) return false;
    ++*tries;
    DosSleep(SHORTAGE_WAIT_MS);
    return true;
}

// Whether err is a shortage of one of the process's own limits: descriptors
// (EMFILE, ulimit -n), or memory (ENOMEM) under a limit of address space or
// data (ulimit -v, -d). A shortage of the system's (ENFILE, memory without
// such a limit) may end by what other processes give back.
bool ShortageOfOwnLimit(int err);

// The shortage lasts: says it once for the run, "tarvex: PATH: REASON: the
// limit is ... (ulimit -n); raise it ...", dir and name joined (nothing is
// allocated), and stops the run, which ends with exit code 2. Later calls
// say nothing.
void ShortageLasts(const char* dir, const char* name, int err);
// Whether the calling thread's descriptor table has a descriptor free now
// (below the limit): a directory the walk's own limit of handles refuses may
// still leave one for a file.
bool ShortageDescriptorFree(void);
// Whether a lasting shortage was said: the run says no other fault.
bool ShortageLastSaid(void);
// The descriptors that the run needs to search everything (its own and
// three more), for the hint; set once before the workers start.
void ShortageSetDescriptorFloor(long floor);

// What a caller short of descriptors or memory does next.
enum ShortageNext {
    SHORTAGE_RETRY, // it waited a moment: try again
    SHORTAGE_SAY,   // the tries are used up: say it for this file or directory and go on
    SHORTAGE_STOP,  // it lasts: ShortageLasts, and the run stops
};
// othersHold: the run holds, besides the caller's own, something that
// gives descriptors or memory back in time (another worker's open file, a
// split file, found files not yet printed). Without it, a shortage of the
// process's own limit lasts after SHORTAGE_TRIES_OWN tries, whatever most is.
inline ShortageNext ShortageNextStep(int err, unsigned* tries, unsigned most, bool othersHold) {
    if (!othersHold && *tries >= SHORTAGE_TRIES_OWN && ShortageOfOwnLimit(err)) return SHORTAGE_STOP;
    return ShortageWait(tries, most) ? SHORTAGE_RETRY : SHORTAGE_SAY;
}
