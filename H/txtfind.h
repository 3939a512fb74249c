// txtfind: the pattern engine. One pattern per process: maskTable holds, for
// every byte value, the positions that accept it (position i is bit 31 - i).
// FindInit and the definitions fill it before the first scan; FindSearchPattern
// only reads it. The scan state (exactState, fuzzyState) is carried from
// buffer to buffer and cleared by mode 0. FindSearchPattern scans the
// process's one stream; FindSearchPatternIn is the reentrant form. Every
// operation returns 1 for success and 0 for failure.
#pragma once

#include <cstdint>

// Called for every match end: (first byte of the buffer, position just after
// the match's last byte, end of the buffer, exact flag). The callback may
// change bytes of the buffer but must restore them before it returns.
typedef int (*MatchCallback)(unsigned char* bufStart, unsigned char* afterMatch,
                             unsigned char* bufEnd, int exact);

MatchCallback FindInit(MatchCallback callback);
int FindSet(unsigned char first, unsigned char last, uint32_t position);
int FindReset(unsigned char first, unsigned char last, uint32_t position);
int FindDefinePattern(const char* text);      // at most 31 bytes
int FindDefineHexPattern(const char* digits); // at most 63 digit characters
int FindPatternExpr(const char* expression);  // at most 32 positions
// mode 0 resets the state; 1 exact; 2 one substitution; 3 one substitution,
// insertion or deletion; 4..255 do nothing. Returns 1 when a match was reported.
int FindSearchPattern(unsigned char* start, unsigned char* end, uint8_t mode, int firstOnly);

// The reentrant form, one state per stream: everything a scan changes lives
// in the caller's FindState, so several threads may scan at once. The tables
// are shared and only read; FindPrepare, after the last definition and before
// the first such scan, builds what the scans read besides them.
typedef int (*FindReport)(void* context, unsigned char* bufStart, unsigned char* afterMatch,
                          unsigned char* bufEnd, int exact);
struct FindState {
    uint32_t exactState, fuzzyState; // carried from buffer to buffer; mode 0 clears them
    FindReport report;               // called for every match end, as MatchCallback
    void* context;                   // handed to report
};
void FindPrepare(void);
int FindSearchPatternIn(FindState* state, unsigned char* start, unsigned char* end, uint8_t mode,
                        int firstOnly);
// FindSearchPatternIn that ends before the first byte equal to stop: *stopped
// is that byte, or end when [start, end) holds none or a first match ended
// the scan. A scan that stopped reported only matches that end before the
// stop byte and left the state of no use: the caller scans those bytes again
// in the form it needs. (A text stream stops at a CR, to join its CR LF pairs
// first: a buffer without one is scanned in a single pass.)
int FindSearchPatternUntil(FindState* state, unsigned char* start, unsigned char* end, uint8_t mode,
                           int firstOnly, unsigned char stop, unsigned char** stopped);
// The formula over [start, end) with no report: the state after those bytes.
void FindReplay(FindState* state, const unsigned char* start, const unsigned char* end,
                uint8_t mode);

// The instruction set of the skip-ahead: 0 the plain loops only, 1 SSE2,
// 2 AVX2; a negative level or one the processor lacks picks the best it has.
// Returns the level in use. The default is the best; tests and benchmarks
// choose others.
int FindSelectVector(int level);

// The engine's state, read by the tests and the plain reference scan.
extern uint32_t maskTable[256];
extern uint32_t bitTable[32];
extern uint32_t startMask, finalMask;
extern uint32_t exactState, fuzzyState;
extern MatchCallback matchCallback;
