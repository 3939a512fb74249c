// shortage.h: the one policy for a shortage of descriptors or memory (any
// thread). What would end it is mostly held by the run itself (other
// workers' files and directories, found files not yet searched, output not
// yet printed) and comes back: the caller waits a moment and tries again, up
// to a number of tries that depends on whether others hold what it waits
// for. A shortage that outlasts them is said on standard error and the file
// or directory is left out (exit 2).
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
