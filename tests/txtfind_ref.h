// The plain reference scan: the per-byte loops of the scan exactly as the
// formula states them, nothing more. It keeps state words of its own
// (refExactState, refFuzzyState), reads the engine's maskTable, startMask and
// finalMask, and reports to matchCallback, so that the engine's scan can be
// run beside it on the same pattern and compared call by call.
//
// StreamSearchPattern is the engine's scan with the same interface: one
// stream per test, its state words in exactState and fuzzyState (stored
// before every report as the formula leaves them), reporting to
// matchCallback.
#pragma once

#include <cstdint>

#include "txtfind.h"

// Called for every match end: (first byte of the buffer, position just after
// the match's last byte, end of the buffer, exact flag).
typedef int (*MatchCallback)(unsigned char* bufStart, unsigned char* afterMatch,
                             unsigned char* bufEnd, int exact);

inline MatchCallback matchCallback;
inline uint32_t exactState, fuzzyState;
inline uint32_t refExactState, refFuzzyState;
inline int streamFromMemory; // StreamSearchPattern's FindState.fromMemory

// A new pattern whose reports go to callback.
inline void FindInitWith(MatchCallback callback) {
    FindInit();
    matchCallback = callback;
}

inline int ReportToCallback(void* context, unsigned char* bufStart, unsigned char* afterMatch,
                            unsigned char* bufEnd, int exact) {
    const FindState* st = static_cast<const FindState*>(context);
    exactState = st->exactState;
    fuzzyState = st->fuzzyState;
    return matchCallback(bufStart, afterMatch, bufEnd, exact);
}

inline int StreamSearchPattern(unsigned char* start, unsigned char* end, uint8_t mode,
                               int firstOnly) {
    FindPrepare(); // the tests define patterns between scans
    FindState st = {exactState, fuzzyState, ReportToCallback, nullptr, streamFromMemory};
    st.context = &st;
    int found = FindSearchPatternIn(&st, start, end, mode, firstOnly);
    exactState = st.exactState;
    fuzzyState = st.fuzzyState;
    return found;
}

inline int RefSearchPattern(unsigned char* start, unsigned char* end, uint8_t mode, int firstOnly) {
    if (mode == 0) {
        refExactState = 0;
        refFuzzyState = 0;
        return 0;
    }
    if (mode > 3) return 0;
    if (!(reinterpret_cast<uintptr_t>(start) < reinterpret_cast<uintptr_t>(end))) return 0;
    int found = 0;
    // One loop per mode, as the mode is examined once per call.
    if (mode == 1) {
        for (unsigned char* p = start; p < end; ++p) {
            refExactState = ((refExactState >> 1) | startMask) & maskTable[*p];
            if (refExactState & finalMask) {
                matchCallback(start, p + 1, end, 1);
                if (firstOnly) return 1;
                found = 1;
            }
        }
    } else if (mode == 2) {
        for (unsigned char* p = start; p < end; ++p) {
            uint32_t t = maskTable[*p];
            uint32_t s = (refExactState >> 1) | startMask;
            refFuzzyState = ((refFuzzyState >> 1) & t) | s;
            refExactState = s & t;
            if (refFuzzyState & finalMask) {
                matchCallback(start, p + 1, end, (refExactState & finalMask) != 0);
                if (firstOnly) return 1;
                found = 1;
            }
        }
    } else {
        for (unsigned char* p = start; p < end; ++p) {
            uint32_t t = maskTable[*p];
            uint32_t s = (refExactState >> 1) | startMask;
            uint32_t n = s & t;
            refFuzzyState = ((refFuzzyState >> 1) & t) | s | refExactState | (n >> 1);
            refExactState = n;
            if (refFuzzyState & finalMask) {
                matchCallback(start, p + 1, end, (refExactState & finalMask) != 0);
                if (firstOnly) return 1;
                found = 1;
            }
        }
    }
    return found;
}
