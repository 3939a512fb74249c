// txtfind_avx2: the candidate finders (txtfind_skip.h) on 32-byte vectors,
// with AVX2. Only the functions of this file carry the AVX2 target, and the
// plans use them only where FindSelectVector found the processor to have it.

#include "txtfind_plan.h"

#ifdef TXTFIND_X86

#include <immintrin.h>

#define TXTFIND_SKIP_TARGET __attribute__((target("avx2")))
#include "txtfind_skip.h"

namespace {

struct Avx2 {
    typedef __m256i Vector;
    typedef Vector Hit; // every bit of a lane that holds
    typedef unsigned Bits;
    static constexpr int width = 32;
#define TXTFIND_OP static inline __attribute__((target("avx2"), always_inline))
    TXTFIND_OP Vector Load(const unsigned char* p) { return _mm256_loadu_si256((const __m256i*)p); }
    TXTFIND_OP Vector LoadAligned(const unsigned char* p) { return _mm256_load_si256((const __m256i*)p); }
    TXTFIND_OP Vector Pin(Vector x) {
        asm("" : "+x"(x));
        return x;
    }
    TXTFIND_OP Vector Splat(unsigned char b) { return _mm256_set1_epi8((char)b); }
    TXTFIND_OP Vector None() { return _mm256_setzero_si256(); }
    TXTFIND_OP Vector Equal(Vector a, Vector b) { return _mm256_cmpeq_epi8(a, b); }
    TXTFIND_OP Vector Bytes(Vector a, Vector b) { return _mm256_or_si256(a, b); }
    TXTFIND_OP Vector Or(Vector a, Vector b) { return _mm256_or_si256(a, b); }
    TXTFIND_OP Vector And(Vector a, Vector b) { return _mm256_and_si256(a, b); }
    TXTFIND_OP Vector Sub(Vector a, Vector b) { return _mm256_sub_epi8(a, b); }
    TXTFIND_OP Vector Min(Vector a, Vector b) { return _mm256_min_epu8(a, b); }
    TXTFIND_OP Hit EqualAnd(Hit h, Vector a, Vector b) { return And(h, Equal(a, b)); }
    TXTFIND_OP Bits Mask(Vector v) { return unsigned(_mm256_movemask_epi8(v)); }
    TXTFIND_OP bool Any(Vector v) { return !_mm256_testz_si256(v, v); }
#undef TXTFIND_OP
};

} // namespace

const SkipFinders avx2Finders = MakeFinders<Avx2>();

#endif
