// The plain reference scan: the per-byte loops of the scan exactly as the
// formula states them, nothing more. It keeps state words of its own
// (refExactState, refFuzzyState) and reads the engine's maskTable, startMask,
// finalMask and matchCallback, so that the engine's scan can be run beside it
// on the same pattern and compared call by call.
#pragma once

#include <cstdint>

#include "txtfind.h"

inline uint32_t refExactState, refFuzzyState;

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
