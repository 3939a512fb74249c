// queueset: the named queues of one run, created together as a set (main
// thread, before any worker exists).
#pragma once

#include "os2.h"

// Creates "\queues\tarvex\KIND.NNN" for each of the count kinds, all with
// the same set number NNN: the lowest from 001 to 990 in which every name can
// be taken. A set in which any name is held by another run, or unusable, is
// given back whole and the next one tried. When the shared registry is
// refused, or no set in it is free, the queues go to a private registry and
// one line on standard error says why. Returns 1 on success; 0 when the queues
// cannot be had at all, after saying on standard error where and why (the run
// is marked failed).
int CreateQueueSet(const char* const* kinds, HQUEUE* const* handles, int count);
