// txtfind_skip.h: the skip to the next candidate, written once over a vector
// type V and built for each instruction set by a file of its own
// (txtfind_sse2.cpp, txtfind_avx2.cpp, txtfind_avx512.cpp, the only files that
// include this one).
// A finder returns the first byte from p on at which a report can end, or end
// when none can in this buffer. Bytes of a group beyond the buffer mean a
// report beyond it, since a report ends at or after every byte of its
// occurrence. The finders run on every worker at once and only read the plan.
//
// V holds the operations, each a static member that is always inlined, so
// that the loops below are free of calls:
//   Vector, width         a register of width bytes
//   Hit                   a truth per byte lane, in the form the instruction
//                         set tests fastest (its file says which)
//   Bits                  an unsigned integer of at least width bits
//   Load, LoadAligned     width bytes from anywhere, from a width-aligned address
//   Pin                   the vector, kept in a register: the compiler would
//                         otherwise load it again for each test that uses it
//   Splat                 a byte in every lane
//   Bytes, Sub, Min       per byte lane: OR, difference, unsigned minimum
//   Equal                 per byte lane, a Hit
//   None, Or, And         of Hits: no lane, either, both
//   EqualAnd              And(h, Equal(a, b))
//   Mask                  a Hit as Bits, lane i as bit i
//   Any                   whether a Hit holds any lane
// The including file defines TXTFIND_SKIP_TARGET first: the target attribute
// of its instruction set, which every function here carries. Everything here
// has internal linkage, so that each instruction set's file has its own copy
// and no copy can stand in for another.
#pragma once

#ifndef TXTFIND_SKIP_TARGET
#error "txtfind_skip.h needs TXTFIND_SKIP_TARGET"
#endif

#include <cstddef>
#include <cstdint>

#include "txtfind.h"
#include "txtfind_plan.h"

namespace {

TXTFIND_SKIP_TARGET inline int InSet(const SkipSet& set, unsigned char byte) {
    return (maskTable[byte] & set.bit) != 0;
}

// Groups checked one byte at a time over [m, n) of p, improving best: the
// positions that no whole vector reaches. A stop byte (0 to 255; -1 for none)
// is a candidate at its own position.
TXTFIND_SKIP_TARGET size_t ScalarCandidates(const unsigned char* p, size_t m, size_t n,
                                            size_t best, const SkipPlan* plan, int stop) {
    const size_t minShift = stop < 0 ? plan->minShift : 0;
    for (; m < n && m + minShift < best; ++m) {
        if (p[m] == stop) return m;
        for (int g = 0; g < plan->groups; ++g) {
            const SkipGroup& group = plan->group[g];
            if (m + group.offset[group.size - 1] >= n || m + group.shift >= best) continue;
            int k = 0;
            while (k < group.size && InSet(group.set[k], p[m + group.offset[k]])) ++k;
            if (k == group.size) best = m + group.shift;
        }
    }
    return best;
}

TXTFIND_SKIP_TARGET inline int Lowest(uint64_t bits) {
    return __builtin_ctzll(bits);
}
TXTFIND_SKIP_TARGET inline int Lowest(unsigned bits) {
    return __builtin_ctz(bits);
}

template <class V>
TXTFIND_SKIP_TARGET __attribute__((always_inline)) inline typename V::Hit
Member(typename V::Vector x, const SkipSet& set) {
    const typename V::Vector first = V::LoadAligned(set.first);
    const typename V::Vector second = V::LoadAligned(set.second);
    switch (set.kind) {
    case setByte:
        return V::Equal(x, first);
    case setFolded:
        return V::Equal(V::Bytes(x, second), first);
    case setTwoBytes:
        return V::Or(V::Equal(x, first), V::Equal(x, second));
    case setRange: {
        const typename V::Vector y = V::Sub(x, first);
        return V::Equal(V::Min(y, second), y);
    }
    default:
        return V::None();
    }
}

// Any plan: each set tested by its kind, one vector at a time.
template <class V>
TXTFIND_SKIP_TARGET const unsigned char* AnyCandidate(const unsigned char* p, const unsigned char* end,
                                  const SkipPlan* plan, int stop) {
    const size_t n = end - p, minShift = stop < 0 ? plan->minShift : 0;
    const typename V::Vector stopByte = V::Splat((unsigned char)stop);
    size_t best = n;
    size_t m = 0;
    for (; m + V::width + plan->maxOffset <= n && m + minShift < best; m += V::width) {
        const typename V::Vector x = V::Load(p + m);
        if (stop >= 0) {
            const typename V::Bits bits = V::Mask(V::Equal(x, stopByte));
            if (bits && m + Lowest(bits) < best) best = m + Lowest(bits);
        }
        for (int g = 0; g < plan->groups; ++g) {
            const SkipGroup& group = plan->group[g];
            typename V::Hit hit = Member<V>(x, group.set[0]);
            for (int k = 1; k < group.size; ++k)
                hit = V::And(hit, Member<V>(V::Load(p + m + group.offset[k]), group.set[k]));
            const typename V::Bits bits = V::Mask(hit);
            if (bits && m + Lowest(bits) + group.shift < best)
                best = m + Lowest(bits) + group.shift;
        }
    }
    best = ScalarCandidates(p, m, n, best, plan, stop);
    return p + (best < n ? best : n);
}

// Each step of a scan over more than PREFETCH_FROM bytes also asks for the
// bytes PREFETCH_AHEAD further on: the processor's own prefetchers stop at
// the end of each 4 KiB page, and a scan of memory that is not in the caches
// (a mapped view) would otherwise wait at every page. A shorter buffer is a
// chunk that a read has just filled, in the caches already. (A prefetch never
// faults, so past the end of the buffer it only costs the instruction.)
const size_t PREFETCH_AHEAD = 8192;
const size_t PREFETCH_FROM = 16384;
const size_t CACHE_LINE = 64;

// Plans whose filter positions all hold one byte or a folded pair: the tests
// unrolled with their constants in registers. A group shorter than size
// repeats its first position. A step tests several vectors (as many as the
// registers hold the constants of besides: more make the compiler spill them)
// with one OR of their hits and one branch, since a candidate is rare; only
// a step that hits works out where. The last starting positions that a whole
// vector reaches get one vector that overlaps the one before it, so that the
// byte-wise check is left only the few positions at which a longer group
// would run past the end. With `stops`, a byte equal to the stop byte is a
// candidate at its own position: the first load of each vector is tested
// for it as well.
constexpr int VectorsPerStep(int groups, int size, int width) {
    const int vectors = groups * size <= 2 ? 4 : groups * size <= 4 ? 2 : 1;
    return width >= 64 && vectors > 1 ? vectors / 2 : vectors;
}

// The group's hits in the vector at `at`, whose bytes x0 holds: a group's
// first position is at its own offset 0, so that one load serves every group
// and the stop byte.
template <class V, int size, bool folded>
TXTFIND_SKIP_TARGET __attribute__((always_inline)) inline typename V::Hit
GroupHit(typename V::Vector x0, const unsigned char* at, const typename V::Vector* first,
         const typename V::Vector* second, const size_t* offset) {
    typename V::Hit hit = V::None();
#pragma GCC unroll 4
    for (int k = 0; k < size; ++k) {
        typename V::Vector x = k == 0 ? x0 : V::Load(at + offset[k]);
        if (folded) x = V::Bytes(x, second[k]);
        hit = k == 0 ? V::Equal(x, first[k]) : V::EqualAnd(hit, x, first[k]);
    }
    return hit;
}

// best improved by the first of the group's hits (bit i: the group's bytes
// from from + i on) whose checks hold, in the n bytes of p; a check outside
// them passes. Out of line: it runs only where the vector test hit.
TXTFIND_SKIP_TARGET __attribute__((noinline)) size_t
CheckedCandidate(const unsigned char* p, size_t n, size_t from, uint64_t bits, size_t shift,
                 size_t best, const SkipGroup& group) {
    for (; bits && from + Lowest(bits) + shift < best; bits &= bits - 1) {
        const size_t c = from + Lowest(bits);
        int k = 0;
        for (; k < group.checks; ++k) {
            const ptrdiff_t at = ptrdiff_t(c) + group.checkOffset[k];
            if (at >= 0 && size_t(at) < n && !(maskTable[p[at]] & group.checkBit[k])) break;
        }
        if (k == group.checks) return c + shift;
    }
    return best;
}

// The candidates of the vector at p + at from position `from` on (at to
// at + width - 1), improving best; n bytes at p.
template <class V, int groups, int size, bool folded, bool stops>
TXTFIND_SKIP_TARGET __attribute__((always_inline)) inline size_t
Improve(const unsigned char* p, size_t n, size_t at, size_t from, size_t best,
        const typename V::Vector (*first)[size], const typename V::Vector (*second)[size],
        const size_t (*offset)[size], const size_t* shift, typename V::Vector stopByte,
        const SkipPlan* plan) {
    const unsigned skip = unsigned(from - at);
    const typename V::Vector x0 = V::Pin(V::Load(p + at));
    for (int g = 0; g < groups; ++g) {
        const typename V::Bits bits =
            V::Mask(GroupHit<V, size, folded>(x0, p + at, first[g], second[g], offset[g])) >> skip;
        if (bits && from + Lowest(bits) + shift[g] < best)
            best = CheckedCandidate(p, n, from, bits, shift[g], best, plan->group[g]);
    }
    if (stops) {
        const typename V::Bits bits = V::Mask(V::Equal(x0, stopByte)) >> skip;
        if (bits && from + Lowest(bits) < best) best = from + Lowest(bits);
    }
    return best;
}

template <class V, int groups, int size, bool folded, bool stops>
TXTFIND_SKIP_TARGET const unsigned char* BytesCandidate(const unsigned char* p, const unsigned char* end,
                                    const SkipPlan* plan, int stop) {
    constexpr size_t width = V::width;
    typename V::Vector first[groups][size], second[groups][size];
    size_t offset[groups][size], shift[groups];
    for (int g = 0; g < groups; ++g) {
        const SkipGroup& group = plan->group[g];
        shift[g] = group.shift;
        for (int k = 0; k < size; ++k) {
            const int j = k < group.size ? k : 0;
            offset[g][k] = group.offset[j];
            first[g][k] = V::LoadAligned(group.set[j].first);
            second[g][k] = V::LoadAligned(group.set[j].second);
        }
    }
    const typename V::Vector stopByte = V::Splat((unsigned char)stop);
    const size_t n = end - p, minShift = stops ? 0 : plan->minShift, last = width + plan->maxOffset;
    constexpr int vectorsPerStep = VectorsPerStep(groups, size, V::width);
    constexpr size_t step = width * vectorsPerStep;
    const size_t stepLast = step - width + last;
    size_t best = n, m = 0;
    // While best is n, a step that fits lies before it: best changes only in a hit.
    const bool fetch = n > PREFETCH_FROM;
    for (; m + stepLast <= n; m += step) {
        if (fetch)
            for (size_t k = 0; k < step; k += CACHE_LINE)
                __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) +
                                                                 m + PREFETCH_AHEAD + k));
        typename V::Hit any = V::None();
#pragma GCC unroll 4
        for (int v = 0; v < vectorsPerStep; ++v) {
            const typename V::Vector x0 = V::Pin(V::Load(p + m + width * v));
#pragma GCC unroll 2
            for (int g = 0; g < groups; ++g)
                any = V::Or(any, GroupHit<V, size, folded>(x0, p + m + width * v, first[g],
                                                          second[g], offset[g]));
            if (stops) any = V::Or(any, V::Equal(x0, stopByte));
        }
        if (!V::Any(any)) continue;
        for (int v = 0; v < vectorsPerStep; ++v)
            best = Improve<V, groups, size, folded, stops>(p, n, m + width * v, m + width * v,
                                                           best, first, second, offset, shift,
                                                           stopByte, plan);
        if (m + step + minShift >= best) {
            m += step;
            break;
        }
    }
    for (; m + last <= n && m + minShift < best; m += width)
        best = Improve<V, groups, size, folded, stops>(p, n, m, m, best, first, second, offset,
                                                       shift, stopByte, plan);
    // One vector ending where the last whole one can: positions m to n - last + width - 1.
    if (n >= last && m + minShift < best && n - last + width > m) {
        const size_t at = n - last; // m - at: 1 to width - 1 positions seen already
        best = Improve<V, groups, size, folded, stops>(p, n, at, m, best, first, second, offset,
                                                       shift, stopByte, plan);
        m = at + width;
    }
    // The stop byte at the positions left, where one vector ending at the
    // end holds them all: a group cannot end its occurrence there unless its
    // shift is short.
    int tailStop = stops ? stop : -1;
    if (stops && n >= width && m < n && m + width > n) {
        const size_t at = n - width;
        const typename V::Bits bits = V::Mask(V::Equal(V::Load(p + at), stopByte)) >> (m - at);
        if (bits && m + Lowest(bits) < best) best = m + Lowest(bits);
        tailStop = -1;
    }
    best = ScalarCandidates(p, m, n, best, plan, tailStop);
    return p + (best < n ? best : n);
}

// The finders of V, as SkipFinders lists them.
#define TXTFIND_FOLDED(V, g, s, folded) \
    { BytesCandidate<V, g, s, folded, false>, BytesCandidate<V, g, s, folded, true> }
#define TXTFIND_SIZE(V, g, s) { TXTFIND_FOLDED(V, g, s, false), TXTFIND_FOLDED(V, g, s, true) }
#define TXTFIND_GROUPS(V, g) \
    { TXTFIND_SIZE(V, g, 1), TXTFIND_SIZE(V, g, 2), TXTFIND_SIZE(V, g, 3), TXTFIND_SIZE(V, g, 4) }
template <class V>
constexpr SkipFinders MakeFinders() {
    return {AnyCandidate<V>, {TXTFIND_GROUPS(V, 1), TXTFIND_GROUPS(V, 2)}};
}
#undef TXTFIND_GROUPS
#undef TXTFIND_SIZE
#undef TXTFIND_FOLDED

} // namespace
