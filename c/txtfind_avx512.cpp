// txtfind_avx512: the candidate finders (txtfind_skip.h) on 64-byte vectors,
// with AVX-512BW. Only the functions of this file carry the AVX-512 target,
// and the plans use them only where FindSelectVector found the processor (and
// the system) to have it, and only for buffers in the caches: over memory
// (FindState.fromMemory) they fell behind the AVX2 ones.

#include "txtfind_plan.h"

#ifdef TXTFIND_X86

#include <immintrin.h>

#define TXTFIND_SKIP_TARGET __attribute__((target("avx512f,avx512bw")))
#include "txtfind_skip.h"

namespace {

// A Hit is a vector of differences: a lane holds zero where every test that
// went into it held, so that the tests of a group are ORed and the groups'
// hits taken by their minimum, in the vector registers, and only a step's
// last hit is turned into a mask.
struct Avx512 {
    typedef __m512i Vector;
    typedef __m512i Hit; // zero where it holds
    typedef uint64_t Bits;
    static constexpr int width = 64;
#define TXTFIND_OP static inline __attribute__((target("avx512f,avx512bw"), always_inline))
    TXTFIND_OP Vector Load(const unsigned char* p) { return _mm512_loadu_si512(p); }
    TXTFIND_OP Vector LoadAligned(const unsigned char* p) { return _mm512_load_si512(p); }
    TXTFIND_OP Vector Pin(Vector x) {
        asm("" : "+v"(x));
        return x;
    }
    TXTFIND_OP Vector Splat(unsigned char b) { return _mm512_set1_epi8((char)b); }
    TXTFIND_OP Vector Bytes(Vector a, Vector b) { return _mm512_or_si512(a, b); }
    TXTFIND_OP Vector Sub(Vector a, Vector b) { return _mm512_sub_epi8(a, b); }
    TXTFIND_OP Vector Min(Vector a, Vector b) { return _mm512_min_epu8(a, b); }
    TXTFIND_OP Hit Equal(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
    TXTFIND_OP Hit None() { return _mm512_set1_epi8(-1); }
    TXTFIND_OP Hit Or(Hit a, Hit b) { return _mm512_min_epu8(a, b); }
    TXTFIND_OP Hit And(Hit a, Hit b) { return _mm512_or_si512(a, b); }
    // h | (a ^ b) in one instruction: 0xf6 is the truth table of A | (B ^ C).
    TXTFIND_OP Hit EqualAnd(Hit h, Vector a, Vector b) { return _mm512_ternarylogic_epi32(h, a, b, 0xf6); }
    TXTFIND_OP Bits Mask(Hit h) { return _mm512_testn_epi8_mask(h, h); }
    TXTFIND_OP bool Any(Hit h) { return _mm512_testn_epi8_mask(h, h) != 0; }
#undef TXTFIND_OP
};

} // namespace

const SkipFinders avx512Finders = MakeFinders<Avx512>();

#endif
