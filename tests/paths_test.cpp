// What the walk reads is what it listed: names that hold "\", ":", "*" or
// "?" are read, listed and queried as the entries themselves and never lead
// out of the tree; a directory swapped for a link between its listing and its
// entry is not followed; case variants of a wildcard-free mask come in the
// listing order; a very deep tree is walked under a small stack; and the
// arguments that name directories ("/dir", "dir", "dir/", "C:") mean their
// files. Whole runs of the binary (exact standard output, the milliseconds of
// the totals line masked, and the exit code), except the swap, which calls
// vFindFile in this process.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"
#include "tools32.h"

namespace {

std::string Head(const std::string& path) {
    return "-------- " + path + "\n";
}

// A failing run may have listed a whole foreign tree: its output is shown
// only up to a screenful.
std::string Short(const std::string& s) {
    const size_t most = 2000;
    return s.size() <= most ? s : s.substr(0, most) + "... (" + std::to_string(s.size()) + " bytes)";
}

#define EXPECT_OUTPUT(got, want)                                                                   \
    do {                                                                                           \
        std::string got_ = (got), want_ = (want);                                                  \
        EXPECT_TRUE(got_ == want_) << "output:\n" << Short(got_) << "\nexpected:\n" << Short(want_); \
    } while (0)

std::string Repeat(const std::string& s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

// Nine steps up from the tree lead to "/" from any temp directory.
const std::string up9 = Repeat("..\\", 9);

void SetMtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// 02.01.2020 03:04:06 UTC, as the listing prints it.
const time_t kStamp = 1577934246;
const std::string kStampText = "\t02.01.2020\t03:04:06\t";

struct EscapeCase {
    const char* what;
    std::function<void(const TempTree&)> build;
    std::vector<std::string> args;
    std::function<std::string(const TempTree&)> out; // exact, milliseconds as "*"
};

// Every case reads or lists the entry itself, and nothing outside the tree.
TEST(PathsEscape, ListedNamesAreTheEntriesThemselves) {
    const std::string hostname = up9 + "etc\\hostname";
    const std::string passwd = up9 + "etc\\passwd";
    const std::string etcDir = "x\\" + up9 + "etc";
    // Longer than any /etc/hostname, so that its byte count tells them apart.
    const std::string ownName = "mine: the file with the odd name, not the host's own name\n";
    ASSERT_NE(SizeOf("/etc/hostname"), off_t(ownName.size()));
    auto buildHostname = [&](const TempTree& t) { t.File(hostname, ownName); };
    // A real "x" beside it: without one, "x\..\" would not even resolve.
    auto buildEtcDir = [&](const TempTree& t) {
        t.Dir("x");
        t.Dir(etcDir);
        t.File(etcDir + "/inner", "inner\n");
        SetMtime(t.Path(etcDir + "/inner"), kStamp);
    };
    // The listing order of the top directory decides the order of the report.
    auto colonFiles = [](const TempTree& t) {
        for (const char* n : {"c:other", "other", "a:b", "b"})
            t.File(n, std::string("mine: ") + n + "\n");
    };
    const std::vector<EscapeCase> cases = {
        {"a name of steps up to /etc/hostname counts its own bytes",
         buildHostname,
         {"-a", ""},
         [&](const TempTree&) { return "\n" + Head(hostname) + Totals(1, ownName.size()); }},
        {"a name of steps up to /etc/hostname reports its own line",
         buildHostname,
         {"-a", "mine"},
         [&](const TempTree&) {
             return "\n" + Head(hostname) + ownName + Totals(1, ownName.size());
         }},
        {"a name of steps up to /etc/passwd, one level down, gives nothing of /etc/passwd",
         [&](const TempTree& t) {
             t.Dir("d");
             t.File("d/" + passwd, "root: mine\n");
         },
         {"-r", "root:"},
         [&](const TempTree&) { return "\n" + Head("d\\" + passwd) + "root: mine\n" + Totals(1, 11); }},
        {"a directory named as steps up to /etc lists only its own file",
         buildEtcDir,
         {"-r", "--"},
         [&](const TempTree&) {
             return "\n" + etcDir + "\\inner" + kStampText + "6\n" + Totals(1, 6);
         }},
        {"a directory named as steps up to /etc counts only its own file",
         buildEtcDir,
         {"-r", "--", "-t"},
         [&](const TempTree&) { return "\n" + Totals(1, 6); }},
        {"c:other and a:b are read as themselves, beside other and b",
         colonFiles,
         {"-a", "mine"},
         [](const TempTree& t) {
             std::string out = "\n";
             unsigned long long bytes = 0;
             for (const std::string& n : Listing(t.root)) {
                 if (n == "." || n == "..") continue;
                 out += Head(n) + "mine: " + n + "\n";
                 bytes += 7 + n.size();
             }
             return out + Totals(4, bytes);
         }},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        c.build(t);
        RunResult r = RunTarvex(c.args, t.root);
        ASSERT_FALSE(r.timedOut);
        EXPECT_OUTPUT(MaskMs(r.out), c.out(t));
        EXPECT_EQ(ExitCode(r.status), 0) << "status " << r.status;
        EXPECT_EQ(r.err, "");
    }
}

// The size of one "user." attribute of valueSize bytes in the OS/2 list form.
unsigned long EaList(size_t nameLength, size_t valueSize) {
    return 4 + ((8 + nameLength + 1 + valueSize + 3) & ~size_t(3));
}

// In the listing mode each file shows its own extended-attribute size, also
// when its name would match other names as a mask.
TEST(PathsEscape, WildcardNamesShowTheirOwnEaSize) {
    TempTree t;
    struct Named {
        std::string name;
        size_t value; // bytes of its one attribute "user.a"; 0 for none
    };
    // "*" matches every entry, "." and the larger "fx" included; "f?" matches "fx".
    const std::vector<Named> files = {{"f?", 10}, {"fx", 1000}, {"*", 20}, {"?x", 30}, {"f*", 0}};
    for (const Named& f : files) {
        t.File(f.name, f.name + "\n");
        SetMtime(t.Path(f.name), kStamp);
        if (!f.value) continue;
        std::string value(f.value, 'v');
        if (setxattr(t.Path(f.name).c_str(), "user.a", value.data(), value.size(), 0) != 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP)
                GTEST_SKIP() << "no user extended attributes on the file system of " << t.root;
            FAIL() << "setxattr " << f.name << ": " << strerror(errno);
        }
    }
    std::string expected = "\n";
    unsigned long long bytes = 0;
    for (const std::string& n : Listing(t.root)) {
        for (const Named& f : files) {
            if (f.name != n) continue;
            expected += n + kStampText + std::to_string(n.size() + 1);
            if (f.value) expected += " (" + std::to_string(EaList(1, f.value)) + " bytes EA)";
            expected += "\n";
            bytes += n.size() + 1;
        }
    }
    expected += Totals(files.size(), bytes);
    RunResult r = RunTarvex({"--"}, t.root);
    ASSERT_FALSE(r.timedOut);
    EXPECT_OUTPUT(MaskMs(r.out), expected);
    EXPECT_EQ(ExitCode(r.status), 0);
}

// A mask without wildcards matches its case variants, and they come in the
// order in which the directory lists them, whatever the mask's own spelling.
TEST(PathsOrder, CaseVariantsComeInListingOrder) {
    TempTree t;
    const std::vector<std::string> names = {"README", "ReadMe", "readme"};
    t.Dir("sub");
    for (const std::string& n : names) {
        int fd = open(t.Path(n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST)
            GTEST_SKIP() << "the file system of " << t.root << " ignores case";
        ASSERT_GE(fd, 0) << n;
        close(fd);
        t.File(n, "x " + n + "\n");
        t.File("sub/" + n, "x " + n + "\n");
    }
    auto inOrder = [&](const std::string& dir) {
        std::vector<std::string> order;
        for (const std::string& n : Listing(t.Path(dir)))
            if (std::find(names.begin(), names.end(), n) != names.end()) order.push_back(n);
        return order;
    };
    const std::vector<std::string> top = inOrder(""), below = inOrder("sub");
    ASSERT_EQ(top.size(), 3u);
    ASSERT_EQ(below.size(), 3u);
    for (const std::string& spelling : names) {
        SCOPED_TRACE(spelling);
        std::string namesOnly = "\n", recursive = "\n";
        for (const std::string& n : top) namesOnly += Head(n), recursive += Head(n);
        for (const std::string& n : below) recursive += Head("sub\\" + n);
        namesOnly += Totals(3, 3 * 9);
        recursive += Totals(6, 6 * 9);
        const std::string firstOnly = "\n" + Head(top[0]) + "x " + top[0] + "\n" + Totals(1, 9);
        const struct {
            std::vector<std::string> args;
            std::string out;
        } runs[] = {
            {{"-0", "x", spelling}, namesOnly},
            {{"-1", "x", spelling}, firstOnly},
            {{"-r", "-0", "x", spelling}, recursive},
        };
        for (const auto& run : runs) {
            RunResult r = RunTarvex(run.args, t.root);
            ASSERT_FALSE(r.timedOut);
            EXPECT_OUTPUT(MaskMs(r.out), run.out);
            EXPECT_EQ(ExitCode(r.status), 0);
        }
    }
}

// ---- A directory swapped for a link during the walk --------------------------------

struct SwapState {
    std::string top;              // host path of the walked directory
    std::vector<std::string> dirs; // its subdirectories
    std::string outside;          // what the links lead to
    bool swapInTop = false;       // swap at the first file of the top directory
    bool swapped = false;
    std::vector<std::string> seen; // joined paths, in callback order
};
SwapState swapState;

// Replaces every subdirectory not yet walked (all but the one whose file is
// being reported) by a link to the outside directory.
LONG SwapOnFirstFile(const char* dir, const char* name, HOSTDIR*) {
    std::string path = std::string(dir) + name;
    swapState.seen.push_back(path);
    bool inTop = std::string(dir) == "top\\";
    if (!swapState.swapped && inTop == swapState.swapInTop) {
        swapState.swapped = true;
        for (const std::string& d : swapState.dirs) {
            if (path.rfind("top\\" + d + "\\", 0) == 0) continue;
            std::string host = swapState.top + "/" + d;
            if (rename(host.c_str(), (host + ".old").c_str()) != 0 ||
                symlink(swapState.outside.c_str(), host.c_str()) != 0)
                ADD_FAILURE() << "cannot swap " << host << ": " << strerror(errno);
        }
    }
    return 0;
}

class PathsSwap : public ::testing::Test {
  protected:
    TempTree t, outside;
    char savedCwd[CCHMAXPATH];
    void SetUp() override {
        ASSERT_NE(getcwd(savedCwd, sizeof savedCwd), nullptr);
        ASSERT_EQ(chdir(t.root.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(savedCwd), 0); }
};

// Whether the walk enters a swapped directory by a link or not at all, and
// whatever it saw of the original before the swap, nothing of the directory
// that the links lead to may be reported.
TEST_F(PathsSwap, DirectoryReplacedByALinkIsNotFollowed) {
    outside.File("OUTSIDE-1", "secret\n");
    outside.Dir("OUTSIDE-dir");
    outside.File("OUTSIDE-dir/OUTSIDE-2", "secret\n");
    for (bool inTop : {false, true}) {
        SCOPED_TRACE(inTop ? "swapped at the first file of the top directory"
                           : "swapped at the first file of a subdirectory");
        TempTree::OpenUp(t.Path("top"));
        std::error_code ec;
        std::filesystem::remove_all(t.Path("top"), ec);
        t.Dir("top");
        if (inTop) t.File("top/top-file", "x\n");
        swapState = SwapState();
        swapState.top = t.Path("top");
        swapState.outside = outside.root;
        swapState.swapInTop = inTop;
        for (int i = 0; i < 8; ++i) {
            std::string d = "s" + std::to_string(i);
            t.Dir("top/" + d);
            t.File("top/" + d + "/in-" + d, "x\n");
            swapState.dirs.push_back(d);
        }
        char spec[] = "top\\*";
        vFindFile(spec, nullptr, nullptr, 1, SwapOnFirstFile);
        EXPECT_TRUE(swapState.swapped);
        ASSERT_FALSE(swapState.seen.empty());
        std::vector<std::string> strays;
        for (const std::string& p : swapState.seen)
            if (p.find("OUTSIDE") != std::string::npos || p.rfind("top\\", 0) != 0)
                strays.push_back(p);
        EXPECT_TRUE(strays.empty()) << strays.size() << " reported from outside the tree, first "
                                    << (strays.empty() ? "" : strays.front());
    }
}

// ---- A deep tree under a small stack ----------------------------------------------

const size_t kDeepLevels = 2100;

// kDeepLevels nested directories "d", each with a file "f" holding "x\n";
// built one descriptor at a time, since the paths outgrow the host's limit.
void BuildDeep(const std::string& root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (size_t level = 0;; ++level) {
        int f = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(f, 0) << level;
        ASSERT_EQ(write(f, "x\n", 2), 2);
        close(f);
        if (level == kDeepLevels) break;
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        ASSERT_GE(next, 0) << level;
        close(fd);
        fd = next;
    }
    close(fd);
}

// Removes everything below root, at any depth, with one open descriptor at
// a time: down to a directory without subdirectories, empty it, step up
// through ".." and remove it there.
void RemoveBelow(const std::string& root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> names; // the path below root, one name per level
    for (;;) {
        DIR* d = fdopendir(dup(fd));
        ASSERT_NE(d, nullptr);
        std::string sub;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st;
            if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                sub = n;
                break;
            }
            unlinkat(fd, n.c_str(), 0);
        }
        closedir(d);
        if (!sub.empty()) {
            int next = openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            ASSERT_GE(next, 0);
            close(fd);
            fd = next;
            names.push_back(sub);
            continue;
        }
        if (names.empty()) break;
        int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(parent, 0);
        close(fd);
        ASSERT_EQ(unlinkat(parent, names.back().c_str(), AT_REMOVEDIR), 0) << names.size();
        names.pop_back();
        fd = parent;
    }
    close(fd);
}

// The walk keeps its pending directories off the stack: 2,100 levels under a
// 200 KiB stack end normally. Every file whose path fits in a host path is
// found, in walk order; the walk may go on below that, and whatever it
// reports there must be the next levels' files.
TEST(PathsDeep, DeepTreeUnderASmallStack) {
    TempTree t;
    BuildDeep(t.root);
    if (HasFatalFailure()) return;
    std::vector<std::string> all;
    std::string dir;
    size_t fitting = 0;
    for (size_t level = 0; level <= kDeepLevels; ++level) {
        all.push_back(dir + "f");
        if (dir.size() + 2 <= CCHMAXPATH) fitting = level + 1; // the listing path "...\*"
        dir += "d\\";
    }
    ASSERT_LT(fitting, all.size()); // the tree does reach beyond the limit

    Child c;
    c.stackLimit = 200 * 1024;
    ASSERT_TRUE(c.Start({"-r", "-0", "x"}, t.root));
    c.Finish(300);
    ASSERT_FALSE(c.timedOut);
    ASSERT_TRUE(WIFEXITED(c.status)) << "status " << c.status << " (signal "
                                     << (WIFSIGNALED(c.status) ? WTERMSIG(c.status) : 0) << ")";
    EXPECT_EQ(ExitCode(c.status), 0);
    EXPECT_TRUE(c.err.empty()) << Short(c.err);
    std::string out = MaskMs(c.out);
    size_t reported = 0;
    std::string expected = "\n";
    for (size_t at = 0; at < all.size(); ++at) {
        std::string head = Head(all[at]);
        if (at >= fitting && out.compare(expected.size(), head.size(), head) != 0) break;
        expected += head;
        reported = at + 1;
    }
    expected += Totals(reported, 2 * reported);
    EXPECT_OUTPUT(out, expected);
    printf("%zu of %zu levels reported, %zu fit in a host path\n", reported, all.size(), fitting);
    RemoveBelow(t.root);
}

// With few descriptors only the innermost levels keep their directories
// open; an outer one is opened again on the way back. Two chains deeper than
// that budget under one root: the second is still walked, every file found,
// as in a run with descriptors to spare.
TEST(PathsDeep, FewDescriptorsWalkEveryBranch) {
    TempTree t;
    for (const char* top : {"a", "b"}) {
        std::string dir = top;
        for (int level = 0; level < 40; ++level) {
            t.Dir(dir);
            t.File(dir + "/f", "x\n");
            dir += "/d";
        }
    }
    RunResult plain = RunTarvex({"-j1", "-r", "-0", "x"}, t.root);
    Child c;
    c.beforeExec = [] {
        struct rlimit lim = {64, 64}; // a budget of 16 open levels
        setrlimit(RLIMIT_NOFILE, &lim);
    };
    ASSERT_TRUE(c.Start({"-j1", "-r", "-0", "x"}, t.root));
    c.Finish(60);
    ASSERT_FALSE(c.timedOut);
    EXPECT_EQ(ExitCode(c.status), 0);
    EXPECT_EQ(MaskMs(c.out), MaskMs(plain.out));
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 2 + 80);
}

// ---- Arguments that name files and directories ------------------------------------

struct ArgCase {
    const char* what;
    std::vector<std::string> args;
    std::string cwd; // below the tree
    std::string out; // exact, milliseconds as "*"
    int code;
    std::string err = ""; // a mask that names no file is reported there
};

// The tree of the argument cases:
//   work/decoy           "zzzz TODO decoy E\0\xff\n" (the current directory's own file)
//   work/src/a.txt       "TODO a\n"
//   work/src/sub/b.txt   "TODO b\n"
//   abs/dir/f            "zzzz in f\n"
//   abs/dir/sub/g        "zzzz in g\n"
const std::string decoy = std::string("zzzz TODO decoy E\0\xff\n", 20);

void ArgTree(const TempTree& t) {
    t.Dir("work");
    t.File("work/decoy", decoy);
    t.Dir("work/src");
    t.File("work/src/a.txt", "TODO a\n");
    t.Dir("work/src/sub");
    t.File("work/src/sub/b.txt", "TODO b\n");
    t.Dir("abs");
    t.Dir("abs/dir");
    t.Dir("abs/dir/sub");
    t.File("abs/dir/f", "zzzz in f\n");
    t.File("abs/dir/sub/g", "zzzz in g\n");
}

void CheckArgs(const TempTree& t, const ArgCase& c) {
    SCOPED_TRACE(c.what);
    RunResult r = RunTarvex(c.args, t.Path(c.cwd));
    ASSERT_FALSE(r.timedOut);
    EXPECT_OUTPUT(MaskMs(r.out), c.out);
    EXPECT_EQ(ExitCode(r.status), c.code) << "status " << r.status;
    EXPECT_EQ(r.err, c.err);
}

bool Exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

TEST(PathsArguments, DirectoriesAndOptions) {
    TempTree t;
    ArgTree(t);
    if (HasFatalFailure()) return;
    const std::string D = t.Path("abs/dir");
    const std::string decoyHit = Head("decoy") + "zzzz TODO decoy E\n";
    std::vector<ArgCase> cases = {
        {"an absolute directory is its files",
         {"zzzz", D},
         "work",
         "\n" + Head(D + "\\f") + "zzzz in f\n" + Totals(1, 10),
         0},
        {"an absolute directory with -r is its tree",
         {"-r", "-0", "zzzz", D},
         "work",
         "\n" + Head(D + "\\f") + Head(D + "\\sub\\g") + Totals(2, 20),
         0},
        {"a relative directory is its files",
         {"TODO", "src"},
         "work",
         "\n" + Head("src\\a.txt") + "TODO a\n" + Totals(1, 7),
         0},
        {"a relative directory with -r is its tree",
         {"-r", "TODO", "src"},
         "work",
         "\n" + Head("src\\a.txt") + "TODO a\n" + Head("src\\sub\\b.txt") + "TODO b\n" +
             Totals(2, 14),
         0},
        {"a directory with a slash takes just *",
         {"-r", "TODO", "src/"},
         "work",
         "\n" + Head("src/a.txt") + "TODO a\n" + Head("src/sub\\b.txt") + "TODO b\n" +
             Totals(2, 14),
         0},
        {"a directory with a backslash takes just *",
         {"TODO", "src\\"},
         "work",
         "\n" + Head("src\\a.txt") + "TODO a\n" + Totals(1, 7),
         0},
        {"a bare C: is the current directory's files",
         {"-r", "TODO", "C:"},
         "work/src",
         "\n" + Head("C:a.txt") + "TODO a\n" + Head("C:sub\\b.txt") + "TODO b\n" + Totals(2, 14),
         0},
        {"a mask that names a file is that file",
         {"TODO", "src/a.txt"},
         "work",
         "\n" + Head("src/a.txt") + "TODO a\n" + Totals(1, 7),
         0},
        {"a mask that names nothing finds nothing",
         {"TODO", "nosuch"},
         "work",
         "\n" + Totals(0, 0),
         0,
         "tarvex: no file matches 'nosuch'\n"},
        {"an empty mask finds nothing", {"TODO", ""}, "work", "\n" + Totals(0, 0), 0,
         "tarvex: no file matches ''\n"},
        {"a bare / stays the warning",
         {"zzzz", "/"},
         "work",
         "WARNING : unknown command line argument /\n\n" + decoyHit + Totals(1, 20),
         0},
    };
    // Options that name nothing stay options: the same run as with "-".
    for (const char* option : {"/r", "/x4500ff", "/?", "/R"}) {
        if (Exists(option)) {
            printf("%s exists here: its case is left out\n", option);
            continue;
        }
        std::vector<std::string> args = {option, "zzzz"};
        RunResult same = RunTarvex({"-" + std::string(option + 1), "zzzz"}, t.Path("work"));
        cases.push_back(
            {option, args, "work", MaskMs(same.out), ExitCode(same.status), same.err});
    }
    for (const ArgCase& c : cases) CheckArgs(t, c);
}

// A directory right below "/" begins with the option prefix and holds no
// further "/": it is a path word all the same. Made only where "/" is
// writable (as root); its name begins with "a", which as an option is -a.
TEST(PathsArguments, DirectoryBelowTheRootIsAWord) {
    char templ[] = "/atarvex-paths-XXXXXX";
    if (!mkdtemp(templ)) GTEST_SKIP() << "cannot make a directory in /: " << strerror(errno);
    const std::string top = templ;
    struct Remove {
        std::string path;
        ~Remove() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove{top};
    TempTree t;
    t.Dir("work");
    t.File("work/decoy", decoy);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
    for (const char* rel : {"/f", "/sub/g"}) {
        int fd = open((top + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "zzzz here\n", 10), 10);
        close(fd);
    }
    const ArgCase cases[] = {
        {"a directory below / is its files",
         {"zzzz", top},
         "work",
         "\n" + Head(top + "\\f") + "zzzz here\n" + Totals(1, 10),
         0},
        {"a directory below / with -r is its tree",
         {"-r", "-0", "zzzz", top},
         "work",
         "\n" + Head(top + "\\f") + Head(top + "\\sub\\g") + Totals(2, 20),
         0},
    };
    for (const ArgCase& c : cases) CheckArgs(t, c);
}

} // namespace
