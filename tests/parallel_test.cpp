// The search with several workers against the search with one: random trees,
// patterns and option sets, each run with -j1 and with -j2, -j3 and -j8 (the
// latter with small ranges, TARVEX_RANGE_SIZE, so that the test files span
// many of them; in half the cases every file and part mapped, TARVEX_MAP_SIZE); standard output (the milliseconds of the totals line masked),
// standard error and the exit code must be identical. Fixed cases with a
// known answer check matches across range and chunk borders and the text
// mode's offsets after CR LF joining. The same comparison on a tree of a few
// thousand files with the CPUs made scarce: the runs with several workers on
// one CPU, and beside a busy loop per CPU, so that neither order nor totals
// may hang on how the threads are scheduled. The default number of workers
// follows a CPU quota. Runs on the test's main thread;
// every search is a child process.
//
//   TARVEX_SEED=N        another seed for the random cases (printed)
//   TARVEX_DIFF_CASES=N  that many random cases in all (default by build)
//   TARVEX_DIFF_ONLY=K   only random case K (with the seed of its failure),
//                        and what it ran
//   TARVEX_DIFF_KEEP=1   keep the tree of a failing case and say where
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

#ifndef TARVEX_SANITIZE
#define TARVEX_SANITIZE ""
#endif

namespace {

const uint64_t defaultSeed = 20261222;
const int shardCount = 4;
const int workerCounts[] = {2, 3, 8};
const size_t chunkSize = 16384; // the report forms' chunk
const size_t pageSize = 4096;   // ranges are multiples of it

// Sanitized builds run every child many times slower: fewer cases there.
int CaseCount() {
    if (const char* n = std::getenv("TARVEX_DIFF_CASES")) return std::atoi(n);
    std::string san = TARVEX_SANITIZE;
    if (san.find("thread") != std::string::npos) return 40;
    if (!san.empty()) return 80;
    return 320;
}

uint64_t Seed() {
    if (const char* fixed = std::getenv("TARVEX_SEED")) return std::strtoull(fixed, nullptr, 0);
    return defaultSeed;
}

// Whether the binary knows -j. A program that does not warns about it, and
// each run's warning names its own -jN: those lines are taken out before the
// comparison, which then compares one worker with itself.
bool KnowsWorkers() {
    static const bool knows = [] {
        TempTree t;
        RunResult r = RunTarvex({"-j2", "--", "none"}, t.root);
        bool k = r.out.find("unknown command line argument -j2") == std::string::npos;
        if (!k)
            std::printf("note: this tarvex does not know -j; every run has one worker\n");
        return k;
    }();
    return knows;
}

std::string Comparable(const std::string& out) {
    std::string s = MaskMs(out);
    if (KnowsWorkers()) return s;
    static const std::regex warning("WARNING : unknown command line argument [-/][jJ][0-9]*\n");
    return std::regex_replace(s, warning, "");
}

// ---- Random cases ----------------------------------------------------------

struct Rand {
    std::mt19937_64 g;
    size_t In(size_t lo, size_t hi) { return lo + size_t(g() % (hi - lo + 1)); } // both included
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(g) < p; }
    template <typename T> const T& Pick(const std::vector<T>& v) { return v[In(0, v.size() - 1)]; }
};

// The pattern of a case: its command-line form and how to write an occurrence.
struct Pattern {
    std::vector<std::string> args; // the PATTERN word, or -x / -p with its text
    bool literal = false;
    // Bytes that one occurrence may consist of, position by position.
    std::vector<std::string> positions;
};

std::string Instance(Rand& r, const Pattern& p, bool mixCase) {
    std::string s;
    for (const std::string& choices : p.positions) {
        char c = choices[r.In(0, choices.size() - 1)];
        if (mixCase && std::isalpha((unsigned char)c) && r.Chance(0.5))
            c = char(std::islower((unsigned char)c) ? std::toupper(c) : std::tolower(c));
        s += c;
    }
    return s;
}

// With one error allowed a short pattern matches nearly everywhere: shortest
// is the least length that the search mode takes.
size_t PatternLength(Rand& r, size_t shortest) {
    if (r.Chance(0.05)) return r.In(shortest, std::max<size_t>(shortest, 2));
    if (r.Chance(0.1)) return r.In(13, 31);
    return r.In(std::max<size_t>(shortest, 3), 12);
}

Pattern MakePattern(Rand& r, size_t shortest) {
    Pattern p;
    const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _.,;:!#$%&()=+*<>";
    size_t kind = r.In(0, 3);
    size_t length = PatternLength(r, shortest);
    if (kind <= 1) { // a literal word; one that begins with - or / would be an option
        p.literal = true;
        std::string word;
        for (size_t i = 0; i < length; ++i) {
            char c = plain[r.In(0, plain.size() - 1)];
            if (r.Chance(0.03)) c = char(0x80 + r.In(0, 0x7F));
            word += c;
            p.positions.push_back(std::string(1, c));
        }
        p.args = {word};
    } else if (kind == 2) { // hex digits: any byte, line ends and NUL included
        const std::string special = std::string("\0\n\r\x1a\t", 5);
        std::string digits;
        for (size_t i = 0; i < length; ++i) {
            unsigned char b = r.Chance(0.2)   ? (unsigned char)special[r.In(0, special.size() - 1)]
                              : r.Chance(0.8) ? (unsigned char)plain[r.In(0, plain.size() - 1)]
                                              : (unsigned char)r.In(0, 255);
            char two[3];
            std::snprintf(two, sizeof two, r.Chance(0.5) ? "%02x" : "%02X", b);
            digits += two;
            p.positions.push_back(std::string(1, char(b)));
        }
        p.args = {"-x" + digits};
    } else { // an expression: single bytes, ranges, every byte, removals
        std::string expr;
        const std::string lower = "abcdefghijklmnopqrstuvwxyz";
        for (size_t i = 0; i < length; ++i) {
            if (i) expr += '|';
            size_t item = r.In(0, 5);
            if (item == 0) { // a range
                size_t a = r.In(0, 20), b = a + r.In(0, 5);
                expr += std::string(1, lower[a]) + "-" + lower[b];
                p.positions.push_back(lower.substr(a, b - a + 1));
            } else if (item == 1 && r.Chance(0.3)) { // every byte
                expr += "?";
                p.positions.push_back(plain + "\n\r\t");
            } else if (item == 1) { // every byte but one
                char c = lower[r.In(0, 25)];
                expr += std::string("?^") + c;
                std::string rest = plain;
                rest.erase(std::remove(rest.begin(), rest.end(), c), rest.end());
                p.positions.push_back(rest);
            } else if (item == 2) { // an escaped special byte
                const std::string specials = "?\\^|-";
                char c = specials[r.In(0, specials.size() - 1)];
                expr += std::string("\\") + c;
                p.positions.push_back(std::string(1, c));
            } else if (item == 3) { // one of a few bytes
                std::string set;
                for (size_t n = r.In(2, 3); n; --n) set += lower[r.In(0, 25)];
                expr += set;
                p.positions.push_back(set);
            } else {
                char c = plain[r.In(0, plain.size() - 1)];
                expr += c;
                p.positions.push_back(std::string(1, c));
            }
        }
        p.args = {"-p" + expr};
    }
    return p;
}

// The raw position whose byte the text mode delivers at offset d (after CR LF
// joining), or npos.
size_t RawOfDelivered(const std::string& s, size_t d) {
    size_t del = 0;
    for (size_t i = 0; i < s.size(); ++del) {
        if (del == d) return i;
        i += s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    }
    return std::string::npos;
}

void Plant(std::string& s, size_t at, const std::string& what) {
    if (at < s.size() && what.size() <= s.size() - at) s.replace(at, what.size(), what);
}

// Text with every kind of line end, long lines and an odd NUL, or binary
// bytes; then occurrences of the pattern at random places, across chunk
// borders (raw and delivered) and across page multiples (every range border).
std::string Content(Rand& r, size_t size, const Pattern& p, bool mixCase) {
    static const std::vector<std::string> words = {
        "the", "search", "file", "tarvex", "needle", "of", "a", "line", "Range", "worker",
        "0x1A", "end", "chunk", "border", "x", "42", "--", "/", "EOF", "\t", "CR", "LF"};
    std::string s;
    size_t style = r.In(0, 4); // 0 LF, 1 CR LF, 2 mixed with lone CR, 3 binary, 4 text with NULs
    if (style == 3) {
        while (s.size() < size) {
            size_t k = r.In(0, 99);
            s += k < 30 ? '\0' : k < 40 ? '\n' : k < 45 ? '\r' : k < 47 ? '\x1a' : char(r.In(0, 255));
        }
    } else {
        while (s.size() < size) {
            size_t line = r.Chance(0.05) ? r.In(1000, 20000) : r.Chance(0.25) ? r.In(80, 300) : r.In(0, 80);
            size_t start = s.size();
            while (s.size() - start < line) {
                s += r.Pick(words);
                s += style == 4 && r.Chance(0.02) ? '\0' : ' ';
            }
            size_t eol = style == 0 ? 0 : style == 1 ? 1 : r.In(0, 2);
            s += eol == 0 ? "\n" : eol == 1 ? "\r\n" : "\r";
        }
    }
    s.resize(size);
    if (size == 0) return s;
    // Line ends across page borders: a CR at the end of one page, its LF at
    // the start of the next.
    for (size_t b = pageSize; b < size; b += pageSize)
        if (style != 3 && r.Chance(0.3)) Plant(s, b - 1, "\r\n");
    for (size_t n = r.In(0, 4); n; --n) Plant(s, r.In(0, size - 1), Instance(r, p, mixCase));
    if (r.Chance(0.2)) Plant(s, 0, Instance(r, p, mixCase));
    size_t len = p.positions.size();
    if (r.Chance(0.2) && size >= len) Plant(s, size - len, Instance(r, p, mixCase));
    // Across raw page (range) borders, ascending so that each planting stays
    // where it was put.
    for (size_t b = pageSize; b < size; b += pageSize)
        if (r.Chance(0.35)) Plant(s, b - r.In(len > 1 ? 1 : 0, len - (len > 1 ? 1 : 0)), Instance(r, p, mixCase));
    // Across the chunk borders of the delivered content (text mode).
    for (size_t b = chunkSize; b < size; b += chunkSize)
        if (r.Chance(0.5)) {
            size_t back = r.In(len > 1 ? 1 : 0, len - (len > 1 ? 1 : 0));
            size_t at = RawOfDelivered(s, b - back);
            if (at != std::string::npos) Plant(s, at, Instance(r, p, mixCase));
        }
    // How the file ends: a final 0x1A, a CR, or a CR then 0x1A.
    size_t end = r.In(0, 9);
    if (end < 3) s.back() = '\x1a';
    else if (end == 3) s.back() = '\r';
    else if (end == 4 && size >= 2) s.replace(size - 2, 2, "\r\x1a");
    return s;
}

size_t FileSize(Rand& r) {
    size_t k = r.In(0, 99);
    if (k < 8) { // sizes at page and chunk multiples and beside them
        size_t base = r.Pick(std::vector<size_t>{0, pageSize, 2 * pageSize, chunkSize, 2 * chunkSize});
        return base + r.In(0, 2) - (base ? 1 : 0);
    }
    if (k < 35) return r.In(0, 300);
    if (k < 75) return r.In(300, 20000);
    if (k < 98) return r.In(20000, 200 * 1024);
    return r.In(256 * 1024, 600 * 1024); // one worker reads it in several reads
}

struct Tree {
    std::vector<std::pair<std::string, size_t>> files; // relative path, size
    size_t bytes = 0;
};

void MakeDir(Rand& r, const TempTree& t, const std::string& rel, int depth, const Pattern& p,
             bool mixCase, Tree& tree) {
    static const std::vector<std::string> bases = {"a", "b", "c", "note", "data", "x1", "README",
                                                   ".hidden", ".h2", "my file"};
    static const std::vector<std::string> exts = {".txt", ".c", ".bin", "", ".TXT", ".dat"};
    static const std::vector<std::string> dirs = {"d0", "d1", "sub", "Src", "x y", ".git", ".hid"};
    std::string prefix = rel.empty() ? "" : rel + "/";
    size_t fileCount = depth == 0 ? r.In(1, 7) : r.In(0, 5);
    for (size_t i = 0; i < fileCount; ++i) {
        std::string name = prefix + r.Pick(bases) + r.Pick(exts);
        struct stat st;
        if (stat(t.Path(name).c_str(), &st) == 0) continue;
        // Bound the tree: a few large files at most.
        size_t size = tree.bytes > 900 * 1024 ? r.In(0, 300) : FileSize(r);
        t.File(name, Content(r, size, p, mixCase));
        tree.files.push_back({name, size});
        tree.bytes += size;
    }
    if (depth >= 3) return;
    for (size_t n = r.In(0, depth == 0 ? 3 : 2); n; --n) {
        std::string name = prefix + r.Pick(dirs);
        if (mkdir(t.Path(name).c_str(), 0755) != 0) continue;
        if (r.Chance(0.15)) continue; // an empty directory
        MakeDir(r, t, name, depth + 1, p, mixCase, tree);
    }
}

struct Case {
    std::vector<std::string> args; // without -j
    std::string range;             // TARVEX_RANGE_SIZE of the runs with several workers
    bool workersInEnv = false;     // -jN in TARVEX instead of on the command line
};

// The search mode first: it sets the least pattern length.
std::string SearchMode(Rand& r) {
    size_t mode = r.In(0, 9);
    return mode < 4 ? "" : mode < 6 ? "-e" : mode < 8 ? "-s" : "-f";
}

Case MakeCase(Rand& r, const std::string& mode, const Pattern& p, bool* mixCase) {
    Case c;
    std::vector<std::string> opts;
    if (!mode.empty()) opts.push_back(mode);
    if (r.Chance(0.35)) opts.push_back("-b");
    size_t first = r.In(0, 19);
    if (first < 3) opts.push_back("-0");
    else if (first < 6) opts.push_back("-1f");
    else if (first < 8) opts.push_back("-1");
    else if (first < 9) opts.push_back("-1F");
    if (r.Chance(0.2)) opts.push_back("-a");
    if (r.Chance(0.65)) opts.push_back("-r");
    *mixCase = p.literal && r.Chance(0.3);
    if (*mixCase || r.Chance(0.05)) opts.push_back("-i");
    bool listing = r.Chance(0.1);
    if (listing) {
        opts.push_back("--");
        if (r.Chance(0.3)) opts.push_back("-t");
    }
    std::shuffle(opts.begin(), opts.end(), r.g);
    c.args = opts;
    // Listing: every word is a mask. Otherwise the pattern word (or -x, -p).
    if (!listing) c.args.insert(c.args.end(), p.args.begin(), p.args.end());
    static const std::vector<std::string> masks = {
        "*", "*", "*.txt", "*.c", "*.bin", "*.*", "?.txt", "a*", ".*", "d0/*", "d0\\*.txt",
        "sub/*", "*.TXT", "none*", "d0/sub/*", "x y/*", "README", ".git/*"};
    for (size_t n = r.In(0, 3); n; --n) c.args.push_back(r.Pick(masks));
    c.range = std::to_string(pageSize * r.Pick(std::vector<size_t>{1, 1, 2, 2, 3, 4, 16}));
    c.workersInEnv = r.Chance(0.2);
    return c;
}

std::string Escaped(const std::string& s, size_t limit = 300) {
    std::string e;
    for (unsigned char c : s.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') e += char(c);
        else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            e += c == '\\' ? std::string("\\\\") : std::string(hex);
        }
    }
    return s.size() > limit ? e + "..." : e;
}

std::string Line(const std::string& s, size_t from) {
    size_t end = s.find('\n', from);
    return s.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
}

// Where two outputs part: the line number and both lines, from a little
// before the first differing byte.
std::string FirstDifference(const std::string& want, const std::string& got) {
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    size_t start = i == 0 ? std::string::npos : want.rfind('\n', i - 1);
    start = start == std::string::npos ? 0 : start + 1;
    size_t line = size_t(std::count(want.begin(), want.begin() + long(start), '\n')) + 1;
    size_t from = std::max(start, i >= 100 ? i - 100 : 0);
    std::string dots = from > start ? "..." : "";
    return "line " + std::to_string(line) + ", column " + std::to_string(i - start + 1) +
           " (sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) +
           ")\n  -j1: " + dots + Escaped(Line(want, from)) + "\n  -jN: " + dots +
           Escaped(Line(got, from));
}

std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (auto& a : args) s += (s.empty() ? "'" : " '") + Escaped(a) + "'";
    return s;
}

// What the one-worker runs of a shard printed: the cases must not be vacuous.
struct Seen {
    int withReports = 0, listings = 0;
};

// One random case: false when a run differs from the one-worker run.
bool RunCase(uint64_t seed, int index, Seen& seen) {
    Rand r{std::mt19937_64(seed * 1000003 + uint64_t(index))};
    std::string mode = SearchMode(r);
    Pattern p = MakePattern(r, mode == "-s" || mode == "-f" ? 5 : 1);
    bool mixCase = false;
    Case c = MakeCase(r, mode, p, &mixCase);
    // The runs with several workers: their descriptor tables as by default
    // (workers move after some files), moved at once, or all shared. Taken
    // from the index, so that the seeds' cases stay what they were.
    static const char* const tablesOf[] = {"own", "", "shared"};
    const char* tables = tablesOf[index % 3];
    TempTree t;
    Tree tree;
    MakeDir(r, t, "", 0, p, mixCase, tree);

    std::vector<std::string> args = c.args;
    args.insert(args.begin() + long(r.In(0, args.size())), "-j1");
    // The -j1 run takes the descriptor table for itself, or, with the tables
    // shared, shares it with main.
    EnvChanges oneEnv = {{"TARVEX_RANGE_SIZE", std::nullopt}};
    if (*tables) oneEnv.push_back({"TARVEX_TABLES", std::string(tables)});
    RunResult one = RunTarvex(args, t.root, oneEnv);
    std::string want = Comparable(one.out);
    bool listing = std::find(c.args.begin(), c.args.end(), "--") != c.args.end();
    seen.listings += listing;
    seen.withReports += !listing && want.find("\n-------- ") != std::string::npos;
    std::string why = one.timedOut ? "the -j1 run did not end\n" : "";
    // Every case is a valid run to a pipe that is read to its end: it ends
    // with 0, and standard error holds no sanitizer's report (only notes on
    // masks and files, which the other runs must repeat).
    if (!one.timedOut && (one.status != 0 || one.err.find("Sanitizer") != std::string::npos))
        why += "the -j1 run: status " + std::to_string(one.status) + ", standard error '" +
               Escaped(one.err) + "'\n";
    bool same = why.empty();
    for (int n : workerCounts) {
        if (!same) break;
        std::string j = "-j" + std::to_string(n);
        std::vector<std::string> argsN = c.args;
        EnvChanges env = {{"TARVEX_RANGE_SIZE", c.range}};
        if (*tables) env.push_back({"TARVEX_TABLES", std::string(tables)});
        // Every file mapped, the parts of split files too, in one case of
        // two (also from the index); in one of four each view is followed
        // by reads.
        if (index % 2 == 1) env.push_back({"TARVEX_MAP_SIZE", std::string("1")});
        if (index % 4 == 3) env.push_back({"TARVEX_MAP_FAULTS", std::string("0")});
        if (c.workersInEnv) env.push_back({"TARVEX", j});
        else argsN.insert(argsN.begin() + long(r.In(0, argsN.size())), j);
        RunResult many = RunTarvex(argsN, t.root, env);
        std::string got = Comparable(many.out);
        if (many.timedOut) why += j + ": did not end\n";
        else if (got != want) why += j + ": standard output differs at " + FirstDifference(want, got) + "\n";
        else if (ExitCode(many.status) != ExitCode(one.status) || many.status != one.status)
            why += j + ": status " + std::to_string(many.status) + ", -j1 " + std::to_string(one.status) + "\n";
        else if (many.err != one.err)
            why += j + ": standard error differs: '" + Escaped(many.err) + "' against '" + Escaped(one.err) + "'\n";
        if (!why.empty()) {
            why += "  command: " + Joined(argsN) + (c.workersInEnv ? " with TARVEX=" + j : "") +
                   (*tables ? std::string(" with TARVEX_TABLES=") + tables : "") +
                   (index % 2 ? " with TARVEX_MAP_SIZE=1" : "") +
                   (index % 4 == 3 ? " TARVEX_MAP_FAULTS=0" : "") + "\n";
            same = false;
        }
    }
    std::string files;
    for (auto& [name, size] : tree.files) files += "  " + Escaped(name) + " " + std::to_string(size) + "\n";
    if (std::getenv("TARVEX_DIFF_ONLY"))
        std::printf("case %d: %s, output %zu bytes\nfiles:\n%s", index, Joined(args).c_str(),
                    one.out.size(), files.c_str());
    if (same) return true;
    std::string kept;
    if (std::getenv("TARVEX_DIFF_KEEP")) {
        std::string to = t.root + ".case" + std::to_string(index);
        if (rename(t.root.c_str(), to.c_str()) == 0) kept = "tree kept in " + to + "\n";
    }
    ADD_FAILURE() << "random case " << index << " of seed " << seed << " (TARVEX_SEED=" << seed
                  << " TARVEX_DIFF_ONLY=" << index << " repeats it), TARVEX_RANGE_SIZE=" << c.range
                  << "\n  -j1 run: " << Joined(args) << "\n"
                  << why << kept << "files:\n" << files;
    return false;
}

class Differential : public testing::TestWithParam<int> {};

// The cases are dealt out to the shards so that CTest can run them side by side.
TEST_P(Differential, SeveralWorkersPrintWhatOneWorkerPrints) {
    const uint64_t seed = Seed();
    const int shard = GetParam();
    KnowsWorkers();
    int failures = 0, ran = 0;
    Seen seen;
    if (const char* only = std::getenv("TARVEX_DIFF_ONLY")) {
        int k = std::atoi(only);
        if (k % shardCount == shard) RunCase(seed, k, seen);
        return;
    }
    const int count = CaseCount();
    std::printf("parallel random cases: seed %llu (set TARVEX_SEED to choose another), "
                "cases %d of %d\n",
                (unsigned long long)seed, (count - shard + shardCount - 1) / shardCount, count);
    for (int k = shard; k < count && failures < 3; k += shardCount, ++ran)
        if (!RunCase(seed, k, seen)) ++failures;
    std::printf("%d cases: %d printed reports, %d listed files\n", ran, seen.withReports, seen.listings);
    EXPECT_EQ(failures, 0) << "of " << ran << " cases";
}

INSTANTIATE_TEST_SUITE_P(Shard, Differential, testing::Range(0, shardCount));

// ---- Fixed cases -----------------------------------------------------------

struct Run {
    std::string label;
    std::vector<std::string> args;
    EnvChanges env;
};

// The same command with one worker and with several over small ranges.
std::vector<Run> Runs(const std::vector<std::string>& args) {
    std::vector<Run> runs;
    runs.push_back({"-j1", args, {{"TARVEX_RANGE_SIZE", std::nullopt}}});
    runs.back().args.insert(runs.back().args.begin(), "-j1");
    for (const char* range : {"4096", "8192"})
        for (const char* j : {"-j2", "-j4"}) {
            Run run{std::string(j) + ", ranges of " + range, args, {{"TARVEX_RANGE_SIZE", range}}};
            run.args.insert(run.args.begin(), j);
            runs.push_back(run);
            // The same with the workers in descriptor tables of their own from the first file.
            run.label += ", own tables";
            run.env.push_back({"TARVEX_TABLES", "own"});
            runs.push_back(run);
        }
    // Parts scanned from views of them.
    Run mapped{"-j3, ranges of 16384, mapped", args,
               {{"TARVEX_RANGE_SIZE", "16384"}, {"TARVEX_MAP_SIZE", "1"}}};
    mapped.args.insert(mapped.args.begin(), "-j3");
    runs.push_back(mapped);
    return runs;
}

void ExpectOutput(const TempTree& t, const std::vector<std::string>& args, const std::string& out) {
    for (const Run& run : Runs(args)) {
        SCOPED_TRACE(run.label + ": " + Joined(run.args));
        RunResult r = RunTarvex(run.args, t.root, run.env);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(Comparable(r.out), out);
        EXPECT_EQ(ExitCode(r.status), 0);
        EXPECT_EQ(r.err, "");
    }
}

std::string Head(const std::string& f) {
    return "-------- " + f + "\n";
}

std::string Hex(const std::string& bytes) {
    std::string h;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        h += two;
    }
    return h;
}

// The binary report of a match whose last byte is at end - 1, given the chunk's
// bytes (the dump never leaves the chunk).
std::string BinaryReport(const std::string& file, size_t end) {
    size_t chunk = (end - 1) / chunkSize * chunkSize;
    size_t from = std::max(chunk, end >= 10 ? end - 10 : 0);
    size_t to = std::min({end + 10, chunk + chunkSize - 1, file.size() - 1});
    std::string window = file.substr(from, to - from + 1);
    std::string chars;
    for (unsigned char c : window) chars += c >= 0x20 && c <= 0x7F ? char(c) : '.';
    return "  Offset " + std::to_string(end) + " : " + Hex(window) + " (" + chars + ")\n";
}

TEST(ParallelFixed, MatchesAcrossRangeBordersAreReportedOnce) {
    // NEEDLE across the 4096 and 8192 borders, from the border at 12288,
    // across the chunk border at 16384 (also a range border), up to the
    // border at 24576, and at the very end of the file.
    TempTree t;
    std::string file(40000, 'x');
    for (size_t i = 0; i < file.size(); i += 97) file[i] = '\n';
    const size_t starts[] = {4093, 8191, 12288, 16381, 24576 - 6, 40000 - 6};
    for (size_t s : starts) file.replace(s, 6, "NEEDLE");
    t.File("f.bin", file);
    std::string reports;
    for (size_t s : starts) reports += BinaryReport(file, s + 6);
    ExpectOutput(t, {"-b", "NEEDLE", "f.bin"}, "\n" + Head("f.bin") + reports + Totals(1, 40000));
    ExpectOutput(t, {"-b", "-1f", "NEEDLE", "f.bin"},
                 "\n" + Head("f.bin") + BinaryReport(file, 4099) + Totals(1, 40000));
    ExpectOutput(t, {"-0", "NEEDLE", "f.bin"}, "\n" + Head("f.bin") + Totals(1, 40000));
    // With one error allowed the first match end is the inexact one just
    // before the first border: NEEDL, the last byte deleted.
    std::string inexact = BinaryReport(file, 4098);
    inexact.replace(inexact.find(" : "), 3, " (I>: ");
    ExpectOutput(t, {"-b", "-f", "-1f", "NEEDLE", "f.bin"}, "\n" + Head("f.bin") + inexact + Totals(1, 40000));
}

// Text with CR LF line ends: the delivered offsets are the raw ones less the
// CR LF pairs before them, so the report forms' chunk border at delivered
// 16384 lies at no page multiple of the raw file, and each range must count
// the pairs of the ranges before it.
TEST(ParallelFixed, TextModeOffsetsAfterCrLfJoining) {
    TempTree t;
    std::string raw, text; // as stored, and as delivered
    for (int i = 0; text.size() < 3 * chunkSize; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "row %05d of the text", i);
        std::string line = buf;
        // MARK across the delivered chunk borders.
        for (size_t border : {chunkSize, 2 * chunkSize})
            if (text.size() + 2 <= border && border + 2 <= text.size() + line.size())
                line.replace(border - text.size() - 2, 4, "MARK");
        // MARK at the start of a page, just after a CR LF pair that straddles
        // a page border, and across a page border; and now and then.
        size_t page = raw.size() % pageSize;
        if (page == 0 || page == 1 || page == pageSize - 2 || i % 50 == 49) line.replace(0, 4, "MARK");
        raw += line + "\r\n";
        text += line + "\n";
    }
    raw += "\x1a"; // a final 0x1A is not delivered
    t.File("t.txt", raw);
    // Each report: the match's line, from the start of the chunk that holds
    // the match's last byte when the line began in an earlier chunk.
    std::vector<std::string> reports;
    for (size_t at = text.find("MARK"); at != std::string::npos; at = text.find("MARK", at + 1)) {
        size_t chunk = (at + 3) / chunkSize * chunkSize;
        size_t lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        size_t from = std::max(chunk, lineStart);
        size_t stop = std::min(text.find('\n', at), chunk + chunkSize);
        reports.push_back(text.substr(from, stop - from) + "\n");
    }
    size_t acrossChunks = 0;
    for (auto& r : reports) acrossChunks += r.rfind("RK", 0) == 0;
    ASSERT_EQ(acrossChunks, 2u);
    std::string all;
    for (auto& r : reports) all += r;
    ExpectOutput(t, {"MARK", "t.txt"}, "\n" + Head("t.txt") + all + Totals(1, text.size()));
    ExpectOutput(t, {"-1", "MARK", "t.txt"}, "\n" + Head("t.txt") + reports[0] + Totals(1, text.size()));
    // Binary mode: the bytes as stored, the CRs and the 0x1A counted.
    std::string binary = "\n" + Head("t.txt");
    for (size_t at = raw.find("MARK"); at != std::string::npos; at = raw.find("MARK", at + 1))
        binary += BinaryReport(raw, at + 4);
    ExpectOutput(t, {"-b", "MARK", "t.txt"}, binary + Totals(1, raw.size()));
}


// A file whose first line ends in CR LF and whose rest has none: after that
// pair the chunks no longer begin where a read put them, the next read's
// chunks do again. The first match (-1, -0) lies in a later chunk of the
// second read; the rest of the file after it is counted, not scanned.
TEST(ParallelFixed, FirstMatchAfterAnEarlyCrLfCountsEveryDeliveredByte) {
    TempTree t;
    std::string raw = "first line\r\n", text = "first line\n";
    for (int i = 0; text.size() < 45 * chunkSize; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "row %06d of the text\n", i);
        std::string line = buf;
        if (text.size() >= 19 * chunkSize && text.find("MARK") == std::string::npos)
            line.replace(0, 4, "MARK");
        raw += line;
        text += line;
    }
    t.File("t.txt", raw);
    const size_t at = text.find("MARK");
    const size_t lineEnd = text.find('\n', at);
    const std::string report = text.substr(at, lineEnd - at + 1);
    ExpectOutput(t, {"-1", "MARK", "t.txt"}, "\n" + Head("t.txt") + report + Totals(1, text.size()));
    ExpectOutput(t, {"-0", "MARK", "t.txt"}, "\n" + Head("t.txt") + Totals(1, text.size()));
    ExpectOutput(t, {"MARK", "t.txt"}, "\n" + Head("t.txt") + report + Totals(1, text.size()));
}


// -0 on a split file: the part whose first chunk has the match counts the
// rest of the file, CR LF pairs and all, as the one-worker run does (parts of
// four chunks; the match in a later part, so that with tables of their own a
// worker other than the opener counts through its copy of the descriptor).
TEST(ParallelFixed, NamesOnlyPartWithPairsAfterItsMatchCountsDeliveredBytes) {
    TempTree t;
    std::string raw, text;
    for (int i = 0; text.size() < 24 * chunkSize; ++i) {
        char buf[64];
        // The match in the first chunk of a part after the first, which
        // another worker than the file's opener is likely to take.
        bool mark = text.size() >= 12 * chunkSize && text.find("MARK") == std::string::npos;
        std::snprintf(buf, sizeof buf, "%s %06d of the text", mark ? "MARK" : "row", i);
        bool pair = text.size() > 14 * chunkSize && i % 7 == 0;
        raw += std::string(buf) + (pair ? "\r\n" : "\n");
        text += std::string(buf) + "\n";
    }
    t.File("t.txt", raw);
    // With tables of their own, the part that counts the rest reads through
    // its copy of the opener's descriptor.
    for (const char* tables : {"shared", "own", "own", "own"})
        for (const char* j : {"-j1", "-j2", "-j4"}) {
            RunResult r = RunTarvex({j, "-0", "MARK", "t.txt"}, t.root,
                                    {{"TARVEX_RANGE_SIZE", "65536"}, {"TARVEX_TABLES", tables}});
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(Comparable(r.out), "\n" + Head("t.txt") + Totals(1, text.size()))
                << j << " " << tables;
        }
}

// -0 on a split file whose first chunk holds a CR: that part searches on as
// one stream, and after its match counts the rest (a hole, pairs, a final
// 0x1A) instead of reading it. The read that holds the match ends in a CR
// whose pair, or not, the rest begins with.
TEST(ParallelFixed, NamesOnlyStreamAfterACrCountsTheRest) {
    const size_t readSize = 16 * chunkSize;
    for (char next : {'\n', 'x'}) {
        SCOPED_TRACE(next == '\n' ? "a pair across the read" : "a lone CR at the read's end");
        TempTree t;
        std::string raw = "a MARK here\r\n";
        while (raw.size() < readSize - 1) raw += "row of the text\n";
        raw.resize(readSize - 1);
        raw += '\r';
        raw += next;
        raw += std::string(3 * readSize, '\0'); // a hole once written sparse
        for (int i = 0; i < 2000; ++i) raw += i % 3 ? "tail row\r\n" : "tail\rrow\n";
        raw += '\x1a';
        const std::string path = t.Path("t.txt");
        t.File("t.txt", raw.substr(0, readSize + 1));
        {
            // The zeros as a hole: the rest written after a gap.
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const std::string after = raw.substr(4 * readSize + 1);
            ASSERT_EQ(pwrite(fd, after.data(), after.size(), off_t(4 * readSize + 1)),
                      ssize_t(after.size()));
            close(fd);
        }
        size_t pairs = 0;
        for (size_t at = raw.find("\r\n"); at != std::string::npos; at = raw.find("\r\n", at + 1)) ++pairs;
        const size_t delivered = raw.size() - pairs - 1;
        for (const char* j : {"-j1", "-j2", "-j4"}) {
            RunResult r = RunTarvex({j, "-0", "MARK", "t.txt"}, t.root);
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(Comparable(r.out), "\n" + Head("t.txt") + Totals(1, delivered)) << j;
        }
    }
}

// The first match of each file (-1f), of the run (-1) and names only (-0) on
// split files: the earliest part with a match has the file's report; later parts, which may
// find matches of their own first, print nothing and count their bytes, CR LF
// pairs after the match and across part borders included.
TEST(ParallelFixed, FirstMatchOfASplitFileIsTheEarliestPartsMatch) {
    TempTree t;
    std::string raw;
    for (int i = 0; raw.size() < 40 * chunkSize; ++i) {
        char buf[64];
        size_t chunk = raw.size() / chunkSize;
        bool mark = (chunk == 9 || chunk == 14 || chunk == 31) && i % 50 == 0;
        std::snprintf(buf, sizeof buf, "%s %06d of the text", mark ? "MARK" : "row", i);
        // Pairs from chunk 12 on, one at a part border (parts of four chunks).
        bool pair = chunk >= 12 && i % 5 == 0;
        raw += std::string(buf) + (pair ? "\r\n" : "\n");
        if (raw.size() > 16 * chunkSize - 8 && raw.size() < 16 * chunkSize) {
            raw.resize(16 * chunkSize - 1);
            raw += "\r\n";
        }
    }
    t.File("t.txt", raw);
    // With -1 a file before it without a match, and one after it with one.
    t.File("s.txt", "nothing here\n");
    t.File("u.txt", "a MARK after\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-1f", "MARK", "t.txt"}, {"-0", "MARK", "t.txt"},
          {"-b", "-1f", "MARK", "t.txt"}, {"-1f", "-f", "MARK", "t.txt"},
          {"-1", "MARK", "s.txt", "t.txt", "u.txt"}, {"-1", "-b", "MARK", "s.txt", "t.txt", "u.txt"}}) {
        std::vector<std::string> one = args;
        one.insert(one.begin(), "-j1");
        RunResult want = RunTarvex(one, t.root);
        ASSERT_EQ(ExitCode(want.status), 0);
        ASSERT_NE(want.out.find("-------- t.txt"), std::string::npos);
        for (const char* j : {"-j2", "-j4", "-j8"}) {
            std::vector<std::string> many = args;
            many.insert(many.begin(), j);
            RunResult r = RunTarvex(many, t.root, {{"TARVEX_RANGE_SIZE", "65536"}});
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(Comparable(r.out), Comparable(want.out)) << j << " " << args[0];
        }
    }
}

// Split files whose parts make more output than the run may hold: parts wait
// for the printer, except the next one to print, and every run ends with the
// one-worker output (the parts of several files, the head's among them).
TEST(ParallelFixed, PartsWithMuchOutputWaitForThePrinter) {
    TempTree t;
    for (int k = 0; k < 3; ++k) {
        std::string body;
        for (int i = 0; body.size() < (3u << 20); ++i) body += "line " + std::to_string(i + k) + "\n";
        t.File("f" + std::to_string(k) + ".txt", body);
    }
    t.File("g.txt", "a line between\n");
    RunResult want = RunTarvex({"-j1", "line", "*.txt"}, t.root);
    ASSERT_EQ(ExitCode(want.status), 0);
    ASSERT_GT(want.out.size(), size_t(8) << 20);
    for (const char* range : {"16384", "262144"})
        for (int round = 0; round < 5; ++round) {
            RunResult r = RunTarvex({"-j8", "line", "*.txt"}, t.root, {{"TARVEX_RANGE_SIZE", range}});
            ASSERT_FALSE(r.timedOut) << range << " round " << round;
            EXPECT_TRUE(Comparable(r.out) == Comparable(want.out)) << range << " round " << round;
        }
}

// A file of far more parts than it has records (TARVEX_PART_RECORDS: a
// part goes once the part that many before it is printed; fewer than the
// workers too): the records serve part after part, also where a part
// beyond the first records cuts the file at a CR or has the file's first
// match, and the output is one worker's.
TEST(ParallelFixed, PartsBeyondTheFilesRecordsUseThemAgain) {
    TempTree t;
    std::string plain, late;
    for (int i = 0; plain.size() < (5u << 20); ++i)
        plain += "line " + std::to_string(i) + (i % 5000 == 4999 ? " needle\n" : "\n");
    // No needle before part 200 of 16 KiB, then CR LF pairs from part 250 on.
    for (int i = 0; late.size() < (5u << 20); ++i) {
        const bool after = late.size() > 200u * 16384;
        late += "line " + std::to_string(i) + (after && i % 700 == 0 ? " needle" : "") +
                (late.size() > 250u * 16384 ? "\r\n" : "\n");
    }
    t.File("plain.txt", plain);
    t.File("late.txt", late);
    const std::vector<std::vector<std::string>> cases = {
        {"line", "*.txt"}, {"-b", "needle", "*.txt"}, {"-f", "needle", "*.txt"},
        {"-0", "needle", "late.txt"}, {"-1f", "needle", "*.txt"}, {"-a", "needle", "late.txt"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> one = args;
        one.insert(one.begin(), "-j1");
        RunResult want = RunTarvex(one, t.root);
        ASSERT_TRUE(want.Exited(0)) << want.err;
        for (const char* j : {"-j3", "-j40"}) {
            std::vector<std::string> many = args;
            many.insert(many.begin(), j);
            SCOPED_TRACE(Joined(many));
            for (const char* records : {"1", "7", "64"}) {
                SCOPED_TRACE(std::string("TARVEX_PART_RECORDS=") + records);
                RunResult r = RunTarvex(many, t.root,
                                        {{"TARVEX_RANGE_SIZE", "16384"}, {"TARVEX_PART_RECORDS", records}});
                ASSERT_FALSE(r.timedOut);
                EXPECT_TRUE(Comparable(r.out) == Comparable(want.out))
                    << "differs at " << FirstDifference(Comparable(want.out), Comparable(r.out));
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, want.status);
            }
        }
    }
}

// Several split files whose every part holds more output than a file behind
// the head may: the head's next part must go to a worker before the parts of
// files split earlier but found later, or every worker waits with a part
// that waits for the head (a hang).
TEST(ParallelFixed, PartsOfTheOldestSplitFileGoFirst) {
    TempTree t;
    for (int k = 0; k < 6; ++k) {
        std::string body;
        for (int i = 0; body.size() < 72 * 1024; ++i) body += "line " + std::to_string(i * k) + "\n";
        t.File("f" + std::to_string(k) + ".bin", body);
    }
    RunResult want = RunTarvex({"-j1", "-b", "-p?", "*.bin"}, t.root);
    ASSERT_FALSE(want.timedOut);
    for (int round = 0; round < 6; ++round) {
        RunResult r = RunTarvex({"-j8", "-b", "-p?", "*.bin"}, t.root, {{"TARVEX_RANGE_SIZE", "16384"}});
        ASSERT_FALSE(r.timedOut) << "round " << round;
        EXPECT_EQ(Comparable(r.out), Comparable(want.out)) << "round " << round;
    }
}

// The walk order worked out from the tree's own listings: a directory's files
// in listing order, then its subdirectories from the last listed to the first.
void WalkOrder(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    std::string host = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names = Listing(host);
    std::string prefix = rel;
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    if (!prefix.empty()) prefix += "\\";
    for (const std::string& n : names) {
        struct stat st;
        if (n != "." && n != ".." && lstat((host + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(prefix + n);
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        struct stat st;
        if (*it != "." && *it != ".." && lstat((host + "/" + *it).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            WalkOrder(root, rel.empty() ? *it : rel + "/" + *it, out);
    }
}

TEST(ParallelFixed, MoreFilesThanTheReorderWindowInWideAndDeepDirectories) {
    // 12 wide directories, each with a chain five deep, and every level with
    // files: more files than the reorder window holds, so that the records of
    // the found files are used again, and more subdirectories per directory
    // than are listed ahead at once. Every seventh file has a match.
    TempTree t;
    int n = 0;
    std::vector<std::string> matching;
    auto Files = [&](const std::string& dir, int count) {
        for (int i = 0; i < count; ++i, ++n)
            t.File(dir + "/f" + std::to_string(n), n % 7 == 0 ? "a needle here\n" : "nothing\n");
    };
    for (int w = 0; w < 12; ++w) {
        std::string dir = "w" + std::to_string(w);
        t.Dir(dir);
        Files(dir, 40);
        for (int d = 0; d < 5; ++d) {
            dir += "/d" + std::to_string(d);
            t.Dir(dir);
            Files(dir, 160);
            for (int s = 0; s < 6; ++s) {
                t.Dir(dir + "/s" + std::to_string(s));
                Files(dir + "/s" + std::to_string(s), 3);
            }
        }
    }
    ASSERT_GT(n, 8192 + 1000);
    std::vector<std::string> order;
    WalkOrder(t.root, "", order);
    ASSERT_EQ(order.size(), size_t(n));
    std::string want = "\n";
    for (const std::string& f : order) {
        size_t at = f.rfind('f');
        if (std::stoi(f.substr(at + 1)) % 7 == 0) want += Head(f);
    }
    for (const char* j : {"-j1", "-j3", "-j8"}) {
        SCOPED_TRACE(j);
        RunResult r = RunTarvex({j, "-r", "-0", "needle"}, t.root);
        ASSERT_FALSE(r.timedOut);
        std::string out = Comparable(r.out);
        size_t totals = out.rfind("Total ");
        ASSERT_NE(totals, std::string::npos) << out;
        EXPECT_EQ(out.substr(0, totals), want);
        std::string files = "Total " + std::to_string(n) + " files";
        EXPECT_EQ(out.compare(totals, files.size(), files), 0) << out.substr(totals);
        EXPECT_EQ(ExitCode(r.status), 0);
    }
}


TEST(ParallelFixed, ListedLinesOfRunsOfFilesComeOnceEachInWalkOrder) {
    // A worker lists the files it took together into one piece of output:
    // runs of short lines, names of 200 bytes that fill its room sooner,
    // and a chain of directories whose paths alone are longer than it. Each
    // line must name its file, in walk order, with that file's own size.
    TempTree t;
    int n = 0;
    auto Files = [&](const std::string& dir, int count, size_t nameLength) {
        for (int i = 0; i < count; ++i, ++n) {
            std::string name = "f" + std::to_string(n);
            name += std::string(nameLength > name.size() ? nameLength - name.size() : 0, 'n');
            t.File(dir + "/" + name, std::string(size_t(n * 7 % 1000), 'x'));
        }
    };
    for (int d = 0; d < 20; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        Files(dir, 150, d % 4 == 1 ? 200 : 1);
    }
    std::string deep = "deep";
    t.Dir(deep);
    for (int level = 0; level < 12; ++level) {
        deep += "/" + std::string(200, char('a' + level));
        t.Dir(deep);
        Files(deep, 40, level % 2 ? 200 : 1);
    }
    std::vector<std::string> order;
    WalkOrder(t.root, "", order);
    ASSERT_EQ(order.size(), size_t(n));
    for (const char* j : {"-j1", "-j2", "-j8", ""}) {
        SCOPED_TRACE(j);
        std::vector<std::string> args = {"-r", "--"};
        if (*j) args.insert(args.begin(), j);
        RunResult r = RunTarvex(args, t.root);
        ASSERT_TRUE(r.Exited(0)) << r.err;
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(r.out.substr(at, end - at));
        // An empty line first, then a line a file, the totals last.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "");
        EXPECT_EQ(lines.back().compare(0, 6, "Total "), 0) << lines.back();
        lines.pop_back();
        lines.erase(lines.begin());
        ASSERT_EQ(lines.size(), order.size()) << "a line each";
        for (size_t k = 0; k < order.size(); ++k) {
            const std::string& line = lines[k];
            ASSERT_EQ(line.substr(0, line.find('\t')), order[k]) << "line " << k;
            size_t name = order[k].rfind('\\') + 2; // past the separator and the f
            std::string size = std::to_string(std::stoi(order[k].substr(name)) * 7 % 1000);
            EXPECT_EQ(line.substr(line.rfind('\t') + 1), size) << line;
        }
    }
}

// ---- Scarce CPUs -----------------------------------------------------------

// The CPUs this process may run on.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// The test's thread, and so every child that it starts, on one CPU only,
// for the guard's lifetime.
struct OnOneCpu {
    cpu_set_t saved;
    bool pinned = false;
    explicit OnOneCpu(int cpu) {
        CPU_ZERO(&saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned = sched_getaffinity(0, sizeof saved, &saved) == 0 &&
                 sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneCpu() {
        if (pinned) sched_setaffinity(0, sizeof saved, &saved);
    }
};

// Busy loops beside the runs, sh -c 'while :; do :; done', as a parallel
// build keeps the CPUs. The destructor kills and reaps them all, so that a
// failed assertion leaves none; should this process die without it (a
// signal), each loop is killed with it, and ends by itself after boundSec in
// any case (the alarm lives on through the exec).
struct BusyLoops {
    std::vector<pid_t> pids;
    BusyLoops(size_t count, unsigned boundSec) {
        static char sh[] = "/bin/sh", name[] = "sh", dashC[] = "-c", loop[] = "while :; do :; done";
        static char* const argv[] = {name, dashC, loop, nullptr};
        static char* const envp[] = {nullptr};
        const pid_t parent = getpid();
        for (size_t i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid < 0) {
                ADD_FAILURE() << "fork: " << strerror(errno);
                return;
            }
            if (pid == 0) {
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                signal(SIGALRM, SIG_DFL);
                // Nothing of ours held open: a pipe that CTest reads must end with us.
                int null = open("/dev/null", O_RDWR);
                if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
                alarm(boundSec);
                execve(sh, argv, envp);
                _exit(127);
            }
            pids.push_back(pid);
        }
    }
    // The loops that still run.
    size_t Running() const {
        size_t n = 0;
        for (pid_t pid : pids) {
            siginfo_t info;
            info.si_pid = 0;
            n += waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        }
        return n;
    }
    ~BusyLoops() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
};

// Lines of about 40 bytes up to size, a needle on every step-th; CR LF ends
// when crlf.
std::string Rows(size_t size, size_t step, bool crlf, const std::string& tag) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) {
        s += (step && i % step == step - 1 ? "a needle in " : "a row of ") + tag + " " + std::to_string(i);
        s += crlf ? "\r\n" : "\n";
    }
    return s;
}

// 3,000 small files in 30 directories (ten of them with a subdirectory of
// 20 more), a match in every ninth, a near match (one byte off) in every
// eleventh, CR LF in every thirteenth; and four files that split into many
// ranges of 16 KiB: one with a match on every other line, one in CR LF text,
// one of binary bytes without a match, one with a single match near its end.
void ScarceTree(const TempTree& t) {
    int n = 0;
    auto Small = [&](const std::string& dir, int count) {
        for (int i = 0; i < count; ++i, ++n) {
            std::string tag = dir + " file " + std::to_string(n);
            std::string body = Rows(size_t(40 + n * 37 % 600), 0, n % 13 == 0, tag);
            if (n % 9 == 0) body.insert(body.size() / 2, " a needle ");
            if (n % 11 == 0) body.insert(body.size() / 3, " a neexle ");
            t.File(dir + "/f" + std::to_string(i), body);
        }
    };
    for (int d = 0; d < 30; ++d) {
        std::string dir = "d" + std::to_string(d);
        t.Dir(dir);
        Small(dir, 100);
        if (d % 3 == 0) {
            t.Dir(dir + "/sub");
            Small(dir + "/sub", 20);
        }
    }
    t.File("big0.txt", Rows(800 * 1024, 2, false, "big0"));
    t.File("d10/big1.txt", Rows(300 * 1024, 50, true, "big1"));
    std::string binary;
    for (size_t i = 0; binary.size() < 300 * 1024; ++i) binary += char((i * 7919) % 251);
    t.File("d20/big2.bin", binary);
    std::string late = Rows(500 * 1024, 0, false, "big3");
    late.insert(late.size() - 1000, " the needle ");
    t.File("d21/sub/big3.txt", late);
}

// Lines, names only, binary reports (much output from the split file), and
// the first inexact match of each file.
const std::vector<std::vector<std::string>> scarceArgs = {
    {"-r", "needle"}, {"-r", "-0", "needle"}, {"-r", "-b", "needle"}, {"-r", "-f", "-1f", "needle"}};

// The one-worker run of each of scarceArgs, on every CPU, unloaded.
std::vector<RunResult> OneWorkerRuns(const TempTree& t) {
    std::vector<RunResult> runs;
    for (const std::vector<std::string>& args : scarceArgs) {
        std::vector<std::string> one = args;
        one.insert(one.begin(), "-j1");
        runs.push_back(RunTarvex(one, t.root, {{"TARVEX_RANGE_SIZE", std::nullopt}}));
        const RunResult& r = runs.back();
        EXPECT_TRUE(r.Exited(0)) << Joined(one) << ": status " << r.status << ", " << r.err;
        EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 300) << Joined(one);
    }
    // Not vacuous: every file counted, and the binary reports are many.
    if (runs.size() == scarceArgs.size()) {
        EXPECT_NE(runs[0].out.find("\nTotal 3204 files ("), std::string::npos);
        EXPECT_GT(runs[2].out.size(), size_t(1) << 20);
    }
    return runs;
}

// A run that may take far longer than RunTarvex allows before it is taken
// for a hang: under a sanitizer, on a share of one CPU, beside busy loops.
RunResult RunPatiently(const std::vector<std::string>& args, const std::string& cwd,
                       const EnvChanges& env) {
    const double hangSec = 300;
    Child c;
    RunResult r;
    r.started = c.Start(args, cwd, env);
    if (r.started) c.Finish(hangSec);
    r.out = c.out;
    r.err = r.started ? c.err : c.startError;
    r.status = c.status;
    r.timedOut = c.timedOut;
    return r;
}

// Each of scarceArgs with each of the worker options (empty: the default) and
// ranges of 16 KiB must print what one worker printed.
void ExpectOneWorkersOutput(const TempTree& t, const std::vector<RunResult>& want,
                            const std::vector<std::string>& workers, const std::string& how) {
    for (size_t k = 0; k < scarceArgs.size() && k < want.size(); ++k)
        for (const std::string& j : workers) {
            std::vector<std::string> args = scarceArgs[k];
            if (!j.empty()) args.insert(args.begin(), j);
            SCOPED_TRACE(how + ": " + Joined(args) + " with TARVEX_RANGE_SIZE=16384");
            RunResult r = RunPatiently(args, t.root, {{"TARVEX_RANGE_SIZE", "16384"}});
            ASSERT_TRUE(r.started) << r.err;
            ASSERT_FALSE(r.timedOut) << "no end";
            std::string wantOut = MaskMs(want[k].out), got = MaskMs(r.out);
            EXPECT_TRUE(got == wantOut) << "standard output differs at " << FirstDifference(wantOut, got);
            EXPECT_EQ(r.status, want[k].status);
            EXPECT_EQ(r.err, want[k].err);
        }
}

// The threads of a running process (main and its workers), from /proc.
int ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Without -j a run starts one worker per CPU of its mask, at most 16, and
// no more than a CPU quota grants in whole CPUs (TARVEX_CPU_MAX: the quota
// the test sets). Counted while the run is held by its output, unread in a
// pipe, with every worker started; then it prints what one worker prints.
TEST(ScarceCpus, DefaultWorkersFollowTheCpuQuota) {
    SKIP_WHERE_THREADS_ARE_COUNTED();
    const int mask = int(AllowedCpus().size());
    if (mask < 2) GTEST_SKIP() << "one CPU: every quota gives one worker";
    TempTree t;
    std::string text;
    for (int line = 0; text.size() < (4u << 20); ++line) text += "needle " + std::to_string(line) + "\n";
    t.File("big", text);
    t.File("cpu.max", "");
    RunResult want = RunTarvex({"-j1", "needle", "big"}, t.root);
    ASSERT_TRUE(want.Exited(0)) << want.err;
    struct Case {
        const char* quota;
        int workers;
    } cases[] = {
        {"100000 100000\n", 1},
        {"50000 100000\n", 1},
        {"250000 100000\n", std::min(mask, 2)},
        {"max 100000\n", std::min(mask, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cpu.max: ") + c.quota);
        { std::ofstream(t.root + "/cpu.max") << c.quota; }
        Child child;
        ASSERT_TRUE(child.Start({"needle", "big"}, t.root, {{"TARVEX_CPU_MAX", t.root + "/cpu.max"}}))
            << child.startError;
        // The count settles once the output fills the pipe.
        int threads = -1, same = 0;
        for (double until = MonotonicSeconds() + 30; same < 5 && MonotonicSeconds() < until;) {
            usleep(100000);
            int now = ThreadsOf(child.pid);
            same = now == threads && child.Unread() > 0 ? same + 1 : 0;
            threads = now;
        }
        EXPECT_EQ(threads, 1 + c.workers) << "main and the workers";
        child.Finish();
        ASSERT_FALSE(child.timedOut);
        EXPECT_TRUE(child.Exited(0)) << child.err;
        EXPECT_TRUE(MaskMs(child.out) == MaskMs(want.out)) << "standard output differs";
    }
}

// More workers than have read buffers of their own (16) share 16 smaller
// ones (12 beyond 128 workers, of 64 KiB at -j256; one of them the head's),
// each kept from unit to unit: their runs, and runs with more output than
// may be held (binary reports of a frequent byte), on every CPU and on one,
// where the output waits for the head's unit, which the head's buffer
// serves, print what one worker prints.
TEST(ScarceCpus, WorkersSharingReadBuffersPrintWhatOneWorkerPrints) {
    TempTree t;
    ScarceTree(t);
    std::vector<RunResult> want = OneWorkerRuns(t);
    ExpectOneWorkersOutput(t, want, {"-j17", "-j64", "-j256"}, "more workers than read buffers");
    std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    // Heavy output, binary and text: split files among many small files,
    // whose workers keep buffers, give them back and wait for output room.
    for (const char* mode : {"-b", "-a"}) {
        RunResult heavy = RunTarvex({"-j1", "-r", mode, "e"}, t.root);
        ASSERT_TRUE(heavy.Exited(0)) << heavy.err;
        if (std::string(mode) == "-b") {
            ASSERT_GT(heavy.out.size(), size_t(8) << 20) << "more than the output held may be";
        }
        for (bool pinned : {false, true}) {
            std::optional<OnOneCpu> pin;
            if (pinned) pin.emplace(cpus.front());
            for (const char* j : {"-j24", "-j256"}) {
                SCOPED_TRACE(std::string(j) + " -r " + mode + " e" + (pinned ? " on one CPU" : ""));
                RunResult r = RunPatiently({j, "-r", mode, "e"}, t.root, {{"TARVEX_RANGE_SIZE", "16384"}});
                ASSERT_FALSE(r.timedOut) << "no end";
                EXPECT_TRUE(MaskMs(r.out) == MaskMs(heavy.out))
                    << "standard output differs at " << FirstDifference(MaskMs(heavy.out), MaskMs(r.out));
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, heavy.status);
            }
        }
    }
}

TEST(ScarceCpus, WorkersOnOneCpuPrintWhatOneWorkerPrints) {
    TempTree t;
    ScarceTree(t);
    std::vector<RunResult> want = OneWorkerRuns(t);
    std::vector<int> cpus = AllowedCpus();
    ASSERT_FALSE(cpus.empty());
    OnOneCpu pin(cpus.front());
    ASSERT_TRUE(pin.pinned) << strerror(errno);
    const std::string how = "on CPU " + std::to_string(cpus.front());
    ExpectOneWorkersOutput(t, want, {"-j8", ""}, how);
    // And beside a busy loop on the same CPU.
    BusyLoops load(1, 900);
    ASSERT_EQ(load.pids.size(), 1u);
    ExpectOneWorkersOutput(t, want, {"-j8"}, how + " beside a busy loop");
}

TEST(ScarceCpus, WorkersBesideABusyLoopPerCpuPrintWhatOneWorkerPrints) {
    TempTree t;
    ScarceTree(t);
    std::vector<RunResult> want = OneWorkerRuns(t);
    const size_t cpus = AllowedCpus().size();
    ASSERT_GT(cpus, 0u);
    BusyLoops load(cpus, 900);
    ASSERT_EQ(load.pids.size(), cpus);
    ExpectOneWorkersOutput(t, want, {"-j2", "-j8", ""}, std::to_string(cpus) + " busy loops");
    if (load.Running() < cpus)
        std::printf("note: only %zu of %zu busy loops ran to the end\n", load.Running(), cpus);
}

} // namespace
