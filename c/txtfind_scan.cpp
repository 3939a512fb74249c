// txtfind_scan: the scan of a buffer, run by every worker at once: the
// tables and the plans (txtfind_plan.h) are only read, and everything a scan
// changes lives in the caller's FindState.
//
// The scan has two forms. The plain loops below are the formula, one byte at a
// time. The fast form runs the same formula, but where the state words are
// quiescent (no prefix alive that could grow into a report) it skips with SIMD
// to the next byte that could start one (the plan's finder), and
// re-synchronises the state words from the bytes just before it. A scan may
// also end at a stop byte (FindSearchPatternUntil): the skip treats that byte
// as one more candidate, so that a text stream learns whether a buffer holds
// a CR in the same pass that scans it.

#include "txtfind.h"
#include "txtfind_plan.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------
// The formula, one byte at a time: the state words after the byte whose
// table entry is t.

template <int mode>
__attribute__((always_inline)) static inline void Step(uint32_t& e, uint32_t& f, uint32_t t,
                                                       uint32_t start) {
    if (mode == 1) {
        e = ((e >> 1) | start) & t;
    } else if (mode == 2) {
        uint32_t s = (e >> 1) | start;
        f = ((f >> 1) & t) | s;
        e = s & t;
    } else {
        uint32_t s = (e >> 1) | start;
        uint32_t n = s & t;
        f = ((f >> 1) & t) | s | e | (n >> 1);
        e = n;
    }
}

// The plain loop: the formula over [from, end) of the buffer that begins at
// bufStart, carrying the state words in and out. The words live in locals and
// are stored in the caller's state before every report, so the report sees
// them as the formula leaves them.
template <int mode>
static int PlainLoop(FindState* st, unsigned char* bufStart, unsigned char* from,
                     unsigned char* end, int firstOnly) {
    uint32_t e = st->exactState, f = st->fuzzyState;
    int found = 0;
    for (unsigned char* p = from; p < end; ++p) {
        Step<mode>(e, f, maskTable[*p], startMask);
        if ((mode == 1 ? e : f) & finalMask) {
            st->exactState = e;
            if (mode != 1) st->fuzzyState = f;
            st->report(st->context, bufStart, p + 1, end, mode == 1 || (e & finalMask) != 0);
            if (firstOnly) return 1;
            found = 1;
        }
    }
    st->exactState = e;
    if (mode != 1) st->fuzzyState = f;
    return found;
}

static int PlainScan(FindState* st, unsigned char* bufStart, unsigned char* from, unsigned char* end, int mode,
                     int firstOnly) {
    if (mode == 1) return PlainLoop<1>(st, bufStart, from, end, firstOnly);
    if (mode == 2) return PlainLoop<2>(st, bufStart, from, end, firstOnly);
    return PlainLoop<3>(st, bufStart, from, end, firstOnly);
}

// ---------------------------------------------------------------------------
// The fast form: the same formula per byte, with the two steps beside it.

// With `stops`, the scan ends before the first byte equal to stop (*stopped).
template <int mode, bool stops>
static int FastScan(FindState* st, unsigned char* bufStart, unsigned char* end, int firstOnly,
                    const SkipPlan* plan, int stop, unsigned char** stopped) {
    const uint32_t start = startMask, final = finalMask;
    const uint32_t quietExact = plan->quietExact, quietFuzzy = plan->quietFuzzy;
    const CandidateFinder finder = st->fromMemory ? plan->memoryFinder[stops] : plan->finder[stops];
    uint32_t e = st->exactState, f = st->fuzzyState;
    unsigned char* p = bufStart;
    int found = 0;
    size_t skips = 0, skipped = 0;
    for (;;) {
        // The formula, until the words are quiescent.
        while (p < end) {
            if (stops && *p == stop) {
                *stopped = p;
                st->exactState = e;
                if (mode != 1) st->fuzzyState = f;
                return found;
            }
            Step<mode>(e, f, maskTable[*p], start);
            ++p;
            if ((mode == 1 ? e : f) & final) {
                st->exactState = e;
                if (mode != 1) st->fuzzyState = f;
                st->report(st->context, bufStart, p, end, mode == 1 || (e & final) != 0);
                if (firstOnly) return 1;
                found = 1;
            }
            if (((e & quietExact) | (f & quietFuzzy)) == 0) break;
        }
        if (p >= end) break;
        if (++skips > SKIPS_BEFORE_CHECK && skipped < skips * MIN_AVERAGE_SKIP) {
            // Candidates come too often here: the plain loop is faster.
            st->exactState = e;
            if (mode != 1) st->fuzzyState = f;
            if (stops) {
                if (unsigned char* at = static_cast<unsigned char*>(memchr(p, stop, size_t(end - p)))) {
                    *stopped = at;
                    return found;
                }
            }
            return PlainScan(st, bufStart, p, end, mode, firstOnly) | found;
        }

        // Skip to the next candidate.
        unsigned char* next;
        if (plan->groups) {
            next = (unsigned char*)finder(p, end, plan, stops ? stop : -1);
        } else {
            next = stops ? static_cast<unsigned char*>(memchr(p, stop, size_t(end - p))) : nullptr;
            if (!next) next = end;
        }
        skipped += next - p;

        // Re-synchronise the state: replay the bytes before the candidate. From
        // further back than plan->resync, any start state gives the same words.
        unsigned char* q = p;
        if (next - p > plan->resync) {
            q = next - plan->resync;
            e = 0;
            f = start;
        }
        for (; q < next; ++q) Step<mode>(e, f, maskTable[*q], start);
        p = next;
    }
    st->exactState = e;
    if (mode != 1) st->fuzzyState = f;
    return found;
}

// The scan of one buffer with the caller's state (mode 0 resets the state;
// modes above 3 and an empty buffer scan nothing); the plans are built. A stop
// byte (0 to 255, -1 for none) ends the scan before it, at *stopped; the
// plain loop then scans nothing, so that it costs no more than a search for
// the byte before the scan.
static int ScanWith(FindState* st, unsigned char* start, unsigned char* end, uint8_t mode,
                    int firstOnly, int stop, unsigned char** stopped) {
    *stopped = end;
    if (mode == 0) {
        st->exactState = 0;
        st->fuzzyState = 0;
        return 0;
    }
    if (mode > 3) return 0;
    if (!(reinterpret_cast<uintptr_t>(start) < reinterpret_cast<uintptr_t>(end))) return 0;
    const SkipPlan* plan = &skipPlan[mode];
    if (!plan->on) {
        if (stop >= 0) {
            if (unsigned char* at = static_cast<unsigned char*>(memchr(start, stop, size_t(end - start)))) {
                *stopped = at;
                return 0;
            }
        }
        return PlainScan(st, start, start, end, mode, firstOnly);
    }
    if (stop >= 0) {
        if (mode == 1) return FastScan<1, true>(st, start, end, firstOnly, plan, stop, stopped);
        if (mode == 2) return FastScan<2, true>(st, start, end, firstOnly, plan, stop, stopped);
        return FastScan<3, true>(st, start, end, firstOnly, plan, stop, stopped);
    }
    if (mode == 1) return FastScan<1, false>(st, start, end, firstOnly, plan, -1, stopped);
    if (mode == 2) return FastScan<2, false>(st, start, end, firstOnly, plan, -1, stopped);
    return FastScan<3, false>(st, start, end, firstOnly, plan, -1, stopped);
}

int FindSearchPatternIn(FindState* state, unsigned char* start, unsigned char* end, uint8_t mode,
                        int firstOnly) {
    unsigned char* stopped;
    return ScanWith(state, start, end, mode, firstOnly, -1, &stopped);
}

int FindSearchPatternUntil(FindState* state, unsigned char* start, unsigned char* end, uint8_t mode,
                           int firstOnly, unsigned char stop, unsigned char** stopped) {
    return ScanWith(state, start, end, mode, firstOnly, stop, stopped);
}

void FindReplay(FindState* state, const unsigned char* start, const unsigned char* end,
                uint8_t mode) {
    uint32_t e = state->exactState, f = state->fuzzyState;
    for (const unsigned char* p = start; p < end; ++p) {
        if (mode == 1) Step<1>(e, f, maskTable[*p], startMask);
        else if (mode == 2) Step<2>(e, f, maskTable[*p], startMask);
        else if (mode == 3) Step<3>(e, f, maskTable[*p], startMask);
    }
    state->exactState = e;
    state->fuzzyState = f;
}
