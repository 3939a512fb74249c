// txtfind_sse2: the candidate finders (txtfind_skip.h) on 16-byte vectors,
// with SSE2, which every x86-64 processor has.

#include "txtfind_plan.h"

#ifdef TXTFIND_X86

#include <immintrin.h>

#define TXTFIND_SKIP_TARGET
#include "txtfind_skip.h"

namespace {

// Stateless: every operation is static and forced inline, so the finder templates take this type
// as an argument and no vector call remains at run time.
struct Sse2 {
    typedef __m128i Vector;
    typedef Vector Hit; // every bit of a lane that holds
    typedef unsigned Bits;
    static constexpr int width = 16;
#define TXTFIND_OP static inline __attribute__((always_inline))
    TXTFIND_OP Vector Load(const unsigned char* p) { return _mm_loadu_si128((const __m128i*)p); }
    // p must be a multiple of 16, or the load faults; Load takes any address.
    TXTFIND_OP Vector LoadAligned(const unsigned char* p) { return _mm_load_si128((const __m128i*)p); }
    // The empty asm claims to change x in its register, so the compiler cannot fold or recompute
    // the value past this point.
    TXTFIND_OP Vector Pin(Vector x) {
        asm("" : "+x"(x));
        return x;
    }
    TXTFIND_OP Vector Splat(unsigned char b) { return _mm_set1_epi8((char)b); }
    TXTFIND_OP Vector None() { return _mm_setzero_si128(); }
    TXTFIND_OP Vector Equal(Vector a, Vector b) { return _mm_cmpeq_epi8(a, b); }
    TXTFIND_OP Vector Bytes(Vector a, Vector b) { return _mm_or_si128(a, b); }
    TXTFIND_OP Vector Or(Vector a, Vector b) { return _mm_or_si128(a, b); }
    TXTFIND_OP Vector And(Vector a, Vector b) { return _mm_and_si128(a, b); }
    // Wraps modulo 256: 0x40 - 0x41 gives 0xFF, which Min, being unsigned, ranks highest.
    TXTFIND_OP Vector Sub(Vector a, Vector b) { return _mm_sub_epi8(a, b); }
    TXTFIND_OP Vector Min(Vector a, Vector b) { return _mm_min_epu8(a, b); }
    TXTFIND_OP Hit EqualAnd(Hit h, Vector a, Vector b) { return And(h, Equal(a, b)); }
    // Bit k is the top bit of byte k: hits in lanes 0 and 3 give 0x9.
    TXTFIND_OP Bits Mask(Vector v) { return unsigned(_mm_movemask_epi8(v)); }
    TXTFIND_OP bool Any(Vector v) { return _mm_movemask_epi8(v) != 0; }
#undef TXTFIND_OP
};

} // namespace

const SkipFinders sse2Finders = MakeFinders<Sse2>();

#endif
