// dosfind: file search (DosFindFirst/Next/Close), the drive map and the path
// rules of the host layer.
//
// A search is a slot in a handle table: the host directory, the mask, the
// search attributes and the level. Entries come straight from readdir, in its
// order; the type comes from d_type, so a regular file or a directory costs no
// stat. Only symbolic links and entries of unknown type are stat'ed (to follow
// the link), and FIL_QUERYEASIZE, which must look at every entry anyway, also
// stats for the read-only bit.
//
// Threads: the walk searches on the main thread while the listing mode
// queries on the search thread. The table is guarded by one mutex, held only
// while a slot is taken out or put back; a search in use is checked out of the
// table, so its directory stream is touched by one thread only. C style on
// purpose: DosFindFirst and DosFindNext begin with a break check that may
// longjmp, so no lock and no object with a destructor may be live there.
#include "os2.h"

#include <atomic>
#include <stdio.h>
#include <new>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

// A rule of this file's that the checked builds (sanitizers, or
// -DTARVEX_CHECKED) stop on when it is broken, rather than go on with a wrong
// descriptor.
#if defined(TARVEX_CHECKED) || !defined(NDEBUG)
#define HOST_CHECK(cond)                                                               \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: host rule broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                   \
        }                                                                              \
    } while (0)
#else
#define HOST_CHECK(cond) ((void)0)
#endif

namespace {

struct Search {
    DIR* dir;          // opened on the first readdir; null before
    ULONG attributes;  // the caller's search attributes
    ULONG level;       // FIL_STANDARD or FIL_QUERYEASIZE
    bool exactDone;    // a mask naming one entry was answered by a lookup
    char* hostDir;     // "" (current directory) or a path ending in "/"
    size_t hostDirLen; //
    char* mask;        // the last component of the search path
};

// Slot 0 is HDIR_SYSTEM; handle h is slot h - 1.
const size_t kSlots = 1024;
Search* const kBusy = reinterpret_cast<Search*>(1); // checked out by a caller
Search* table[kSlots];
bool slotUsed[kSlots]; // reserved: holds a search or is being opened
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;

inline unsigned char Fold(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// A mask that names at most one entry: no wildcard, and no ASCII letter that
// could match another spelling.
bool NamesOneEntry(const char* s) {
    for (; *s; ++s)
        if (*s == '*' || *s == '?' || (Fold(static_cast<unsigned char>(*s)) >= 'A' &&
                                       Fold(static_cast<unsigned char>(*s)) <= 'Z'))
            return false;
    return true;
}

void FreeSearch(Search* s) {
    if (!s) return;
    if (s->dir) closedir(s->dir);
    free(s);
}

// Takes the search of handle h out of the table; null if h names none.
Search* CheckOut(HDIR h) {
    if (h == 0 || h > kSlots) return nullptr;
    pthread_mutex_lock(&tableLock);
    Search* s = table[h - 1];
    if (s == kBusy)
        s = nullptr;
    else if (s)
        table[h - 1] = kBusy;
    pthread_mutex_unlock(&tableLock);
    return s;
}

void PutBack(HDIR h, Search* s) {
    pthread_mutex_lock(&tableLock);
    table[h - 1] = s;
    if (!s) slotUsed[h - 1] = false;
    pthread_mutex_unlock(&tableLock);
}

// Reserves a free slot for a new search; 0 when the table is full.
HDIR Reserve(void) {
    HDIR h = 0;
    pthread_mutex_lock(&tableLock);
    for (size_t i = 1; i < kSlots; ++i) {
        if (!slotUsed[i]) {
            slotUsed[i] = true;
            table[i] = kBusy;
            h = static_cast<HDIR>(i + 1);
            break;
        }
    }
    pthread_mutex_unlock(&tableLock);
    return h;
}

// Takes slot h for a new search and ends the search it held. HDIR_SYSTEM
// may be free; any other handle must hold a search.
bool Retake(HDIR h) {
    if (h == 0 || h > kSlots) return false;
    pthread_mutex_lock(&tableLock);
    Search* old = table[h - 1];
    bool ok = old != kBusy && (old || h == HDIR_SYSTEM);
    if (ok) table[h - 1] = kBusy, slotUsed[h - 1] = true;
    pthread_mutex_unlock(&tableLock);
    if (ok) FreeSearch(old);
    return ok;
}

// Joins the search's directory and a name into a host path; false if too long.
bool JoinPath(const Search* s, const char* name, char* out, size_t cb) {
    size_t n = strlen(name);
    if (s->hostDirLen + n + 1 > cb) return false;
    memcpy(out, s->hostDir, s->hostDirLen);
    memcpy(out + s->hostDirLen, name, n + 1);
    return true;
}

// The size of the "user." extended attributes in the OS/2 list form, from
// the list and get calls of a path or of a descriptor.
template <typename List, typename Get>
ULONG EaListSizeOf(List list, Get get) {
    ULONG total = 4;
    ssize_t cb = list(nullptr, 0);
    if (cb <= 0) return total;
    char* names = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
        char* grown = static_cast<char*>(realloc(names, static_cast<size_t>(cb)));
        if (!grown) break;
        names = grown;
        ssize_t got = list(names, static_cast<size_t>(cb));
        if (got >= 0) {
            for (ssize_t i = 0; i < got;) {
                const char* name = names + i;
                size_t len = strnlen(name, static_cast<size_t>(got - i));
                i += static_cast<ssize_t>(len) + 1;
                if (len <= 5 || memcmp(name, "user.", 5) != 0) continue;
                ssize_t value = get(name);
                if (value < 0) continue;
                ULONG entry = static_cast<ULONG>(8 + (len - 5) + 1 + static_cast<size_t>(value));
                total += (entry + 3) & ~3u;
            }
            break;
        }
        if (errno != ERANGE) break;
        cb = list(nullptr, 0); // the list grew meanwhile
        if (cb <= 0) break;
    }
    free(names);
    return total;
}

ULONG EaListSize(const char* path) {
    return EaListSizeOf([&](char* b, size_t n) { return listxattr(path, b, n); },
                        [&](const char* name) { return getxattr(path, name, nullptr, 0); });
}

inline bool IsHiddenName(const char* n) {
    return n[0] == '.' && !(n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Attributes of an entry; false for what is never returned (not a regular
// file or directory after following links, or gone). statName names the entry
// relative to dirFd; type is its d_type. st receives the followed status when
// the entry had to be stat'ed (*statted).
bool EntryAttributes(int dirFd, const char* statName, const char* name, unsigned char type,
                     ULONG* attr, struct stat* st, bool* statted) {
    ULONG a = FILE_NORMAL;
    *statted = false;
    if (type == DT_UNKNOWN) {
        if (fstatat(dirFd, statName, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st->st_mode))
            type = DT_LNK;
        else if (S_ISREG(st->st_mode))
            type = DT_REG, *statted = true;
        else if (S_ISDIR(st->st_mode))
            type = DT_DIR, *statted = true;
        else
            return false;
    }
    if (type == DT_LNK) {
        if (fstatat(dirFd, statName, st, 0) != 0) return false; // dangling
        *statted = true;
        if (S_ISDIR(st->st_mode))
            a |= FILE_DIRECTORY | FILE_SYSTEM;
        else if (!S_ISREG(st->st_mode))
            return false;
    } else if (type == DT_DIR) {
        a |= FILE_DIRECTORY;
    } else if (type != DT_REG) {
        return false;
    }
    if (IsHiddenName(name)) a |= FILE_HIDDEN;
    *attr = a;
    return true;
}

// An entry with hidden, system or directory attributes only when the search
// names every one of them.
inline bool Wanted(ULONG attr, ULONG search) {
    return (attr & (FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY) & ~search) == 0;
}

// Fills the caller's buffer. FIL_QUERYEASIZE adds the read-only bit (a stat
// where the type alone sufficed so far) and cbList.
void FillEntry(const Search* s, PVOID buf, int dirFd, const char* statName, const char* name,
               ULONG attr, struct stat* st, bool statted) {
    size_t len = strlen(name);
    if (s->level == FIL_QUERYEASIZE) {
        FILEFINDBUF4* b = static_cast<FILEFINDBUF4*>(buf);
        if (!statted) statted = fstatat(dirFd, statName, st, 0) == 0;
        if (statted && !(st->st_mode & S_IWUSR)) attr |= FILE_READONLY;
        char path[CCHMAXPATH];
        b->cbList = JoinPath(s, name, path, sizeof path) ? EaListSize(path) : 4;
        b->oNextEntryOffset = 0;
        b->attrFile = attr;
        b->cchName = static_cast<UCHAR>(len);
        memcpy(b->achName, name, len + 1);
    } else {
        FILEFINDBUF3* b = static_cast<FILEFINDBUF3*>(buf);
        b->oNextEntryOffset = 0;
        b->attrFile = attr;
        b->cchName = static_cast<UCHAR>(len);
        memcpy(b->achName, name, len + 1);
    }
}

// The error of a directory that could not be opened.
APIRET FromOpenErrno(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

APIRET OpenDir(Search* s) {
    s->dir = opendir(s->hostDirLen ? s->hostDir : ".");
    return s->dir ? NO_ERROR : FromOpenErrno(errno);
}

// A mask that names one entry (NamesOneEntry) is answered with a lookup
// instead of a scan of the directory: the result is the same.
bool FindExact(Search* s, PVOID buf) {
    char path[CCHMAXPATH];
    if (strlen(s->mask) >= CCHMAXPATHCOMP || !JoinPath(s, s->mask, path, sizeof path)) return false;
    ULONG attr;
    struct stat st;
    bool statted;
    if (!EntryAttributes(AT_FDCWD, path, s->mask, DT_UNKNOWN, &attr, &st, &statted)) return false;
    if (!Wanted(attr, s->attributes)) return false;
    FillEntry(s, buf, AT_FDCWD, path, s->mask, attr, &st, statted);
    s->exactDone = true;
    return true;
}

// The next matching entry of the search into buf.
APIRET NextEntry(Search* s, PVOID buf) {
    if (s->exactDone) return ERROR_NO_MORE_FILES; // the one entry was given
    if (!s->dir) {
        APIRET rc = OpenDir(s);
        if (rc != NO_ERROR) return rc;
    }
    int dirFd = dirfd(s->dir);
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(s->dir);
        if (!e) return ERROR_NO_MORE_FILES;
        const char* name = e->d_name;
        if (strlen(name) >= CCHMAXPATHCOMP) continue;
        if (!HostMaskMatch(s->mask, name)) continue;
        ULONG attr;
        struct stat st;
        bool statted;
        if (!EntryAttributes(dirFd, name, name, e->d_type, &attr, &st, &statted)) continue;
        if (!Wanted(attr, s->attributes)) continue;
        FillEntry(s, buf, dirFd, name, name, attr, &st, statted);
        return NO_ERROR;
    }
}

size_t EntrySize(ULONG level) {
    return level == FIL_QUERYEASIZE ? sizeof(FILEFINDBUF4) : sizeof(FILEFINDBUF3);
}

} // namespace

bool HostMaskNamesOne(const char* mask) {
    return NamesOneEntry(mask);
}

bool HostMaskMatch(const char* mask, const char* name) {
    if (!mask[0]) return false;
    if (strcmp(mask, "*.*") == 0) return true;
    // Greedy match with one backtrack point: the last "*" seen.
    const unsigned char* m = reinterpret_cast<const unsigned char*>(mask);
    const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* star = nullptr;
    const unsigned char* resume = nullptr;
    while (*n) {
        if (*m == '*') {
            star = ++m;
            resume = n;
        } else if (*m && (*m == '?' || Fold(*m) == Fold(*n))) {
            ++m, ++n;
        } else if (star) {
            m = star;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*m == '*') ++m;
    return *m == 0;
}

ULONG HostEaListSizeFd(int fd) {
    return EaListSizeOf([&](char* b, size_t n) { return flistxattr(fd, b, n); },
                        [&](const char* name) { return fgetxattr(fd, name, nullptr, 0); });
}

bool HostPath(PCSZ os2Path, char* hostPath, size_t cb) {
    if (!os2Path || !hostPath || cb == 0) return false;
    const char* p = os2Path;
    if (p[0] && p[1] == ':') {
        if (p[0] != 'C' && p[0] != 'c') return false;
        p += 2;
    }
    size_t n = strlen(p);
    if (n + 1 > cb) return false;
    for (size_t i = 0; i <= n; ++i) hostPath[i] = p[i] == '\\' ? '/' : p[i];
    return true;
}

APIRET DosFindFirst(PCSZ pszFileSpec, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf, ULONG cbBuf,
                    PULONG pcFileNames, ULONG ulInfoLevel) {
    DosCheckBreak();
    if (!pszFileSpec || !phdir || !pfindbuf) return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD && ulInfoLevel != FIL_QUERYEASIZE) return ERROR_INVALID_LEVEL;
    if (cbBuf < EntrySize(ulInfoLevel)) return ERROR_BUFFER_OVERFLOW;
    if (pcFileNames) *pcFileNames = 0;

    // Split off the mask: after the last separator, else after the drive.
    const char* mask = pszFileSpec;
    if (mask[0] && mask[1] == ':') mask += 2;
    for (const char* p = mask; *p; ++p)
        if (*p == '\\' || *p == '/') mask = p + 1;
    size_t dirLen = static_cast<size_t>(mask - pszFileSpec);
    size_t maskLen = strlen(mask);
    if (pszFileSpec[0] && pszFileSpec[1] == ':' && pszFileSpec[0] != 'C' && pszFileSpec[0] != 'c')
        return ERROR_PATH_NOT_FOUND;
    if (dirLen + maskLen + 1 > CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;

    // One block: the search, its host directory and its mask.
    Search* s = static_cast<Search*>(malloc(sizeof(Search) + dirLen + 1 + maskLen + 1));
    if (!s) return ERROR_NOT_ENOUGH_MEMORY;
    s->dir = nullptr;
    s->attributes = flAttribute;
    s->level = ulInfoLevel;
    s->exactDone = false;
    s->hostDir = reinterpret_cast<char*>(s + 1);
    s->mask = s->hostDir + dirLen + 1;
    char os2Dir[CCHMAXPATH];
    memcpy(os2Dir, pszFileSpec, dirLen);
    os2Dir[dirLen] = 0;
    HostPath(os2Dir, s->hostDir, dirLen + 1); // fits: the translation never grows
    s->hostDirLen = strlen(s->hostDir);
    memcpy(s->mask, mask, maskLen + 1);

    // The handle: a new one, or the standing one (or one the caller names),
    // whose previous search ends here.
    HDIR h = *phdir;
    if (h == HDIR_CREATE) {
        h = Reserve();
        if (!h) {
            free(s);
            return ERROR_TOO_MANY_OPEN_FILES;
        }
    } else if (!Retake(h)) {
        free(s);
        return ERROR_INVALID_HANDLE;
    }
    // Now slot h is ours (checked out or freshly reserved).
    APIRET rc = NO_ERROR;
    if (maskLen && NamesOneEntry(s->mask))
        rc = FindExact(s, pfindbuf) ? NO_ERROR : ERROR_NO_MORE_FILES;
    else
        rc = NextEntry(s, pfindbuf);
    if (rc != NO_ERROR) {
        FreeSearch(s);
        PutBack(h, nullptr);
        return rc;
    }
    PutBack(h, s);
    *phdir = h;
    if (pcFileNames) *pcFileNames = 1;
    return NO_ERROR;
}

APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    DosCheckBreak();
    if (!pfindbuf) return ERROR_INVALID_PARAMETER;
    Search* s = CheckOut(hDir);
    if (!s) return ERROR_INVALID_HANDLE;
    APIRET rc = cbfindbuf < EntrySize(s->level) ? ERROR_BUFFER_OVERFLOW : NextEntry(s, pfindbuf);
    PutBack(hDir, s);
    if (pcFilenames) *pcFilenames = rc == NO_ERROR ? 1 : 0;
    return rc;
}

APIRET DosFindClose(HDIR hDir) {
    Search* s = CheckOut(hDir);
    if (!s) return ERROR_INVALID_HANDLE;
    FreeSearch(s);
    PutBack(hDir, nullptr);
    return NO_ERROR;
}

APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    if (!pdisknum || !plogical) return ERROR_INVALID_PARAMETER;
    *pdisknum = 3;       // C:
    *plogical = 1u << 2; // C: alone
    return NO_ERROR;
}

// ---- Directories reached through their parent -------------------------------

struct HOSTDIR {
    std::atomic<int> refs;
    int fd;           // in the shared table
    uint64_t key;     // names the handle among a thread's copies
    HOSTDIR* nextClose; // released on a thread with a table of its own
};

namespace {

std::atomic<int> dirsOpen{0};
std::atomic<int> dirLimit{0};

// ---- Tables of their own: the calling thread's state ---------------------------

std::atomic<uint64_t> lastKey{0};
const unsigned PIDFD_THREAD_FLAG = O_EXCL; // PIDFD_THREAD: a pidfd of one thread
int selfPidfd = -1; // the process, in the shared table (and in every copy of it)

// A thread with a table of its own keeps copies of the descriptors of other
// tables it used last: files come grouped by directory, so a few cover most
// opens. Threads of the shared table keep copies of descriptors in moved
// threads' tables the same way (the parts of a file split by such a thread).
// The copies are numbers in one table, the one the thread had when it made
// them: a thread that moves closes them first, and a look-up checks that the
// cache is the calling thread's table's (a number of another table may name
// nothing there, or another file).
struct Copy {
    uint64_t key; // 0: free
    int fd;
};
const int COPIES = 8;
struct CopyCache {
    HOSTTABLE* table; // where the copies are (null: the shared table)
    Copy entry[COPIES];
    int next;
};
thread_local CopyCache copies;
// errno of the calling thread's last copy that failed, until HostCopyError.
thread_local int copyError;
// A copy was refused for another reason than a shortage: no more threads move.
std::atomic<bool> copiesRefused{false};

// A descriptor given up by a thread other than its table's; the node lives in
// memory that the giver no longer uses.
struct SharedFd {
    SharedFd* next;
    int fd;
};

void Push(std::atomic<SharedFd*>* list, void* memory, int fd) {
    static_assert(sizeof(SharedFd) <= 16, "the node lives in the memory given up");
    SharedFd* f = static_cast<SharedFd*>(memory);
    f->fd = fd;
    f->next = list->load(std::memory_order_relaxed);
    while (!list->compare_exchange_weak(f->next, f, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

// Takes the list; closes its descriptors (in the calling thread's table)
// unless told not to, and frees the nodes.
void Drain(std::atomic<SharedFd*>* list, bool closeThem) {
    if (!list->load(std::memory_order_relaxed)) return;
    SharedFd* f = list->exchange(nullptr, std::memory_order_acquire);
    while (f) {
        SharedFd* next = f->next;
        if (closeThem) close(f->fd);
        free(f);
        f = next;
    }
}

} // namespace

// A moved thread's table, as other threads reach it: through the thread's
// own pidfd, which stays in the shared table.
struct HOSTTABLE {
    int pidfd;                         // in the shared table; -1: not reachable
    uint64_t key;                      // of that pidfd among the copies
    std::atomic<SharedFd*> toClose;    // its descriptors that others gave up
    std::atomic<bool> left;            // the thread is done with it
};

namespace {

// The records of the moved threads, never reused within a run (streams name
// them).
const int TABLES = 512;
HOSTTABLE tables[TABLES];
std::atomic<int> tablesUsed{0};
thread_local HOSTTABLE* myTable; // null: the shared table
thread_local bool ownTable;

// Handles whose last reference went on a thread with a table of its own,
// and other descriptors of the shared table that such a thread gave up.
std::atomic<HOSTDIR*> released{nullptr};
std::atomic<SharedFd*> releasedFds{nullptr};

int CopyKnown(uint64_t key) {
    HOST_CHECK(copies.table == myTable);
    for (int i = 0; i < COPIES; ++i)
        if (copies.entry[i].key == key) return copies.entry[i].fd;
    return -1;
}

int Remember(uint64_t key, int fd) {
    HOST_CHECK(copies.table == myTable);
    Copy* c = &copies.entry[copies.next];
    copies.next = (copies.next + 1) % COPIES;
    if (c->key) close(c->fd);
    c->key = key;
    c->fd = fd;
    return fd;
}

// Closes every copy, in the table they were made in (the caller's still),
// and gives the cache to `table`.
void DropCopies(HOSTTABLE* table) {
    HOST_CHECK(copies.table == myTable);
    for (int i = 0; i < COPIES; ++i)
        if (copies.entry[i].key) {
            close(copies.entry[i].fd);
            copies.entry[i].key = 0;
        }
    copies.next = 0;
    copies.table = table;
}

// A copy from another table, or its failure kept for HostCopyError.
int Copied(int copy, uint64_t key) {
    if (copy >= 0) return Remember(key, copy);
    copyError = errno;
    if (errno != EMFILE && errno != ENFILE && errno != ENOMEM)
        copiesRefused.store(true, std::memory_order_relaxed);
    return -1;
}

void CloseDir(HOSTDIR* dir) {
    close(dir->fd);
    free(dir);
    dirsOpen.fetch_sub(1, std::memory_order_relaxed);
}

// On a thread of the shared table: the handles released elsewhere are closed.
void CloseReleased() {
    if (ownTable) return;
    if (released.load(std::memory_order_relaxed)) {
        HOSTDIR* d = released.exchange(nullptr, std::memory_order_acquire);
        while (d) {
            HOSTDIR* next = d->nextClose;
            CloseDir(d);
            d = next;
        }
    }
    Drain(&releasedFds, true);
}

// A place for one more directory handle, within the limit.
bool TakeDirSlot() {
    CloseReleased();
    int limit = dirLimit.load(std::memory_order_relaxed);
    if (dirsOpen.fetch_add(1, std::memory_order_relaxed) < limit || limit == 0) return true;
    dirsOpen.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Wraps the descriptor of a directory just opened in the slot taken for it;
// closes it and gives the slot back on failure. The open had O_DIRECTORY, so
// the descriptor is a directory: no fstat here (one system call less per
// directory); its identity is asked for only where a handle is opened again.
APIRET WrapDir(int fd, HOSTDIR** out) {
    if (fd < 0) {
        int e = errno;
        dirsOpen.fetch_sub(1, std::memory_order_relaxed);
        return FromOpenErrno(e);
    }
    HOSTDIR* d = static_cast<HOSTDIR*>(malloc(sizeof(HOSTDIR)));
    if (!d) {
        close(fd);
        dirsOpen.fetch_sub(1, std::memory_order_relaxed);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    new (&d->refs) std::atomic<int>(1);
    d->fd = fd;
    d->key = HostTableKey();
    d->nextClose = nullptr;
    *out = d;
    return NO_ERROR;
}

const int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

} // namespace

APIRET HostDirOpenPath(PCSZ os2Path, HOSTDIR** out) {
    if (!os2Path || !out) return ERROR_INVALID_PARAMETER;
    char host[CCHMAXPATH];
    if (!HostPath(os2Path, host, sizeof host)) return ERROR_PATH_NOT_FOUND;
    if (!TakeDirSlot()) return ERROR_TOO_MANY_OPEN_FILES;
    return WrapDir(open(host[0] ? host : ".", kDirFlags), out);
}

APIRET HostDirOpenEntry(HOSTDIR* parent, PCSZ name, HOSTDIR** out) {
    if (!parent || !name || !out) return ERROR_INVALID_PARAMETER;
    if (!TakeDirSlot()) return ERROR_TOO_MANY_OPEN_FILES;
    return WrapDir(openat(parent->fd, name, kDirFlags | O_NOFOLLOW), out);
}

APIRET HostDirOpenParent(HOSTDIR* child, HOSTDIRID expected, HOSTDIR** out) {
    if (!child || !out) return ERROR_INVALID_PARAMETER;
    HOSTDIR* d = nullptr;
    if (!TakeDirSlot()) return ERROR_TOO_MANY_OPEN_FILES;
    APIRET rc = WrapDir(openat(child->fd, "..", kDirFlags), &d);
    if (rc != NO_ERROR) return rc;
    HOSTDIRID id;
    if (!HostDirIdOf(d, &id) || id.dev != expected.dev || id.ino != expected.ino) {
        HostDirRelease(d);
        return ERROR_PATH_NOT_FOUND; // moved meanwhile: not the directory that was listed
    }
    *out = d;
    return NO_ERROR;
}

HOSTDIR* HostDirRetain(HOSTDIR* dir) {
    if (dir) dir->refs.fetch_add(1, std::memory_order_relaxed);
    return dir;
}

void HostDirRelease(HOSTDIR* dir) {
    if (!dir || dir->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (ownTable) {
        // Its descriptor is not in this thread's table (the same number here
        // may be anything): a thread of the shared table closes it.
        dir->nextClose = released.load(std::memory_order_relaxed);
        while (!released.compare_exchange_weak(dir->nextClose, dir, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
        return;
    }
    CloseDir(dir);
    CloseReleased();
}

void HostDirSetLimit(int limit) {
    dirLimit.store(limit > 0 ? limit : 0, std::memory_order_relaxed);
}

int HostDirLimit(void) {
    return dirLimit.load(std::memory_order_relaxed);
}

int HostDirsOpen(void) {
    return dirsOpen.load(std::memory_order_relaxed);
}

static int HostSharedFd(int fd, uint64_t key);

int HostDirFd(const HOSTDIR* dir) {
    if (!dir) {
        errno = EBADF;
        return -1;
    }
    if (!ownTable) return dir->fd;
    Drain(&myTable->toClose, true); // a file opened here and closed elsewhere
    return HostSharedFd(dir->fd, dir->key);
}

uint64_t HostTableKey(void) {
    return lastKey.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The calling thread's descriptor for `fd` of the shared table.
static int HostSharedFd(int fd, uint64_t key) {
    if (!ownTable) return fd;
    int known = CopyKnown(key);
    if (known >= 0) return known;
    // The process's pidfd names its first thread, whose table is the shared one.
    return Copied(int(syscall(SYS_pidfd_getfd, selfPidfd, fd, 0)), key);
}

HOSTTABLE* HostTableOfCaller(void) {
    return myTable;
}

bool HostTableReachable(const HOSTTABLE* owner) {
    return !owner || owner->pidfd >= 0;
}

int HostTableFd(HOSTTABLE* owner, int fd, uint64_t key) {
    if (owner == myTable) return fd;
    if (!owner) return HostSharedFd(fd, key);
    if (owner->pidfd < 0) {
        errno = EBADF;
        return -1;
    }
    int known = CopyKnown(key);
    if (known >= 0) return known;
    int via = myTable ? HostSharedFd(owner->pidfd, owner->key) : owner->pidfd;
    if (via < 0) return -1;
    return Copied(int(syscall(SYS_pidfd_getfd, via, fd, 0)), key);
}

int HostCopyError(void) {
    int e = copyError;
    copyError = 0;
    return e;
}

void HostTableClose(HOSTTABLE* owner, int fd, void* memory) {
    if (owner == myTable) {
        close(fd);
        free(memory);
    } else if (!owner) {
        Push(&releasedFds, memory, fd);
    } else {
        Push(&owner->toClose, memory, fd);
        // A thread that is done closes nothing more: its table goes with it.
        if (owner->left.load(std::memory_order_acquire)) Drain(&owner->toClose, false);
    }
}

#if defined(__SANITIZE_THREAD__)
#define TARVEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVEX_TSAN 1
#endif
#endif

bool HostOwnTablesPossible(void) {
#ifdef TARVEX_TSAN
    // ThreadSanitizer keeps one record per descriptor number for the whole
    // process: the same number in two tables looks like a race to it (and
    // trips its own checks), so its builds keep the shared table.
    return false;
#else
    if (selfPidfd >= 0) return true;
    // The first thread must be the one that stays with the shared table; a
    // copy of a descriptor proves that pidfd_getfd is there and allowed.
    if (getpid() != pid_t(syscall(SYS_gettid))) return false;
    int pidfd = int(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) return false;
    int copy = int(syscall(SYS_pidfd_getfd, pidfd, pidfd, 0));
    // close_range too: a thread that moves closes the shared table's
    // descriptors in its copy with it.
    if (copy < 0 || syscall(SYS_close_range, unsigned(copy), unsigned(copy), 0u) != 0) {
        if (copy >= 0) close(copy);
        close(pidfd);
        return false;
    }
    selfPidfd = pidfd;
    return true;
#endif
}

bool HostOwnTableEnter(void) {
    if (ownTable) return true;
    if (selfPidfd < 0 || getpid() == pid_t(syscall(SYS_gettid)) ||
        copiesRefused.load(std::memory_order_relaxed))
        return false;
    int at = tablesUsed.fetch_add(1, std::memory_order_relaxed);
    if (at >= TABLES) return false;
    HOSTTABLE* t = &tables[at];
    // Its own pidfd, made in the shared table, lets the other threads reach
    // its descriptors (kernels from 6.9); without it what it opens stays its own.
    t->pidfd = int(syscall(SYS_pidfd_open, pid_t(syscall(SYS_gettid)), PIDFD_THREAD_FLAG));
    t->key = HostTableKey();
    // The copies this thread made are numbers of the shared table: closed
    // there now, since the new table's same numbers will name other files.
    DropCopies(nullptr);
    if (unshare(CLONE_FILES) != 0) {
        if (t->pidfd >= 0) close(t->pidfd);
        t->pidfd = -1;
        return false;
    }
    // The copy of the shared table keeps the standard handles and the pidfd;
    // the rest are the shared table's, closed there by their owners.
    const unsigned pidfd = unsigned(selfPidfd);
    if (pidfd > 3) syscall(SYS_close_range, 3u, pidfd - 1, 0u);
    syscall(SYS_close_range, pidfd + 1 > 3 ? pidfd + 1 : 3u, ~0u, 0u);
    myTable = t;
    ownTable = true;
    copies.table = t;
    return true;
}

bool HostOwnTableHeld(void) {
    return ownTable;
}

void HostOwnTableLeave(void) {
    if (myTable) {
        myTable->left.store(true, std::memory_order_release);
        Drain(&myTable->toClose, true);
    }
    DropCopies(myTable);
}

void HostDirCloseReleased(void) {
    CloseReleased();
}

bool HostDirIdOf(const HOSTDIR* dir, HOSTDIRID* id) {
    struct stat st;
    if (!dir || fstat(dir->fd, &st) != 0) return false;
    *id = HOSTDIRID{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

APIRET HostDirList(HOSTDIR* dir, HOSTLISTFN fn, void* context) {
    if (!dir || !fn) return ERROR_INVALID_PARAMETER;
    // The directory is read once, from the start where a new handle stands,
    // straight through getdents: no second descriptor, no DIR stream.
    alignas(8) char buf[32768];
    for (;;) {
        long n = syscall(SYS_getdents64, dir->fd, buf, sizeof buf);
        if (n == 0) return NO_ERROR;
        if (n < 0) {
            if (errno == EINTR) continue;
            return FromOpenErrno(errno);
        }
        for (long at = 0; at < n;) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry* e = reinterpret_cast<const Entry*>(buf + at);
            at += e->reclen;
            const char* name = e->name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            size_t len = strlen(name);
            if (len >= CCHMAXPATHCOMP) continue;
            ULONG attr;
            struct stat st;
            bool statted;
            if (!EntryAttributes(dir->fd, name, name, e->type, &attr, &st, &statted)) continue;
            if (fn(context, name, len, attr)) return NO_ERROR;
        }
    }
}

APIRET HostDirLookup(HOSTDIR* dir, PCSZ name, PULONG attr) {
    if (!dir || !name || !attr) return ERROR_INVALID_PARAMETER;
    size_t len = strlen(name);
    if (len == 0 || len >= CCHMAXPATHCOMP || strchr(name, '/') ||
        (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
        return ERROR_FILE_NOT_FOUND;
    struct stat st;
    bool statted;
    if (!EntryAttributes(dir->fd, name, name, DT_UNKNOWN, attr, &st, &statted))
        return ERROR_FILE_NOT_FOUND;
    return NO_ERROR;
}
