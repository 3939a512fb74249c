// hostbreak.h: what the layer's waiting services need from the Ctrl+C
// plumbing in dosmisc.cpp. Internal to the layer; the program uses os2.h.
#pragma once

// True on the thread that called DosSetBreakHandler. Only that thread's waits
// are safe points.
bool HostOnMainThread(void);

// The main thread's sleep in a wait of the layer, until HostWakeMain: the
// SIGINT handler calls it (a semaphore post is safe in a signal handler), and
// so does whatever the wait is for. A wake-up may be stale: the caller looks
// again and sleeps again.
void HostMainSleep(void);
void HostWakeMain(void);
