// queueset: the run's queue set (main thread, at set-up and at the end): the
// names "\queues\tarvex\KIND.NNN" of the kinds data, file, ff32 and vio,
// all with the same set number NNN, that tell the runs which overlap apart.
// Nothing is ever queued under them.
#pragma once

// Takes the lowest set from 001 to 990 in which every name can be taken. A
// set in which any name is held by another run, or unusable, is given back
// whole and the next one tried. When the shared registry is refused, or no
// set in it is free, the names go to a private registry and one line on
// standard error says why. Returns 1 on success; 0 when no set can be had at
// all, after saying on standard error where and why (the run is marked
// failed).
int TakeQueueSet(void);
// Gives the names back (the end of the process would too).
void GiveQueueSetBack(void);
