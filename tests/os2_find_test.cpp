// File search of the host layer: the mask rule, path translation, the
// listing's order, entry attributes and the search-attribute rule, look-ups
// of one name, failures, cbList.
#include "os2.h"
#include "temp_tree.h"

#include <fnmatch.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

namespace {

struct Found {
    std::string name;
    ULONG attr;
};

// Travels through the listing as an untyped context pointer. It owns nothing: the mask and the
// result vector must outlive the HostDirList call that uses them.
struct Gather {
    const std::string* mask;
    ULONG search;
    std::vector<Found>* out;
};

// The listing's callback. It casts the context back to Gather and applies the name filter first,
// then the attribute filter. The length check holds the listing to names whose given length is
// that of the terminated string. The result is 0 for a filtered entry as well as for a kept one.
int Take(void* context, const char* name, size_t length, ULONG attr) {
    Gather* g = static_cast<Gather*>(context);
    EXPECT_EQ(length, strlen(name));
    if (HostMaskMatch(g->mask->c_str(), name) && HostSearchWants(attr, g->search))
        g->out->push_back({name, attr});
    return 0;
}

// Every entry that the walk takes for a mask in the directory `dir` (an OS/2
// path) with the search attributes `search`, in the order given: a mask that
// names one entry is looked up, any other filters the directory's listing.
std::vector<Found> FindAll(const std::string& dir, const std::string& mask, ULONG search) {
    std::vector<Found> out;
    HOSTDIR* d = nullptr;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The null
    // check below then ends the search with an empty result.
    EXPECT_EQ(HostDirOpenPath(dir.c_str(), &d), (APIRET)NO_ERROR) << dir;
    if (!d) return out;
    // An empty mask is kept away from the look-up and goes through the listing, where it matches
    // no name.
    if (!mask.empty() && HostMaskNamesOne(mask.c_str())) {
        ULONG attr;
        // A looked-up entry is reported in the mask's own spelling. A test that asks for "PLAIN"
        // and expects "plain" can therefore pass only if that mask takes the listing branch.
        if (HostDirLookup(d, mask.c_str(), &attr) == NO_ERROR && HostSearchWants(attr, search))
            out.push_back({mask, attr});
    } else {
        Gather g = {&mask, search, &out};
        EXPECT_EQ(HostDirList(d, Take, &g), (APIRET)NO_ERROR);
    }
    HostDirRelease(d);
    return out;
}

std::vector<std::string> Names(const std::vector<Found>& found) {
    std::vector<std::string> names;
    for (const Found& f : found) names.push_back(f.name);
    return names;
}

// Two rules differ from common shell habits: "*.*" also matches a name without a dot, and a
// leading dot needs no literal dot in the mask. An empty mask does not match even an empty name.
TEST(HostMaskMatch, Table) {
    struct Row {
        const char* mask;
        const char* name;
        bool match;
    } rows[] = {
        {"*", "a", true},
        {"*", ".hidden", true},
        {"*", ".", true},
        {"*.*", "noext", true},
        {"*.*", "a.b", true},
        {"*.*", ".", true},
        {"*.c", "a.c", true},
        {"*.c", "a.C", true},
        {"*.c", "a.cc", false},
        {"*.c", ".c", true},
        {"*.c", "c", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"", "a", false},
        {"", "", false},
        {"ABC", "abc", true},
        {"abc", "ABD", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*a", "bbbba", true},
        {"**", "x", true},
        {"*x*", "abc", false},
        {"readme.txt", "README.TXT", true},
        {"\xe4*", "\xc4x", false}, // only ASCII letters fold
        {"\xe4?", "\xe4\xe4", true},
        {"..", "..", true},
        {".", "..", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(HostMaskMatch(r.mask, r.name), r.match) << r.mask << " / " << r.name;
}

TEST(HostMaskMatch, AgainstFnmatch) {
    // The fixed seed makes a failing pair repeatable, and the failure message prints it with both
    // strings.
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    const char maskChars[] = "aAb.*?";
    const char nameChars[] = "aAb.";
    for (int i = 0; i < 20000; ++i) {
        std::string mask, name;
        // Masks have 1 to 7 characters and names 0 to 8. The moduli 6 and 4 leave out the arrays'
        // terminators, and the alphabet has no brackets or backslashes, which fnmatch would treat
        // specially.
        for (int n = 1 + (int)(rng() % 7); n > 0; --n) mask += maskChars[rng() % 6];
        for (int n = (int)(rng() % 9); n > 0; --n) name += nameChars[rng() % 4];
        // fnmatch wants a real dot for "*.*", where the host rule takes any name, so that mask
        // cannot be compared. Empty names are left out too.
        if (mask == "*.*" || name.empty()) continue;
        bool want = fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
        ASSERT_EQ(HostMaskMatch(mask.c_str(), name.c_str()), want)
            << "seed " << seed << ": " << mask << " / " << name;
    }
}

// The size cb includes the terminator, and the drive prefix does not count: "abcd" and "C:abcd"
// both fit in 5 bytes, while "abcd" fails with 4.
TEST(HostPath, Table) {
    struct Row {
        const char* in;
        size_t cb;
        bool ok;
        const char* out;
    } rows[] = {
        {"C:\\x\\y", 64, true, "/x/y"}, {"c:/x/y", 64, true, "/x/y"},  {"C:x\\y", 64, true, "x/y"},
        {"C:", 64, true, ""},           {"a\\b/c", 64, true, "a/b/c"}, {"", 64, true, ""},
        {"D:\\x", 64, false, nullptr},  {"*:\\x", 64, false, nullptr}, {"abcd", 5, true, "abcd"},
        {"abcd", 4, false, nullptr},    {"C:abcd", 5, true, "abcd"},   {"x", 0, false, nullptr},
    };
    for (const Row& r : rows) {
        char out[64];
        // The fill makes stray writes visible. After a refusal with cb 4 the test looks at out[4];
        // with cb 64, the whole buffer, it looks at out[0], so a refused drive must leave the
        // first byte alone.
        memset(out, 'Z', sizeof out);
        ASSERT_EQ(HostPath(r.in, out, r.cb), r.ok) << r.in;
        if (r.ok)
            EXPECT_STREQ(out, r.out) << r.in;
        else
            EXPECT_EQ(out[r.cb < sizeof out ? r.cb : 0], 'Z') << r.in; // nothing past cb
    }
}

TEST(DosFind, ListingOrderIsReaddirOrder) {
    TempTree t;
    // 7919 shares no factor with 1000, so the 200 names are distinct, and they are created out of
    // numeric order: f0, f919, f838 and so on.
    for (int i = 0; i < 200; ++i) t.File("f" + std::to_string(i * 7919 % 1000));
    t.Dir("sub");
    std::vector<std::string> files, all;
    for (const std::string& n : Listing(t.root)) {
        if (n == "." || n == "..") continue;
        all.push_back(n);
        if (n != "sub") files.push_back(n);
    }
    // Search 7 lacks the directory bit 0x10, so "sub" must be missing here and present in the two
    // searches below.
    EXPECT_EQ(Names(FindAll("C:" + t.root, "*", 7)), files);
    EXPECT_EQ(Names(FindAll("C:" + t.root + "\\", "*", 0x10)), all);
    EXPECT_EQ(Names(FindAll(t.root, "*", 0x10)), all); // a host path without drive
}

// Every kind of entry, with its attributes from a search that names all.
class FindAttributes : public ::testing::Test {
  protected:
    TempTree t;
    void SetUp() override {
        t.File("plain");
        t.File(".hid");
        t.Dir(".hdir");
        t.Dir("dir");
        t.Link("dir", "ldir");
        t.Link("plain", "lfile");
        t.Link("nowhere", "dangle");
        t.File("ro");
        chmod(t.Path("ro").c_str(), 0444);
        ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0644), 0);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::string sp = t.Path("sock");
        // sun_path is a short fixed array. Under a long temporary path no socket file is made, and
        // the tests still hold because they expect "sock" to be absent anyway. The strict
        // comparison leaves room for the terminator copied below.
        if (sp.size() < sizeof sa.sun_path) {
            memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
            ASSERT_EQ(bind(s, (sockaddr*)&sa, sizeof sa), 0);
        }
        // Closing the descriptor leaves the bound name in the directory, so the search still meets
        // a socket file.
        close(s);
    }
    // A map drops order and would hide duplicates, so each name is checked for an earlier entry
    // before it is stored.
    std::map<std::string, ULONG> Attrs(ULONG search) {
        std::map<std::string, ULONG> m;
        for (const Found& f : FindAll("C:" + t.root, "*", search)) {
            EXPECT_EQ(m.count(f.name), 0u) << f.name << " twice";
            m[f.name] = f.attr;
        }
        return m;
    }
};

TEST_F(FindAttributes, AttributesAndSearchRule) {
    const ULONG D = FILE_DIRECTORY, H = FILE_HIDDEN, S = FILE_SYSTEM;
    // The comparison is of whole maps, so it also proves that the fifo, the socket and the
    // dangling link are not reported even by the widest search.
    std::map<std::string, ULONG> all = {
        {"plain", 0}, {".hid", H}, {".hdir", D | H}, {"dir", D},
        {"ldir", D | S}, {"lfile", 0}, {"ro", 0}, // never FILE_READONLY: no stat for it
    };
    EXPECT_EQ(Attrs(0x17), all);
    // Each search gets exactly the entries whose H, S and D bits it names.
    for (ULONG search : {0x00u, 0x07u, 0x10u, 0x12u, 0x14u, 0x16u}) {
        std::map<std::string, ULONG> want;
        // An entry is dropped if it has a bit the search does not name. With search 0x12, ".hdir"
        // (0x12) stays, while "ldir" (0x14) goes because its system bit is left over.
        for (auto& [name, attr] : all)
            if ((attr & (D | H | S) & ~search) == 0) want[name] = attr;
        EXPECT_EQ(Attrs(search), want) << "search " << search;
    }
    // Spelled out for the walk's two passes.
    std::map<std::string, ULONG> files = {{"plain", 0}, {".hid", H}, {"lfile", 0}, {"ro", 0}};
    EXPECT_EQ(Attrs(7), files);
    std::map<std::string, ULONG> dirs = {{"plain", 0}, {"dir", D}, {"lfile", 0}, {"ro", 0}};
    EXPECT_EQ(Attrs(0x10), dirs);
}

TEST_F(FindAttributes, ExactNames) {
    // A name without wildcards, in any case; never an excluded entry.
    struct Row {
        const char* mask;
        ULONG search;
        std::vector<std::string> want;
    } rows[] = {
        {"plain", 7, {"plain"}}, {"PLAIN", 7, {"plain"}},  {".hid", 7, {".hid"}},
        {".hid", 0, {}},         {"dir", 7, {}},           {"dir", 0x10, {"dir"}},
        {"ldir", 0x10, {}},      {"ldir", 0x14, {"ldir"}}, {"fifo", 0x17, {}},
        {"sock", 0x17, {}},      {"dangle", 0x17, {}},     {"nothing", 0x17, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Names(FindAll("C:" + t.root, r.mask, r.search)), r.want) << r.mask;
}

// Needs a case-sensitive file system, where the three spellings are separate files. The mask
// "a.TXT" is the spelling of none of them and must still find all three.
TEST(DosFind, CaseVariantsEachOnce) {
    TempTree t;
    t.File("a.txt");
    t.File("A.TXT");
    t.File("A.txt");
    for (const char* mask : {"a.txt", "A.TXT", "a.TXT"}) {
        std::vector<std::string> got = Names(FindAll("C:" + t.root, mask, 7));
        // Directory order is not fixed, so the names are sorted; in byte order capitals come
        // before small letters.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"A.TXT", "A.txt", "a.txt"})) << mask;
    }
}

TEST(DosFind, Failures) {
    TempTree t;
    t.File("x");
    struct Row {
        std::string path;
        APIRET rc;
    } rows[] = {
        {"D:\\", ERROR_PATH_NOT_FOUND},
        {"*:\\", ERROR_PATH_NOT_FOUND},
        {"C:" + t.root + "/missing", ERROR_PATH_NOT_FOUND},
        {"C:" + t.root + "/x", ERROR_PATH_NOT_FOUND}, // not a directory
        {"C:" + std::string(CCHMAXPATH, 'a'), ERROR_PATH_NOT_FOUND},
        {"C:/" + std::string(300, 'a'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Row& r : rows) {
        // Reset for each row, so that the null check below speaks of this open and not of an
        // earlier one.
        HOSTDIR* d = nullptr;
        EXPECT_EQ(HostDirOpenPath(r.path.c_str(), &d), r.rc) << r.path.substr(0, 80);
        EXPECT_EQ(d, nullptr); // no handle for a failed open
    }
    // An empty mask and one that matches nothing find nothing.
    EXPECT_TRUE(FindAll("C:" + t.root, "", 0x17).empty());
    EXPECT_TRUE(FindAll("C:" + t.root, "y*", 0x17).empty());
    // Names that the listing never gives are never looked up.
    HOSTDIR* d = nullptr;
    ASSERT_EQ(HostDirOpenPath(t.root.c_str(), &d), (APIRET)NO_ERROR);
    ULONG attr;
    for (const char* name : {"", ".", "..", "x/y", "missing"})
        EXPECT_EQ(HostDirLookup(d, name, &attr), (APIRET)ERROR_FILE_NOT_FOUND) << name;
    HostDirRelease(d);
}

TEST(DosFind, UnreadableDirectoryFailsQuietly) {
    TempTree t;
    t.Dir("locked");
    t.File("locked/f");
    // Done last, since an ordinary user could not create the file inside once the mode is 0.
    chmod(t.Path("locked").c_str(), 0);
    std::string path = "C:" + t.root + "/locked";
    // Root passes permission checks, so the open must be tried without privileges for mode 0 to
    // matter.
    bool ran = AsUnprivileged([&] {
        HOSTDIR* d = nullptr;
        return HostDirOpenPath(path.c_str(), &d) == ERROR_ACCESS_DENIED && d == nullptr;
    });
    if (!ran) GTEST_SKIP() << "cannot drop privileges to uid 65534";
}

TEST(DosFind, EaListSize) {
    TempTree t;
    t.File("none");
    t.File("two");
    std::string p = t.Path("two");
    if (setxattr(p.c_str(), "user.a", "xyz", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    // An attribute with an empty value still takes an entry in the list.
    ASSERT_EQ(setxattr(p.c_str(), "user.longname", "", 0, 0), 0);
    // Attributes outside "user." are not OS/2 attributes.
    bool trusted = setxattr(p.c_str(), "trusted.x", "12345", 5, 0) == 0;
    auto size = [](const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        ULONG cb = HostEaListSizeFd(fd);
        close(fd);
        return cb;
    };
    // A file without attributes still gives 4, the fixed part that the sum below also starts from.
    EXPECT_EQ(size(t.Path("none")), 4u);
    // 4 + (8+1+1+3 -> 16) + (8+8+1+0 -> 20)
    EXPECT_EQ(size(p), 40u) << (trusted ? "with a trusted attribute" : "");
    EXPECT_EQ(size(t.root), 4u);
}

// Each search opens its own HOSTDIR, so the threads share only the directory, which is filled
// before the second one starts. The join must come before the tree goes away, as the thread holds
// it by reference.
TEST(DosFind, ListingsOnTwoThreads) {
    TempTree t;
    for (int i = 0; i < 20; ++i) t.File("f" + std::to_string(i));
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(FindAll("C:" + t.root, "f7", 0x17).size(), 1u);
    });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(FindAll("C:" + t.root, "*", 7).size(), 20u);
    other.join();
}

// Drives count from A as 1, so C is 3; in the map A is bit 0, so C alone is 1 << 2, or 4.
TEST(DosQueryCurrentDisk, DriveCAlone) {
    ULONG disk = 0, map = 0;
    EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), 0u);
    EXPECT_EQ(disk, 3u);
    EXPECT_EQ(map, 4u);
}

} // namespace
