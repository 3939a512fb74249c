// txtfind_plan.h: the skip plan, what the engine's files share besides the
// tables of txtfind.h. FindPrepare (txtfind_plan.cpp) builds one plan per mode
// from the tables before the first scan; the scans (txtfind_scan.cpp) and the
// candidate finders (txtfind_skip.h, built for SSE2, AVX2 and AVX-512) only read
// it, from any number of workers at once.
//
// A filter group is one to four pattern positions, each with a byte set that
// the vector code can test (one byte, the two cases of a letter, two bytes or
// one range). A report needs the group's bytes at m + offset[k] for some m,
// and then ends no earlier than m + shift. Mode 1 has one group. Modes 2 and 3
// have two groups without a common position (checks included): one error
// leaves one of them intact. In mode 3 an insertion or deletion moves
// everything after it by one byte, so there the groups lie in the two halves
// of a cut, and the intact one keeps its own offsets.
//
// Quiescence: the words hold no bit below the last position but the one that
// every byte sets (position 0 of fuzzyState). Then the words are what two bytes
// that no position accepts would leave, so every later report is an
// occurrence made of bytes from here on, and one of its groups occurs here or
// later.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define TXTFIND_X86 1
#endif

const int MAX_GROUP_SIZE = 4; // positions per group
// A buffer whose skips average fewer bytes than this falls back to the plain
// loop (text unlike the frequency table of the plan, such as binary data).
const int MIN_AVERAGE_SKIP = 64, SKIPS_BEFORE_CHECK = 16;

// A position's byte set as the vector code tests it; other sets are no filter.
// A folded pair is two bytes that differ in one bit (the two cases of a
// letter): (x | second) == first.
enum { setEmpty, setByte, setFolded, setTwoBytes, setRange };

struct SkipSet {
    int kind;
    uint32_t bit; // the position's bit in maskTable
    // In every lane: the byte, or the range's low end; the second byte, or the
    // range's width.
    alignas(64) unsigned char first[64];
    alignas(64) unsigned char second[64];
};

// Where the vector test of a group hits, further positions of the group
// (checks) are tested one byte at a time before the hit is a candidate: they
// cost nothing where the group's bytes are absent, and turn away the hits
// that text makes more often than the frequency table says, each of which
// would cost the formula's replay. A check outside the buffer passes.
const int MAX_GROUP_CHECKS = 2;

struct SkipGroup {
    int size;                   // positions in the group
    int offset[MAX_GROUP_SIZE]; // from the first position; offset[0] is 0
    int shift;                  // earliest report end, counted from the first byte
    SkipSet set[MAX_GROUP_SIZE];
    int checks;                          // check positions
    int checkOffset[MAX_GROUP_CHECKS];   // from the first position; may be negative
    uint32_t checkBit[MAX_GROUP_CHECKS]; // the position's bit in maskTable
};

struct SkipPlan;
// (p, end, plan, stop byte or -1): the first candidate from p on, or end.
typedef const unsigned char* (*CandidateFinder)(const unsigned char*, const unsigned char*,
                                                const SkipPlan*, int);

struct SkipPlan {
    CandidateFinder finder[2]; // without and with a stop byte
    // The same for buffers read from memory (FindState.fromMemory): vectors
    // of at most 32 bytes, which keep up with memory where those of 64 bytes
    // fell behind it.
    CandidateFinder memoryFinder[2];
    int on;        // 0: use the plain loop
    int groups;    // 0: nothing can report; skip straight to the end
    int minShift;  // the smallest group shift
    int maxOffset; // the largest group offset
    int resync;    // bytes to replay before a candidate
    uint32_t quietExact, quietFuzzy;
    SkipGroup group[2];
};

// The plan of mode 1 to 3, as the last FindPrepare built it.
extern SkipPlan skipPlan[4];

// The finders of one instruction set (txtfind_sse2.cpp, txtfind_avx2.cpp,
// txtfind_avx512.cpp):
// one for any plan, and one for each shape of plan whose filter positions all
// hold one byte or a folded pair, by groups - 1, size - 1, folded, stops.
struct SkipFinders {
    CandidateFinder any;
    CandidateFinder bytes[2][MAX_GROUP_SIZE][2][2];
};
#ifdef TXTFIND_X86
extern const SkipFinders sse2Finders, avx2Finders, avx512Finders;
#endif
