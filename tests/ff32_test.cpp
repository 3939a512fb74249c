// The directory walk: how a spec splits and where the walk starts, the order
// of the callbacks against a plain reference walk over the tree's own
// listings, stops, drive lists, overrides, deep trees and abandoned walks.
#include "tools32.h"
#include "temp_tree.h"

#include <fnmatch.h>
#include <setjmp.h>

#include <algorithm>
#include <random>

namespace {

std::vector<std::string> seen; // the joined paths, in callback order
std::string stopName;          // the callback returns 1 for a file of this name

LONG Record(const char* dir, const char* name, HOSTDIR*) {
    seen.push_back(std::string(dir) + name);
    return stopName == name ? 1 : 0;
}

std::vector<std::string> Walk(const std::string& spec, const char* dirOverride = nullptr,
                              const char* drives = nullptr, LONG recurse = 0,
                              std::string* after = nullptr) {
    std::vector<char> buf(spec.begin(), spec.end());
    buf.push_back(0);
    seen.clear();
    vFindFile(buf.data(), dirOverride, drives, recurse, Record);
    if (after) *after = buf.data();
    return seen;
}

// The walk as it should be, straight from readdir and stat.
void ReferenceWalk(const std::string& os2Dir, const std::string& mask, bool recurse,
                   std::vector<std::string>& out) {
    std::string host = os2Dir;
    if (host.size() >= 2 && host[1] == ':') host = host.substr(2);
    std::replace(host.begin(), host.end(), '\\', '/');
    std::vector<std::string> names = Listing(host);
    std::string pattern = mask == "*.*" ? "*" : mask;
    for (const std::string& n : names) {
        struct stat st;
        if (n == "." || n == ".." || stat(((host.empty() ? "./" : host) + n).c_str(), &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || fnmatch(pattern.c_str(), n.c_str(), FNM_CASEFOLD) != 0)
            continue;
        out.push_back(os2Dir + n);
        if (n == stopName) return;
    }
    if (!recurse) return;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        struct stat st;
        if ((*it)[0] == '.' || lstat(((host.empty() ? "./" : host) + *it).c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        ReferenceWalk(os2Dir + *it + "\\", mask, recurse, out);
    }
}

std::vector<std::string> Reference(const std::string& start, const std::string& mask,
                                   bool recurse) {
    std::vector<std::string> out;
    ReferenceWalk(start, mask, recurse, out);
    return out;
}

// Runs in the tree's root as the current directory, restored afterwards.
class WalkTest : public ::testing::Test {
  protected:
    TempTree t;
    char savedCwd[CCHMAXPATH];
    void SetUp() override {
        ASSERT_NE(getcwd(savedCwd, sizeof savedCwd), nullptr);
        ASSERT_EQ(chdir(t.root.c_str()), 0);
        stopName.clear();
    }
    void TearDown() override {
        stopName.clear();
        ASSERT_EQ(chdir(savedCwd), 0);
    }
    // A random tree below dir: files with a few recurring names, subdirectories
    // made in random order, plus hidden and linked entries at every level.
    void Grow(std::mt19937& rng, const std::string& dir, int depth) {
        static const char* names[] = {"a.c", "b.txt", "readme.txt", "noext", "x.C", "stop.c"};
        int files = (int)(rng() % 6);
        for (int i = 0; i < files; ++i)
            t.File(dir + names[rng() % 6]), t.File(dir + "f" + std::to_string(rng() % 100) + ".c");
        t.File(dir + ".hid.c");
        if (depth == 0) return;
        t.Dir(dir + ".hdir");
        t.File(dir + ".hdir/in_hidden.c");
        int subs = 1 + (int)(rng() % 4);
        for (int i = 0; i < subs; ++i) {
            std::string sub = dir + "d" + std::to_string(rng() % 1000) + "_" + std::to_string(i);
            t.Dir(sub);
            Grow(rng, sub + "/", depth - 1);
        }
        t.Link(t.Path(dir + ".hdir"), dir + "linked");
        t.Link(".hid.c", dir + "lf.c");
        mkfifo(t.Path(dir + "fifo.c").c_str(), 0644);
    }
};

TEST_F(WalkTest, SplitAndStart) {
    t.File("a.c");
    t.Dir("x");
    t.File("x/k.txt");
    t.Dir("src");
    t.File("src/m.c");
    const std::string T = t.root; // absolute, begins with "/"
    struct Row {
        std::string spec;
        const char* dirOverride;
        const char* drives;
        std::string after;
        std::vector<std::string> found;
    } rows[] = {
        {"*.c", nullptr, nullptr, "*.c", {"a.c"}},
        {"*.C", nullptr, nullptr, "*.C", {"a.c"}},
        {"src\\*.c", nullptr, nullptr, "*.c", {"src\\m.c"}},
        {"C:" + T + "\\x\\*.txt", nullptr, nullptr, "*.txt", {"C:" + T + "\\x\\k.txt"}},
        {"*:" + T + "\\x\\*.txt", nullptr, nullptr, "*.txt", {"C:" + T + "\\x\\k.txt"}},
        {"C:", nullptr, nullptr, "", {}},
        {"x\\", nullptr, nullptr, "", {}},
        {"", nullptr, nullptr, "", {}},
        {"x/k.txt", nullptr, nullptr, "k.txt", {"x/k.txt"}},
        {"C:*.c", nullptr, nullptr, "*.c", {"C:a.c"}},
        {"D:*.c", nullptr, nullptr, "*.c", {}},
        {"*.c", nullptr, "C", "*.c", {"C:a.c"}},
        {"*.c", nullptr, "CD", "*.c", {"C:a.c"}},
        {"*.c", nullptr, "cC", "*.c", {"c:a.c", "C:a.c"}},
        {"D:*.c", nullptr, "C", "*.c", {"C:a.c"}},
        {"*:*.c", nullptr, "C", "*.c", {"C:a.c"}},
        {"*.c", "src", nullptr, "*.c", {"src\\m.c"}},
        {"*.c", "src\\", nullptr, "*.c", {"src\\m.c"}},
        {"*.c", "src/", nullptr, "*.c", {"src/m.c"}},
        {"x\\*.c", "src", nullptr, "*.c", {"src\\m.c"}},
        {"*.c", "src", "C", "*.c", {"C:src\\m.c"}},
        {"*.c", "", "", "*.c", {"a.c"}},
        {"." + std::string(300, '/') + "*.c",
         nullptr,
         nullptr,
         "*.c",
         {"." + std::string(300, '/') + "a.c"}},
    };
    for (const Row& r : rows) {
        std::string after;
        EXPECT_EQ(Walk(r.spec, r.dirOverride, r.drives, 0, &after), r.found)
            << r.spec << " override " << (r.dirOverride ? r.dirOverride : "-") << " drives "
            << (r.drives ? r.drives : "-");
        EXPECT_EQ(after, r.after) << r.spec;
    }
}

TEST_F(WalkTest, OrderAgainstReference) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string top = "s" + std::to_string(seed);
        t.Dir(top);
        std::mt19937 rng(seed);
        Grow(rng, top + "/", 3);
        for (const char* mask : {"*", "*.c", "readme.txt", "*.*", "STOP.C"}) {
            for (LONG recurse : {0, 1}) {
                SCOPED_TRACE(std::string(mask) + (recurse ? " -r" : ""));
                std::vector<std::string> got = Walk(top + "\\" + mask, nullptr, nullptr, recurse);
                EXPECT_EQ(got, Reference(top + "\\", mask, recurse));
                for (const std::string& p : got) {
                    EXPECT_EQ(p.find(".hdir"), std::string::npos) << p;
                    EXPECT_EQ(p.find("linked"), std::string::npos) << p;
                    EXPECT_EQ(p.find("fifo"), std::string::npos) << p;
                }
                if (std::string(mask) == "*.c") {
                    EXPECT_NE(std::find(got.begin(), got.end(), top + "\\.hid.c"), got.end());
                    EXPECT_NE(std::find(got.begin(), got.end(), top + "\\lf.c"), got.end());
                }
            }
        }
        // Absolute, with the drive.
        std::string abs = "C:" + t.root + "\\" + top + "\\";
        EXPECT_EQ(Walk(abs + "*.c", nullptr, nullptr, 1), Reference(abs, "*.c", true));
    }
}

TEST_F(WalkTest, StopEndsTheCurrentDirectoryOnly) {
    std::mt19937 rng(7);
    t.Dir("w");
    Grow(rng, "w/", 3);
    // A directory whose stop file has files after it and subdirectories below.
    t.Dir("w/z");
    t.File("w/z/stop.c");
    for (int i = 0; i < 30; ++i) t.File("w/z/after" + std::to_string(i) + ".c");
    t.Dir("w/z/below");
    t.File("w/z/below/deep.c");
    stopName = "stop.c";
    std::vector<std::string> want = Reference("w\\", "*.c", true);
    EXPECT_EQ(Walk("w\\*.c", nullptr, nullptr, 1), want);
    EXPECT_EQ(std::count(want.begin(), want.end(), "w\\z\\stop.c"), 1);
    EXPECT_EQ(std::count(want.begin(), want.end(), "w\\z\\below\\deep.c"), 0);
    // Each drive of a list is walked whatever the callback said on the one before.
    std::vector<std::string> twice;
    for (const std::string& p : Reference("C:w\\", "*.c", true)) twice.push_back(p);
    for (const std::string& p : Reference("c:w\\", "*.c", true)) twice.push_back(p);
    EXPECT_EQ(Walk("w\\*.c", nullptr, "Cc", 1), twice);
}

TEST_F(WalkTest, EmptyMaskFindsNothing) {
    t.File("a");
    t.Dir("sub");
    t.File("sub/b");
    for (const char* spec : {"", "sub\\", "C:", "sub/"}) {
        for (LONG recurse : {0, 1}) {
            std::string after = "unchanged";
            EXPECT_TRUE(Walk(spec, nullptr, nullptr, recurse, &after).empty()) << spec;
            EXPECT_EQ(after, "");
        }
    }
}

TEST_F(WalkTest, OverlongPartsAreRefused) {
    t.File("a.c");
    std::string after;
    // Cut to its first 255 bytes this mask would still match "a.c".
    EXPECT_TRUE(Walk(std::string(300, '*') + ".c", nullptr, nullptr, 1).empty());
    EXPECT_TRUE(Walk("*." + std::string(300, '*'), nullptr, nullptr, 1).empty());
    EXPECT_TRUE(Walk(std::string(CCHMAXPATH + 10, '/') + "*.c", nullptr, nullptr, 1).empty());
    std::string longDir(CCHMAXPATH + 10, '/');
    EXPECT_TRUE(Walk("*.c", longDir.c_str(), nullptr, 1).empty());
    EXPECT_TRUE(Walk("*.c", longDir.c_str(), "C", 1).empty());
    // A name part that fits is a mask again, and the walk works on.
    EXPECT_EQ(Walk(std::string(254, '*') + ".c", nullptr, nullptr, 0, &after),
              std::vector<std::string>{"a.c"});
}

TEST_F(WalkTest, DeepTreeWithLongNames) {
    const int levels = 60;
    const std::string name(100, 'n');
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int k = 0; k <= levels; ++k) {
        int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        close(f);
        if (k == levels) break;
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
    }
    close(fd);
    // Each file once, at every level: the walk reaches each directory
    // through its parent, so no host path limit applies to the printed path.
    std::vector<std::string> want;
    std::string dir;
    for (int k = 0; k <= levels; ++k) {
        want.push_back(dir + "f");
        dir += name + "\\";
    }
    ASSERT_GT(want.back().size(), CCHMAXPATH);
    EXPECT_EQ(Walk("*", nullptr, nullptr, 1), want);
    EXPECT_EQ(Walk("f", nullptr, nullptr, 1), want);
}

// A level whose handle was given up is opened again through its child's
// "..", and walked on only if that is still the directory it listed. With
// one open level, every outer level is given up: the walk still finds every
// file; but once the directory being walked was moved out of its parent
// meanwhile, the rest of the parent is not walked through the moved
// directory's new parent, although that has a subdirectory of the same name.
std::string moveAt, moveFrom, moveTo; // the callback renames moveFrom on seeing moveAt

LONG MovingCallback(const char* dir, const char* name, HOSTDIR* d) {
    if (std::string(dir) + name == moveAt) rename(moveFrom.c_str(), moveTo.c_str());
    return Record(dir, name, d);
}

TEST_F(WalkTest, GivenUpLevelIsCheckedWhenOpenedAgain) {
    TempTree outside;
    t.Dir("a");
    t.Dir("a/p");
    t.Dir("a/q");
    t.File("a/f");
    t.File("a/p/f");
    t.File("a/q/f");
    std::vector<std::string> subs;
    for (const std::string& n : Listing("a"))
        if (n == "p" || n == "q") subs.push_back(n);
    ASSERT_EQ(subs.size(), 2u);
    const std::string first = subs[1], second = subs[0]; // walked last listed first
    ASSERT_EQ(mkdir(outside.Path(second).c_str(), 0755), 0);
    outside.File(second + "/f");
    const std::vector<std::string> all = {"a\\f", "a\\" + first + "\\f", "a\\" + second + "\\f"};
    size_t open = vFindFileOpenBudget();
    vFindFileSetBudget(1, 0);
    EXPECT_EQ(Walk("*", nullptr, nullptr, 1), all);

    std::vector<char> spec = {'*', 0};
    seen.clear();
    moveAt = all[1];
    moveFrom = t.Path("a/" + first);
    moveTo = outside.Path(first);
    vFindFile(spec.data(), nullptr, nullptr, 1, MovingCallback);
    EXPECT_EQ(access(moveTo.c_str(), F_OK), 0);
    EXPECT_EQ(seen, std::vector<std::string>(all.begin(), all.begin() + 2));
    moveAt.clear();
    vFindFileSetBudget(open, open / 2 < 64 ? open / 2 : 64);
}

jmp_buf jumpBack;
int jumpCountdown;

LONG JumpingCallback(const char*, const char*, HOSTDIR*) {
    if (--jumpCountdown == 0) longjmp(jumpBack, 1);
    return 0;
}

// What Ctrl+C does: leave the walk by a jump out of the callback.
bool WalkAndJump(char* spec) {
    if (setjmp(jumpBack)) return true;
    vFindFile(spec, nullptr, nullptr, 1, JumpingCallback);
    return false;
}

TEST_F(WalkTest, AWalkAfterAnAbandonedOne) {
    std::mt19937 rng(11);
    t.Dir("j");
    Grow(rng, "j/", 3);
    std::vector<std::string> want = Reference("j\\", "*", true);
    ASSERT_GT(want.size(), 6u);
    for (int at : {1, 3, (int)want.size() - 1}) {
        char spec[] = "j\\*";
        jumpCountdown = at;
        EXPECT_TRUE(WalkAndJump(spec)) << at;
        EXPECT_EQ(Walk("j\\*", nullptr, nullptr, 1), want) << "after a jump at " << at;
    }
}

} // namespace
