// txtfind: the pattern engine. One pattern per process: maskTable holds, for
// every byte value, the positions that accept it (position i is bit 31 - i).
// FindInit and the definitions fill it before the first scan; FindSearchPattern
// only reads it. The scan state (exactState, fuzzyState) is carried from
// buffer to buffer and cleared by mode 0. Called from one thread at a time;
// not reentrant. Every operation returns 1 for success and 0 for failure.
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
