// txtfind_plan: the skip plans, built by FindPrepare on the main thread
// after the last definition and before the first scan, and only read after
// that (txtfind_plan.h says what a plan is). The plan of a mode picks the
// filter groups that text passes least often, by a table of byte frequencies,
// or leaves the mode to the plain loop where no group pays; it is rebuilt
// whenever the tables differ from the copy it was built from. FindSelectVector
// chooses the instruction set of the finders.

#include "txtfind.h"
#include "txtfind_plan.h"

#include <cstring>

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

SkipPlan skipPlan[4]; // by mode; entry 0 unused
static uint32_t planTable[256], planStart, planFinal;
static int planBuilt;
static int vectorLevel = -1; // 0 plain loops, 1 SSE2, 2 AVX2, 3 AVX-512; -1 not yet chosen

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
    group.checks = 0;
    for (int k = 0; k < choice.size; ++k) {
        group.offset[k] = choice.position[k] - first;
        group.set[k] = info[choice.position[k]].set;
    }
    int span = group.offset[choice.size - 1];
    group.shift = lastReport - first > span ? lastReport - first : span;
    return group;
}

// The checks of a group: the rarest positions of available that accept
// less than every byte.
static void AddChecks(SkipGroup* group, int first, const PositionInfo* info, int length,
                      uint32_t available) {
    group->checks = 0;
    while (group->checks < MAX_GROUP_CHECKS) {
        int best = -1;
        for (int i = 0; i < length; ++i)
            if ((available >> i & 1) && info[i].share < 1 &&
                (best < 0 || info[i].share < info[best].share))
                best = i;
        if (best < 0) return;
        available &= ~(uint32_t(1) << best);
        group->checkOffset[group->checks] = best - first;
        group->checkBit[group->checks] = info[best].set.bit;
        ++group->checks;
    }
}

static uint32_t CheckPositions(const SkipGroup& group, int first) {
    uint32_t taken = 0;
    for (int k = 0; k < group.checks; ++k) taken |= uint32_t(1) << (first + group.checkOffset[k]);
    return taken;
}

// The finders of a built plan at an instruction set: the unrolled one of its
// shape where every filter position holds one byte or a folded pair, else
// the one for any plan.
static void ChooseFinders(CandidateFinder* finder, int level, const SkipPlan* plan) {
    finder[0] = finder[1] = nullptr;
#ifdef TXTFIND_X86
    if (level < 1 || plan->groups == 0) return;
    const SkipFinders& finders = level == 3 ? avx512Finders : level == 2 ? avx2Finders : sse2Finders;
    finder[0] = finder[1] = finders.any;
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
        finder[stops] = finders.bytes[plan->groups - 1][size - 1][folded][stops];
#else
    (void)level;
    (void)plan;
#endif
}

static void ChooseFinder(SkipPlan* plan) {
    ChooseFinders(plan->finder, vectorLevel, plan);
    ChooseFinders(plan->memoryFinder, vectorLevel < 2 ? vectorLevel : 2, plan);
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
        AddChecks(&exact->group[0], whole.position[0], info, length,
                  Positions(0, length) & ~Taken(whole));
        exact->quietExact = relevant;
    }

    // Modes 2 and 3: the cut between the halves with the rarest pair of groups.
    GroupChoice head = {2, 0, {}}, tail = head;
    double best = 2;
    int bestCut = 0;
    for (int cut = 1; cut < length; ++cut) {
        GroupChoice a = ChooseGroup(info, length, Positions(0, cut));
        GroupChoice b = ChooseGroup(info, length, Positions(cut, length));
        if (a.pass > 1 || b.pass > 1 || a.pass + b.pass >= best) continue;
        best = a.pass + b.pass;
        head = a;
        tail = b;
        bestCut = cut;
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
        const GroupChoice& a = free ? any : head;
        const GroupChoice& b = free ? rest : tail;
        plan->group[0] = MakeGroup(info, a, lastReport);
        plan->group[1] = MakeGroup(info, b, lastReport);
        // The checks keep the groups apart: in mode 2 no position is in both,
        // in mode 3 each group's stay in its half.
        const uint32_t tested = Taken(a) | Taken(b);
        if (mode == 2) {
            AddChecks(&plan->group[0], a.position[0], info, length, Positions(0, length) & ~tested);
            AddChecks(&plan->group[1], b.position[0], info, length,
                      Positions(0, length) & ~tested &
                          ~CheckPositions(plan->group[0], a.position[0]));
        } else {
            AddChecks(&plan->group[0], a.position[0], info, length,
                      Positions(0, bestCut) & ~tested);
            AddChecks(&plan->group[1], b.position[0], info, length,
                      Positions(bestCut, length) & ~tested);
        }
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

int FindSelectVector(int level) {
    int supported = 0;
#ifdef TXTFIND_X86
    __builtin_cpu_init();
    supported = __builtin_cpu_supports("avx512bw") ? 3 : __builtin_cpu_supports("avx2") ? 2 : 1;
#endif
    vectorLevel = level < 0 || level > supported ? supported : level;
    planBuilt = 0;
    return vectorLevel;
}

void FindPrepare(void) {
    if (vectorLevel < 0) FindSelectVector(-1);
    if (planBuilt && planStart == startMask && planFinal == finalMask &&
        std::memcmp(planTable, maskTable, sizeof planTable) == 0)
        return;
    BuildPlans();
}
