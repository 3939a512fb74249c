// runerror: the run's fault reports on standard error, one line each in the
// form "tarvex: WHAT: REASON", and whether any was made. Any thread may
// report; each line goes out in one write, so lines of several threads never
// mix. Standard output keeps the program's own texts; this is the one place
// that writes to standard error.
#pragma once

// "tarvex: WHAT: REASON\n", REASON from strerror(err); marks the run failed.
void RunFault(const char* what, int err);
// "tarvex: PATH: not read: its directory's handle could not be copied:
// REASON": a worker with a descriptor table of its own could not reach the
// file's directory (the host refused the copy); marks the run failed.
void RunFaultCopy(const char* path, int err);
// The same for the path dir and name joined, with nothing allocated (the
// fault may be that memory ran out); an empty path is ".".
void RunFaultIn(const char* dir, const char* name, int err);
// The same with more after the reason ("tarvex: PATH: REASONMORE").
void RunFaultInSaying(const char* dir, const char* name, int err, const char* more);
// "tarvex: TEXT\n"; marks the run failed.
void RunFaultText(const char* text);
// "tarvex: TEXT\n" for something the user should know that does not make the
// result incomplete; the run is not marked failed.
void RunNotice(const char* text);
// Nonzero once any fault was reported.
int RunFailed(void);

// The end of a run that stops early (usage, no pattern, set-up failures):
// flushes standard output and says a failed write on standard error. Returns
// code, or 2 where code is 0 and a fault was reported.
int RunExitCode(int code);
// As RunExitCode, then ends the process at once with _exit (workers may still
// wait for files), removing a private queue registry first.
[[noreturn]] void RunExitNow(int code);

// Says on standard error why the pattern could not be defined, from the
// texts that the definition got (the first non-null of hex, expr, text, in
// the order the definition looks at them): which limit the pattern exceeds.
void RunPatternFault(const char* text, const char* hex, const char* expr);
