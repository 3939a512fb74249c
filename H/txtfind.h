// txtfind: the pattern engine. One pattern per process: maskTable holds, for
// every byte value, the positions that accept it (position i is bit 31 - i).
// FindInit and the definitions fill it before the first scan; the scans only
// read it. The scan state (the state words of a FindState) is carried from
// buffer to buffer and cleared by mode 0. Every operation returns 1 for
// success and 0 for failure.
#pragma once

#include <cstdint>

// Empties the tables for a new pattern.
void FindInit(void);
int FindSet(unsigned char first, unsigned char last, uint32_t position);
int FindReset(unsigned char first, unsigned char last, uint32_t position);
int FindDefinePattern(const char* text);      // at most 31 bytes
int FindDefineHexPattern(const char* digits); // at most 63 digit characters
int FindPatternExpr(const char* expression);  // at most 32 positions

// The scan, one state per stream: everything a scan changes lives in the
// caller's FindState, so several threads may scan at once. The tables are
// shared and only read; FindPrepare, after the last definition and before the
// first scan, builds what the scans read besides them.
typedef int (*FindReport)(void* context, unsigned char* bufStart, unsigned char* afterMatch,
                          unsigned char* bufEnd, int exact);
struct FindState {
    uint32_t exactState, fuzzyState; // carried from buffer to buffer; mode 0 clears them
    // Called for every match end: (first byte of the buffer, position just
    // after the match's last byte, end of the buffer, exact flag). It may
    // change bytes of the buffer but must restore them before it returns.
    FindReport report;
    void* context;                   // handed to report
    // The buffers are read from memory, not from the caches (the caller did
    // not just write them, as a read does, but scans a mapped view): the
    // skip then uses vectors that keep up with memory. Only the speed differs.
    int fromMemory;
};
void FindPrepare(void);
// mode 0 resets the state; 1 exact; 2 one substitution; 3 one substitution,
// insertion or deletion; 4..255 do nothing. Returns 1 when a match was reported.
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
// 2 AVX2, 3 AVX-512BW; a negative level or one the processor lacks picks the
// best it has.
// Returns the level in use. The default is the best; tests and benchmarks
// choose others.
int FindSelectVector(int level);

// The engine's state, read by the tests and the plain reference scan.
extern uint32_t maskTable[256];
extern uint32_t bitTable[32];
extern uint32_t startMask, finalMask;
