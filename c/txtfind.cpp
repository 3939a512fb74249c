// txtfind: the pattern engine. One pattern per process: maskTable holds, for
// every byte value, the positions that accept it (position i is bit 31 - i).
// The definitions fill it before the first scan; the scans only read it.
// FindSearchPatternIn scans with a state of the caller's (the state words,
// carried from buffer to buffer and reset by mode 0), so several workers
// scan at once while the tables, and the skip plans that FindPrepare builds
// from them, are only read.
//
// The scan has two forms. The plain loops below are the formula, one byte at a
// time. The fast form runs the same formula, but where the state words are
// quiescent (no prefix alive that could grow into a report) it skips with SIMD
// to the next byte that could start one, and re-synchronises the state words
// from the bytes just before it. The skip plan is derived from the tables and
// rebuilt whenever they differ from the copy it was built from. A scan may
// also end at a stop byte (FindSearchPatternUntil): the skip treats that byte
// as one more candidate, so that a text stream learns whether a buffer holds
// a CR in the same pass that scans it.

#include "txtfind.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TXTFIND_X86 1
#endif

uint32_t maskTable[256];
uint32_t bitTable[32];
uint32_t startMask, finalMask;

// ---------------------------------------------------------------------------
// Tables and definitions

void FindInit(void) {
    for (int i = 0; i < 32; ++i) bitTable[i] = uint32_t(1) << (31 - i);
    std::memset(maskTable, 0, sizeof maskTable);
    startMask = bitTable[0];
}

int FindSet(unsigned char first, unsigned char last, uint32_t position) {
    if (position >= 32) return 0;
    // A wider counter, so that a range ending at 255 ends.
    for (unsigned b = first; b <= last; ++b) maskTable[b] |= bitTable[position];
    return 1;
}

int FindReset(unsigned char first, unsigned char last, uint32_t position) {
    if (position >= 32) return 0;
    for (unsigned b = first; b <= last; ++b) maskTable[b] &= ~bitTable[position];
    return 1;
}

int FindDefinePattern(const char* text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t length = std::strlen(text);
    if (length >= 32) return 0;
    // OR, never store: the upper- and lower-case definitions accumulate.
    for (size_t j = 0; j < length; ++j) maskTable[bytes[j]] |= bitTable[j];
    finalMask = length ? bitTable[length - 1] : 0;
    return 1;
}

// Anything that is not a hex digit counts as 0.
static int HexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

int FindDefineHexPattern(const char* digits) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(digits);
    size_t count = std::strlen(digits) / 2; // an odd last digit is dropped
    if (count >= 32) return 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char byte =
            (unsigned char)(HexDigitValue(d[2 * i]) * 16 + HexDigitValue(d[2 * i + 1]));
        maskTable[byte] |= bitTable[i];
    }
    finalMask = count ? bitTable[count - 1] : 0;
    return 1;
}

// Parser states: what the bytes read so far leave pending.
enum {
    exprItem = 0,       // start of an item
    exprRemove = 1,     // after a caret
    exprEscape = 2,     // after a backslash
    exprPlain = 3,      // after a plain byte: a hyphen may follow
    exprRange = 4,      // after a plain byte and a hyphen
    exprRemoved = 5,    // after a caret item: a hyphen may follow
    exprRemoveRange = 6 // after a caret item and a hyphen
};

int FindPatternExpr(const char* expression) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(expression);
    uint32_t position = 0;
    unsigned char rangeStart = 0;
    int state = exprItem;
    size_t i = 0;
    while (x[i] != 0) {
        unsigned char c = x[i];
        switch (state) {
        case exprItem:
            if (c == '?') {
                FindSet(0, 255, position);
            } else if (c == '\\') {
                state = exprEscape;
            } else if (c == '^') {
                state = exprRemove;
            } else if (c == '|') {
                if (++position == 32) return 0;
            } else {
                FindSet(c, c, position);
                rangeStart = c;
                state = exprPlain;
            }
            ++i;
            break;
        case exprRemove:
            FindReset(c, c, position);
            rangeStart = c;
            state = exprRemoved;
            ++i;
            break;
        case exprEscape:
            FindSet(c, c, position);
            state = exprItem;
            ++i;
            break;
        case exprPlain:
        case exprRemoved:
            if (c == '-') {
                state = state == exprPlain ? exprRange : exprRemoveRange;
                ++i;
            } else {
                state = exprItem; // the same byte is read again as an item
            }
            break;
        case exprRange:
            FindSet(rangeStart, c, position);
            state = exprItem;
            ++i;
            break;
        case exprRemoveRange:
            FindReset(rangeStart, c, position);
            state = exprItem;
            ++i;
            break;
        }
    }
    // A trailing backslash, caret or hyphen is dropped.
    finalMask = bitTable[position];
    return 1;
}

// ---------------------------------------------------------------------------
// The plain loops: the formula, one byte at a time. They scan [from, end) of
// the buffer that begins at bufStart and carry the state words in and out.
// The words live in locals and are stored in the caller's state before every
// report, so the report sees them as the formula leaves them.

static int ExactScan(FindState* st, unsigned char* bufStart, unsigned char* from, unsigned char* end,
                     int firstOnly) {
    uint32_t e = st->exactState;
    int found = 0;
    for (unsigned char* p = from; p < end; ++p) {
        e = ((e >> 1) | startMask) & maskTable[*p];
        if (e & finalMask) {
            st->exactState = e;
            st->report(st->context, bufStart, p + 1, end, 1);
            if (firstOnly) return 1;
            found = 1;
        }
    }
    st->exactState = e;
    return found;
}

static int SubstitutionScan(FindState* st, unsigned char* bufStart, unsigned char* from, unsigned char* end,
                            int firstOnly) {
    uint32_t e = st->exactState, f = st->fuzzyState;
    int found = 0;
    for (unsigned char* p = from; p < end; ++p) {
        uint32_t t = maskTable[*p];
        uint32_t s = (e >> 1) | startMask;
        f = ((f >> 1) & t) | s;
        e = s & t;
        if (f & finalMask) {
            st->exactState = e;
            st->fuzzyState = f;
            st->report(st->context, bufStart, p + 1, end, (e & finalMask) != 0);
            if (firstOnly) return 1;
            found = 1;
        }
    }
    st->exactState = e;
    st->fuzzyState = f;
    return found;
}

static int EditScan(FindState* st, unsigned char* bufStart, unsigned char* from, unsigned char* end,
                    int firstOnly) {
    uint32_t e = st->exactState, f = st->fuzzyState;
    int found = 0;
    for (unsigned char* p = from; p < end; ++p) {
        uint32_t t = maskTable[*p];
        uint32_t s = (e >> 1) | startMask;
        uint32_t n = s & t;
        f = ((f >> 1) & t) | s | e | (n >> 1);
        e = n;
        if (f & finalMask) {
            st->exactState = e;
            st->fuzzyState = f;
            st->report(st->context, bufStart, p + 1, end, (e & finalMask) != 0);
            if (firstOnly) return 1;
            found = 1;
        }
    }
    st->exactState = e;
    st->fuzzyState = f;
    return found;
}

static int PlainScan(FindState* st, unsigned char* bufStart, unsigned char* from, unsigned char* end, int mode,
                     int firstOnly) {
    if (mode == 1) return ExactScan(st, bufStart, from, end, firstOnly);
    if (mode == 2) return SubstitutionScan(st, bufStart, from, end, firstOnly);
    return EditScan(st, bufStart, from, end, firstOnly);
}

// ---------------------------------------------------------------------------
// The skip plan.
//
// A filter group is one to four pattern positions, each with a byte set that
// the vector code can test (one byte, the two cases of a letter, two bytes or
// one range). A report needs the group's bytes at m + offset[k] for some m,
// and then ends no earlier than m + shift. Mode 1 has one group. Modes 2 and 3
// have two groups without a common position: one error leaves one of them
// intact. In mode 3 an insertion or deletion moves everything after it by one
// byte, so there the groups lie in the two halves of a cut, and the intact
// one keeps its own offsets.
//
// Quiescence: the words hold no bit below the last position but the one that
// every byte sets (position 0 of fuzzyState). Then the words are what two bytes
// that no position accepts would leave, so every later report is an
// occurrence made of bytes from here on, and one of its groups occurs here or
// later.

const int MAX_GROUP_SIZE = 4; // positions per group
// The words depend on at most the last 33 bytes; on the last length + 1 when
// no position after the last one accepts anything.
const int RESYNC_BYTES = 33;
// Estimated share of bytes that pass the filter above which the plain loop is
// as fast: a candidate costs the replay of up to 33 bytes and the formula up
// to the next quiescence.
const double MAX_PASS_RATE = 1.0 / 100;
// A group takes another position while its pass rate is above this: a further
// compare costs less than the candidates it saves.
const double ADD_POSITION_ABOVE = 1.0 / 20000;
// Below this estimated share of quiescent bytes the skip seldom starts.
const double MIN_QUIET_SHARE = 0.75;
// A buffer whose skips average fewer bytes than this falls back to the plain
// loop (text unlike the frequency table below, such as binary data).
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
    alignas(32) unsigned char first[32];
    alignas(32) unsigned char second[32];
};

struct SkipGroup {
    int size;                 // positions in the group
    int offset[MAX_GROUP_SIZE]; // from the first position; offset[0] is 0
    int shift;                // earliest report end, counted from the first byte
    SkipSet set[MAX_GROUP_SIZE];
};

struct SkipPlan;
// (p, end, plan, stop byte or -1): the first candidate from p on, or end.
typedef const unsigned char* (*CandidateFinder)(const unsigned char*, const unsigned char*,
                                                const SkipPlan*, int);

struct SkipPlan {
    CandidateFinder finder[2]; // without and with a stop byte
    int on;        // 0: use the plain loop
    int groups;    // 0: nothing can report; skip straight to the end
    int minShift;  // the smallest group shift
    int maxOffset; // the largest group offset
    int resync;    // bytes to replay before a candidate
    uint32_t quietExact, quietFuzzy;
    SkipGroup group[2];
};

// Byte frequencies of text (English and C source), in parts of 65536.
static const uint16_t byteFrequency[256] = {
    64,   1,    1,    1,    1,    1,    1,   1,   1,    125,  1582, 1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    9939, 9,    106,  206,  6,    4,    27,  55,  586,  594,  521,  43,  599,  901, 486,  502,
    233,  259,  215,  129,  80,   108,  128, 31,  90,   91,   167,  194, 81,   547, 81,   4,
    33,   402,  144,  414,  222,  531,  170, 178, 90,   433,  24,   81,  391,  203, 393,  385,
    335,  22,   383,  669,  515,  164,  107, 58,  139,  75,   19,   45,  45,   44,  1,    2179,
    20,   2458, 704,  1660, 1370, 4408, 959, 752, 1246, 2960, 61,   409, 1593, 965, 2770, 2681,
    1087, 87,   2369, 2560, 3627, 1219, 510, 384, 294,  584,  51,   50,  14,   49,  6,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    1,
    1,    1,    1,    1,    1,    1,    1,   1,   1,    1,    1,    1,   1,    1,   1,    32,
};

static SkipPlan skipPlan[4]; // by mode; entry 0 unused
static uint32_t planTable[256], planStart, planFinal;
static int planBuilt;
static int vectorLevel = -1; // 0 plain loops, 1 SSE2, 2 AVX2; -1 not yet chosen
static void ChooseFinder(SkipPlan* plan);

struct PositionInfo {
    double share; // estimated share of text bytes accepted
    double pass;  // the share, or 2 when the vector code cannot test the set
    SkipSet set;
};

static void DescribePosition(int position, PositionInfo* info) {
    uint32_t bit = uint32_t(1) << (31 - position);
    unsigned sum = 0;
    int count = 0, ranges = 0, low = 0, high = 0, other = 0;
    for (int b = 0; b < 256; ++b) {
        if (!(maskTable[b] & bit)) continue;
        sum += byteFrequency[b];
        if (count == 0) low = b;
        if (count == 1) other = b;
        if (b == 0 || !(maskTable[b - 1] & bit)) ++ranges;
        high = b;
        ++count;
    }
    SkipSet& set = info->set;
    set.bit = bit;
    set.kind = count == 0 ? setEmpty : count == 1 ? setByte : count == 2 ? setTwoBytes : setRange;
    int first = low, second = set.kind == setRange ? high - low : other;
    if (set.kind == setByte) second = 0; // so that the folded test also fits
    if (set.kind == setTwoBytes && __builtin_popcount(low ^ other) == 1) {
        set.kind = setFolded;
        first = low | other;
        second = low ^ other;
    }
    std::memset(set.first, first, sizeof set.first);
    std::memset(set.second, second, sizeof set.second);
    info->share = sum < 65536 ? sum / 65536.0 : 1;
    info->pass = set.kind == setRange && ranges > 1 ? 2 : info->share;
}

// A group choice: positions in increasing order and the estimated share of
// text bytes that pass them all; a share over 1 means no group.
struct GroupChoice {
    double pass;
    int size;
    int position[MAX_GROUP_SIZE];
};

// Neighbouring bytes of text go together far more often than their separate
// frequencies say (the pattern is likely a word of the text): a position
// close to one already chosen passes at least this often.
static double NearPass(double pass, int distance) {
    double atLeast = distance == 1 ? 1.0 / 4 : distance == 2 ? 1.0 / 16 : 0;
    pass *= distance == 1 ? 4 : distance == 2 ? 2 : 1;
    return pass < atLeast ? atLeast : pass > 1 ? 1 : pass;
}

// The rarest of the positions in available, as many as pay for themselves.
static GroupChoice ChooseGroup(const PositionInfo* info, int length, uint32_t available) {
    GroupChoice choice = {2, 0, {}};
    while (choice.size < MAX_GROUP_SIZE && (choice.size == 0 || choice.pass > ADD_POSITION_ABOVE)) {
        int best = -1;
        double bestPass = 2;
        for (int i = 0; i < length; ++i) {
            if (!(available >> i & 1) || info[i].pass > 1) continue;
            int distance = 32;
            for (int k = 0; k < choice.size; ++k) {
                int d = i > choice.position[k] ? i - choice.position[k] : choice.position[k] - i;
                if (d < distance) distance = d;
            }
            double pass = NearPass(info[i].pass, distance);
            if (pass < bestPass) {
                best = i;
                bestPass = pass;
            }
        }
        if (best < 0) break;
        available &= ~(uint32_t(1) << best);
        choice.pass = choice.size == 0 ? bestPass : choice.pass * bestPass;
        choice.position[choice.size++] = best;
    }
    for (int i = 1; i < choice.size; ++i) // in increasing order
        for (int j = i; j > 0 && choice.position[j] < choice.position[j - 1]; --j) {
            int t = choice.position[j];
            choice.position[j] = choice.position[j - 1];
            choice.position[j - 1] = t;
        }
    return choice;
}

static uint32_t Positions(int from, int to) { // bits from to to - 1
    return (to >= 32 ? ~uint32_t(0) : (uint32_t(1) << to) - 1) & ~((uint32_t(1) << from) - 1);
}

static uint32_t Taken(const GroupChoice& choice) {
    uint32_t taken = 0;
    for (int k = 0; k < choice.size; ++k) taken |= uint32_t(1) << choice.position[k];
    return taken;
}

// lastReport: the earliest report end, counted from an occurrence's first byte.
static SkipGroup MakeGroup(const PositionInfo* info, const GroupChoice& choice, int lastReport) {
    SkipGroup group;
    int first = choice.position[0];
    group.size = choice.size;
    for (int k = 0; k < choice.size; ++k) {
        group.offset[k] = choice.position[k] - first;
        group.set[k] = info[choice.position[k]].set;
    }
    int span = group.offset[choice.size - 1];
    group.shift = lastReport - first > span ? lastReport - first : span;
    return group;
}

static void BuildPlans() {
    std::memset(skipPlan, 0, sizeof skipPlan);
    std::memcpy(planTable, maskTable, sizeof planTable);
    planStart = startMask;
    planFinal = finalMask;
    planBuilt = 1;
    // The quiescence argument needs position 0 at the top bit and one final bit.
    if (vectorLevel == 0 || startMask != 0x80000000u || (finalMask & (finalMask - 1)) != 0) return;
    if (finalMask == 0) { // nothing ever reports
        for (int mode = 1; mode <= 3; ++mode) {
            skipPlan[mode].on = 1;
            skipPlan[mode].resync = RESYNC_BYTES;
        }
        return;
    }
    int length = 32 - __builtin_ctz(finalMask);
    uint32_t relevant = ~(finalMask - 1); // positions 0 to length - 1
    PositionInfo info[32];
    for (int i = 0; i < length; ++i) DescribePosition(i, &info[i]);
    int resync = length + 1;
    for (int b = 0; b < 256; ++b)
        if (maskTable[b] & (finalMask - 1)) resync = RESYNC_BYTES;
    for (int mode = 1; mode <= 3; ++mode) skipPlan[mode].resync = resync;

    double f0 = info[0].share, f1 = length < 2 ? 1 : info[1].share;

    SkipPlan* exact = &skipPlan[1];
    GroupChoice whole = ChooseGroup(info, length, Positions(0, length));
    if (whole.pass <= MAX_PASS_RATE && 1 - f0 >= MIN_QUIET_SHARE) {
        exact->on = 1;
        exact->groups = 1;
        exact->group[0] = MakeGroup(info, whole, length - 1);
        exact->quietExact = relevant;
    }

    // Modes 2 and 3: the cut between the halves with the rarest pair of groups.
    GroupChoice head = {2, 0, {}}, tail = head;
    double best = 2;
    for (int cut = 1; cut < length; ++cut) {
        GroupChoice a = ChooseGroup(info, length, Positions(0, cut));
        GroupChoice b = ChooseGroup(info, length, Positions(cut, length));
        if (a.pass > 1 || b.pass > 1 || a.pass + b.pass >= best) continue;
        best = a.pass + b.pass;
        head = a;
        tail = b;
    }
    // Mode 2 keeps every byte in its place, so any two groups without a
    // common position will do: the rarest, then the rarest of the rest.
    GroupChoice any = whole, rest = ChooseGroup(info, length, Positions(0, length) & ~Taken(whole));
    double bestAny = any.pass > 1 || rest.pass > 1 ? 2 : any.pass + rest.pass;
    // Quiescent after a byte that position 1 does not accept, following one
    // that position 0 does not accept.
    double quiet = (1 - f0) * (1 - f1);
    for (int mode = 2; mode <= 3 && quiet >= MIN_QUIET_SHARE; ++mode) {
        if ((mode == 2 && bestAny < best ? bestAny : best) > MAX_PASS_RATE) continue;
        SkipPlan* plan = &skipPlan[mode];
        int lastReport = mode == 2 ? length - 1 : length - 2; // mode 3: one deletion
        plan->on = 1;
        plan->groups = 2;
        int free = mode == 2 && bestAny < best;
        plan->group[0] = MakeGroup(info, free ? any : head, lastReport);
        plan->group[1] = MakeGroup(info, free ? rest : tail, lastReport);
        plan->quietExact = relevant;
        plan->quietFuzzy = relevant & ~startMask;
    }
    for (int mode = 1; mode <= 3; ++mode) {
        SkipPlan* plan = &skipPlan[mode];
        ChooseFinder(plan);
        plan->minShift = 64;
        for (int g = 0; g < plan->groups; ++g) {
            if (plan->group[g].shift < plan->minShift) plan->minShift = plan->group[g].shift;
            int span = plan->group[g].offset[plan->group[g].size - 1];
            if (span > plan->maxOffset) plan->maxOffset = span;
        }
    }
}

// ---------------------------------------------------------------------------
// Skip to the next candidate: the first byte from p on at which a report can
// end, or end when none can in this buffer. Bytes of a group beyond the buffer
// mean a report beyond it, since a report ends at or after every byte of its
// occurrence.

static inline int InSet(const SkipSet& set, unsigned char byte) {
    return (maskTable[byte] & set.bit) != 0;
}

// Groups checked one byte at a time over [m, n) of p, improving best. A stop
// byte (0 to 255; -1 for none) is a candidate at its own position.
static size_t ScalarCandidates(const unsigned char* p, size_t m, size_t n, size_t best,
                               const SkipPlan* plan, int stop) {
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

static const unsigned char* ScalarCandidate(const unsigned char* p, const unsigned char* end,
                                            const SkipPlan* plan, int stop) {
    size_t n = end - p;
    size_t best = ScalarCandidates(p, 0, n, n, plan, stop);
    return p + (best < n ? best : n);
}

#ifdef TXTFIND_X86

static inline __m128i Member16(__m128i x, const SkipSet& set) {
    __m128i first = _mm_load_si128((const __m128i*)set.first);
    __m128i second = _mm_load_si128((const __m128i*)set.second);
    switch (set.kind) {
    case setByte:
        return _mm_cmpeq_epi8(x, first);
    case setFolded:
        return _mm_cmpeq_epi8(_mm_or_si128(x, second), first);
    case setTwoBytes:
        return _mm_or_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(x, second));
    case setRange: {
        __m128i y = _mm_sub_epi8(x, first);
        return _mm_cmpeq_epi8(_mm_min_epu8(y, second), y);
    }
    default:
        return _mm_setzero_si128();
    }
}

// Any plan: each set tested by its kind, one vector at a time.
static const unsigned char* Sse2Candidate(const unsigned char* p, const unsigned char* end,
                                          const SkipPlan* plan, int stop) {
    const size_t n = end - p, minShift = stop < 0 ? plan->minShift : 0;
    const __m128i stopByte = _mm_set1_epi8((char)stop);
    size_t best = n;
    size_t m = 0;
    for (; m + 16 + plan->maxOffset <= n && m + minShift < best; m += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(p + m));
        if (stop >= 0) {
            unsigned bits = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(x, stopByte));
            if (bits && m + __builtin_ctz(bits) < best) best = m + __builtin_ctz(bits);
        }
        for (int g = 0; g < plan->groups; ++g) {
            const SkipGroup& group = plan->group[g];
            __m128i hit = Member16(x, group.set[0]);
            for (int k = 1; k < group.size; ++k)
                hit = _mm_and_si128(
                    hit, Member16(_mm_loadu_si128((const __m128i*)(p + m + group.offset[k])),
                                  group.set[k]));
            unsigned bits = (unsigned)_mm_movemask_epi8(hit);
            if (bits && m + __builtin_ctz(bits) + group.shift < best)
                best = m + __builtin_ctz(bits) + group.shift;
        }
    }
    best = ScalarCandidates(p, m, n, best, plan, stop);
    return p + (best < n ? best : n);
}

__attribute__((target("avx2"))) static inline __m256i Member32(__m256i x, const SkipSet& set) {
    __m256i first = _mm256_load_si256((const __m256i*)set.first);
    __m256i second = _mm256_load_si256((const __m256i*)set.second);
    switch (set.kind) {
    case setByte:
        return _mm256_cmpeq_epi8(x, first);
    case setFolded:
        return _mm256_cmpeq_epi8(_mm256_or_si256(x, second), first);
    case setTwoBytes:
        return _mm256_or_si256(_mm256_cmpeq_epi8(x, first), _mm256_cmpeq_epi8(x, second));
    case setRange: {
        __m256i y = _mm256_sub_epi8(x, first);
        return _mm256_cmpeq_epi8(_mm256_min_epu8(y, second), y);
    }
    default:
        return _mm256_setzero_si256();
    }
}

__attribute__((target("avx2"))) static const unsigned char*
Avx2Candidate(const unsigned char* p, const unsigned char* end, const SkipPlan* plan, int stop) {
    const size_t n = end - p, minShift = stop < 0 ? plan->minShift : 0;
    const __m256i stopByte = _mm256_set1_epi8((char)stop);
    size_t best = n;
    size_t m = 0;
    for (; m + 32 + plan->maxOffset <= n && m + minShift < best; m += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i*)(p + m));
        if (stop >= 0) {
            unsigned bits = (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, stopByte));
            if (bits && m + __builtin_ctz(bits) < best) best = m + __builtin_ctz(bits);
        }
        for (int g = 0; g < plan->groups; ++g) {
            const SkipGroup& group = plan->group[g];
            __m256i hit = Member32(x, group.set[0]);
            for (int k = 1; k < group.size; ++k)
                hit = _mm256_and_si256(
                    hit, Member32(_mm256_loadu_si256((const __m256i*)(p + m + group.offset[k])),
                                  group.set[k]));
            unsigned bits = (unsigned)_mm256_movemask_epi8(hit);
            if (bits && m + __builtin_ctz(bits) + group.shift < best)
                best = m + __builtin_ctz(bits) + group.shift;
        }
    }
    best = ScalarCandidates(p, m, n, best, plan, stop);
    return p + (best < n ? best : n);
}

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
constexpr int VectorsPerStep(int groups, int size) {
    return groups * size <= 2 ? 4 : groups * size <= 4 ? 2 : 1;
}

template <int size, bool folded>
__attribute__((always_inline)) static inline __m128i Sse2GroupHit(const unsigned char* at,
                                                                  const __m128i* first,
                                                                  const __m128i* second,
                                                                  const size_t* offset) {
    __m128i hit = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int k = 0; k < size; ++k) {
        __m128i x = _mm_loadu_si128((const __m128i*)(at + offset[k]));
        if (folded) x = _mm_or_si128(x, second[k]);
        __m128i same = _mm_cmpeq_epi8(x, first[k]);
        hit = k == 0 ? same : _mm_and_si128(hit, same);
    }
    return hit;
}

// The candidates of the vector at p + at from position `from` on (at to
// at + 15), improving best.
template <int groups, int size, bool folded, bool stops>
__attribute__((always_inline)) static inline size_t
Sse2Improve(const unsigned char* p, size_t at, size_t from, size_t best,
            const __m128i (*first)[size], const __m128i (*second)[size],
            const size_t (*offset)[size], const size_t* shift, __m128i stopByte) {
    const unsigned skip = unsigned(from - at);
    for (int g = 0; g < groups; ++g) {
        unsigned bits = unsigned(_mm_movemask_epi8(
                            Sse2GroupHit<size, folded>(p + at, first[g], second[g], offset[g]))) >>
                        skip;
        if (bits && from + __builtin_ctz(bits) + shift[g] < best)
            best = from + __builtin_ctz(bits) + shift[g];
    }
    if (stops) {
        unsigned bits = unsigned(_mm_movemask_epi8(
                            _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + at)), stopByte))) >>
                        skip;
        if (bits && from + __builtin_ctz(bits) < best) best = from + __builtin_ctz(bits);
    }
    return best;
}

template <int groups, int size, bool folded, bool stops>
static const unsigned char* Sse2BytesCandidate(const unsigned char* p, const unsigned char* end,
                                               const SkipPlan* plan, int stop) {
    __m128i first[groups][size], second[groups][size];
    size_t offset[groups][size], shift[groups];
    for (int g = 0; g < groups; ++g) {
        const SkipGroup& group = plan->group[g];
        shift[g] = group.shift;
        for (int k = 0; k < size; ++k) {
            const int j = k < group.size ? k : 0;
            offset[g][k] = group.offset[j];
            first[g][k] = _mm_load_si128((const __m128i*)group.set[j].first);
            second[g][k] = _mm_load_si128((const __m128i*)group.set[j].second);
        }
    }
    const __m128i stopByte = _mm_set1_epi8((char)stop);
    const size_t n = end - p, minShift = stops ? 0 : plan->minShift, last = 16 + plan->maxOffset;
    constexpr int vectorsPerStep = VectorsPerStep(groups, size), step = 16 * vectorsPerStep;
    const size_t stepLast = step - 16 + last;
    size_t best = n, m = 0;
    // While best is n, a step that fits lies before it: best changes only in a hit.
    for (; m + stepLast <= n; m += step) {
        __m128i any = _mm_setzero_si128();
#pragma GCC unroll 4
        for (int v = 0; v < vectorsPerStep; ++v) {
#pragma GCC unroll 2
            for (int g = 0; g < groups; ++g)
                any = _mm_or_si128(any, Sse2GroupHit<size, folded>(p + m + 16 * v, first[g],
                                                                   second[g], offset[g]));
            if (stops)
                any = _mm_or_si128(any, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + m + 16 * v)),
                                                       stopByte));
        }
        if (!_mm_movemask_epi8(any)) continue;
        for (int v = 0; v < vectorsPerStep; ++v)
            best = Sse2Improve<groups, size, folded, stops>(p, m + 16 * v, m + 16 * v, best,
                                                          first, second, offset, shift, stopByte);
        if (m + step + minShift >= best) {
            m += step;
            break;
        }
    }
    for (; m + last <= n && m + minShift < best; m += 16)
        best = Sse2Improve<groups, size, folded, stops>(p, m, m, best, first, second, offset, shift, stopByte);
    // One vector ending where the last whole one can: positions m to n - last + 15.
    if (n >= last && m + minShift < best && n - last + 16 > m) {
        const size_t at = n - last; // m - at: 1 to 15 positions seen already
        best = Sse2Improve<groups, size, folded, stops>(p, at, m, best, first, second, offset, shift, stopByte);
        m = at + 16;
    }
    // The stop byte at the positions left, where one vector ending at the
    // end holds them all: a group cannot end its occurrence there unless its
    // shift is short.
    int tailStop = stops ? stop : -1;
    if (stops && n >= 16 && m < n && m + 16 > n) {
        const size_t at = n - 16;
        unsigned bits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + at)), stopByte))) >> (m - at);
        if (bits && m + __builtin_ctz(bits) < best) best = m + __builtin_ctz(bits);
        tailStop = -1;
    }
    best = ScalarCandidates(p, m, n, best, plan, tailStop);
    return p + (best < n ? best : n);
}

template <int size, bool folded>
__attribute__((target("avx2"), always_inline)) static inline __m256i
Avx2GroupHit(const unsigned char* at, const __m256i* first, const __m256i* second,
             const size_t* offset) {
    __m256i hit = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int k = 0; k < size; ++k) {
        __m256i x = _mm256_loadu_si256((const __m256i*)(at + offset[k]));
        if (folded) x = _mm256_or_si256(x, second[k]);
        __m256i same = _mm256_cmpeq_epi8(x, first[k]);
        hit = k == 0 ? same : _mm256_and_si256(hit, same);
    }
    return hit;
}

// The candidates of the vector at p + at from position `from` on (at to
// at + 31), improving best.
template <int groups, int size, bool folded, bool stops>
__attribute__((target("avx2"), always_inline)) static inline size_t
Avx2Improve(const unsigned char* p, size_t at, size_t from, size_t best,
            const __m256i (*first)[size], const __m256i (*second)[size],
            const size_t (*offset)[size], const size_t* shift, __m256i stopByte) {
    const unsigned skip = unsigned(from - at);
    for (int g = 0; g < groups; ++g) {
        unsigned bits = unsigned(_mm256_movemask_epi8(
                            Avx2GroupHit<size, folded>(p + at, first[g], second[g], offset[g]))) >>
                        skip;
        if (bits && from + __builtin_ctz(bits) + shift[g] < best)
            best = from + __builtin_ctz(bits) + shift[g];
    }
    if (stops) {
        unsigned bits = unsigned(_mm256_movemask_epi8(
                            _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(p + at)), stopByte))) >>
                        skip;
        if (bits && from + __builtin_ctz(bits) < best) best = from + __builtin_ctz(bits);
    }
    return best;
}

template <int groups, int size, bool folded, bool stops>
__attribute__((target("avx2"))) static const unsigned char*
Avx2BytesCandidate(const unsigned char* p, const unsigned char* end, const SkipPlan* plan,
                   int stop) {
    __m256i first[groups][size], second[groups][size];
    size_t offset[groups][size], shift[groups];
    for (int g = 0; g < groups; ++g) {
        const SkipGroup& group = plan->group[g];
        shift[g] = group.shift;
        for (int k = 0; k < size; ++k) {
            const int j = k < group.size ? k : 0;
            offset[g][k] = group.offset[j];
            first[g][k] = _mm256_load_si256((const __m256i*)group.set[j].first);
            second[g][k] = _mm256_load_si256((const __m256i*)group.set[j].second);
        }
    }
    const __m256i stopByte = _mm256_set1_epi8((char)stop);
    const size_t n = end - p, minShift = stops ? 0 : plan->minShift, last = 32 + plan->maxOffset;
    constexpr int vectorsPerStep = VectorsPerStep(groups, size), step = 32 * vectorsPerStep;
    const size_t stepLast = step - 32 + last;
    size_t best = n, m = 0;
    for (; m + stepLast <= n; m += step) {
        __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int v = 0; v < vectorsPerStep; ++v) {
#pragma GCC unroll 2
            for (int g = 0; g < groups; ++g)
                any = _mm256_or_si256(any, Avx2GroupHit<size, folded>(p + m + 32 * v, first[g],
                                                                      second[g], offset[g]));
            if (stops)
                any = _mm256_or_si256(
                    any, _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(p + m + 32 * v)),
                                           stopByte));
        }
        if (_mm256_testz_si256(any, any)) continue;
        for (int v = 0; v < vectorsPerStep; ++v)
            best = Avx2Improve<groups, size, folded, stops>(p, m + 32 * v, m + 32 * v, best,
                                                          first, second, offset, shift, stopByte);
        if (m + step + minShift >= best) {
            m += step;
            break;
        }
    }
    for (; m + last <= n && m + minShift < best; m += 32)
        best = Avx2Improve<groups, size, folded, stops>(p, m, m, best, first, second, offset, shift, stopByte);
    // One vector ending where the last whole one can: positions m to n - last + 31.
    if (n >= last && m + minShift < best && n - last + 32 > m) {
        const size_t at = n - last; // m - at: 1 to 31 positions seen already
        best = Avx2Improve<groups, size, folded, stops>(p, at, m, best, first, second, offset, shift, stopByte);
        m = at + 32;
    }
    // The stop byte at the positions left, where one vector ending at the
    // end holds them all: a group cannot end its occurrence there unless its
    // shift is short.
    int tailStop = stops ? stop : -1;
    if (stops && n >= 32 && m < n && m + 32 > n) {
        const size_t at = n - 32;
        unsigned bits = unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(p + at)), stopByte))) >> (m - at);
        if (bits && m + __builtin_ctz(bits) < best) best = m + __builtin_ctz(bits);
        tailStop = -1;
    }
    best = ScalarCandidates(p, m, n, best, plan, tailStop);
    return p + (best < n ? best : n);
}

// By level, groups, size, folded, stops.
#define TXTFIND_FINDERS(F, g, s) \
    {{F<g, s, false, false>, F<g, s, false, true>}, {F<g, s, true, false>, F<g, s, true, true>}}
#define TXTFIND_SIZES(F, g) \
    {TXTFIND_FINDERS(F, g, 1), TXTFIND_FINDERS(F, g, 2), TXTFIND_FINDERS(F, g, 3), \
     TXTFIND_FINDERS(F, g, 4)}
static const CandidateFinder bytesFinders[2][2][MAX_GROUP_SIZE][2][2] = {
    {TXTFIND_SIZES(Sse2BytesCandidate, 1), TXTFIND_SIZES(Sse2BytesCandidate, 2)},
    {TXTFIND_SIZES(Avx2BytesCandidate, 1), TXTFIND_SIZES(Avx2BytesCandidate, 2)},
};
#undef TXTFIND_SIZES
#undef TXTFIND_FINDERS

#endif

static void ChooseFinder(SkipPlan* plan) {
    plan->finder[0] = plan->finder[1] = ScalarCandidate;
#ifdef TXTFIND_X86
    if (vectorLevel < 1 || plan->groups == 0) return;
    plan->finder[0] = plan->finder[1] = vectorLevel == 2 ? Avx2Candidate : Sse2Candidate;
    int size = 0, folded = 0;
    for (int g = 0; g < plan->groups; ++g) {
        const SkipGroup& group = plan->group[g];
        if (group.size > size) size = group.size;
        for (int k = 0; k < group.size; ++k) {
            if (group.set[k].kind != setByte && group.set[k].kind != setFolded) return;
            if (group.set[k].kind == setFolded) folded = 1;
        }
    }
    for (int stops = 0; stops < 2; ++stops)
        plan->finder[stops] = bytesFinders[vectorLevel - 1][plan->groups - 1][size - 1][folded][stops];
#endif
}

int FindSelectVector(int level) {
    int supported = 0;
#ifdef TXTFIND_X86
    __builtin_cpu_init();
    supported = __builtin_cpu_supports("avx2") ? 2 : 1;
#endif
    vectorLevel = level < 0 || level > supported ? supported : level;
    planBuilt = 0;
    return vectorLevel;
}

static void RefreshPlans() {
    if (vectorLevel < 0) FindSelectVector(-1);
    if (planBuilt && planStart == startMask && planFinal == finalMask &&
        std::memcmp(planTable, maskTable, sizeof planTable) == 0)
        return;
    BuildPlans();
}

// ---------------------------------------------------------------------------
// The fast form: the same formula per byte, with the two steps beside it.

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

// With `stops`, the scan ends before the first byte equal to stop (*stopped).
template <int mode, bool stops>
static int FastScan(FindState* st, unsigned char* bufStart, unsigned char* end, int firstOnly,
                    const SkipPlan* plan, int stop, unsigned char** stopped) {
    const uint32_t start = startMask, final = finalMask;
    const uint32_t quietExact = plan->quietExact, quietFuzzy = plan->quietFuzzy;
    const CandidateFinder finder = plan->finder[stops];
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

// The scan of one buffer with the caller's state; the plans are built. A stop
// byte (0 to 255, -1 for none) ends the scan before it, at *stopped; the
// plain loop then scans nothing, so that it costs no more than a search for
// the byte before the scan.
static int ScanWith(FindState* st, unsigned char* start, unsigned char* end, uint8_t mode,
                    int firstOnly, int stop, unsigned char** stopped) {
    const SkipPlan* plan = &skipPlan[mode];
    *stopped = end;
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

void FindPrepare(void) {
    RefreshPlans();
}

int FindSearchPatternIn(FindState* state, unsigned char* start, unsigned char* end, uint8_t mode,
                        int firstOnly) {
    if (mode == 0) {
        state->exactState = 0;
        state->fuzzyState = 0;
        return 0;
    }
    if (mode > 3) return 0;
    if (!(reinterpret_cast<uintptr_t>(start) < reinterpret_cast<uintptr_t>(end))) return 0;
    unsigned char* stopped;
    return ScanWith(state, start, end, mode, firstOnly, -1, &stopped);
}

int FindSearchPatternUntil(FindState* state, unsigned char* start, unsigned char* end, uint8_t mode,
                           int firstOnly, unsigned char stop, unsigned char** stopped) {
    *stopped = end;
    if (mode == 0) {
        state->exactState = 0;
        state->fuzzyState = 0;
        return 0;
    }
    if (mode > 3) return 0;
    if (!(reinterpret_cast<uintptr_t>(start) < reinterpret_cast<uintptr_t>(end))) return 0;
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
