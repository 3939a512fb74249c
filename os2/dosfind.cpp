// dosfind: the path rules of the host layer (masks, OS/2 paths, the drive
// map), the size of extended attributes, and the listing of a directory
// handle with the attributes that file search gives each entry. Any thread:
// the workers list for the walk and ahead of it, and ask for EA sizes in the
// listing mode.
//
// The entry type comes from getdents' d_type, so a regular file or a
// directory costs no stat; only symbolic links (to follow them) and entries
// of unknown type are stat'ed.
#include "hostfd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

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

inline bool IsHiddenName(const char* n) {
    return n[0] == '.' && !(n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Attributes of the entry `name` of dirFd, whose d_type is `type`; false for
// what is never returned (not a regular file or directory after following
// links, or gone).
bool EntryAttributes(int dirFd, const char* name, unsigned char type, ULONG* attr) {
    ULONG a = FILE_NORMAL;
    struct stat st;
    if (type == DT_UNKNOWN) {
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st.st_mode))
            type = DT_LNK;
        else if (S_ISREG(st.st_mode))
            type = DT_REG;
        else if (S_ISDIR(st.st_mode))
            type = DT_DIR;
        else
            return false;
    }
    if (type == DT_LNK) {
        if (fstatat(dirFd, name, &st, 0) != 0) return false; // dangling
        if (S_ISDIR(st.st_mode))
            a |= FILE_DIRECTORY | FILE_SYSTEM;
        else if (!S_ISREG(st.st_mode))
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

} // namespace

APIRET HostErrorOf(int e, APIRET other) {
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
        return other;
    }
}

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

// The size of the "user." extended attributes in the OS/2 list form.
ULONG HostEaListSizeFd(int fd) {
    ULONG total = 4;
    ssize_t cb = flistxattr(fd, nullptr, 0);
    if (cb <= 0) return total;
    char* names = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
        char* grown = static_cast<char*>(realloc(names, static_cast<size_t>(cb)));
        if (!grown) break;
        names = grown;
        ssize_t got = flistxattr(fd, names, static_cast<size_t>(cb));
        if (got >= 0) {
            for (ssize_t i = 0; i < got;) {
                const char* name = names + i;
                size_t len = strnlen(name, static_cast<size_t>(got - i));
                i += static_cast<ssize_t>(len) + 1;
                if (len <= 5 || memcmp(name, "user.", 5) != 0) continue;
                ssize_t value = fgetxattr(fd, name, nullptr, 0);
                if (value < 0) continue;
                ULONG entry = static_cast<ULONG>(8 + (len - 5) + 1 + static_cast<size_t>(value));
                total += (entry + 3) & ~3u;
            }
            break;
        }
        if (errno != ERANGE) break;
        cb = flistxattr(fd, nullptr, 0); // the list grew meanwhile
        if (cb <= 0) break;
    }
    free(names);
    return total;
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

APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    if (!pdisknum || !plogical) return ERROR_INVALID_PARAMETER;
    *pdisknum = 3;       // C:
    *plogical = 1u << 2; // C: alone
    return NO_ERROR;
}

// The directory is read once, from the start where a new handle stands,
// straight through getdents into buf: no second descriptor, no DIR stream.
static APIRET ListEntries(HOSTDIR* dir, HOSTLISTFN fn, void* context, char* buf, size_t size) {
    for (;;) {
        long n = syscall(SYS_getdents64, dir->fd, buf, size);
        if (n == 0) return NO_ERROR;
        if (n < 0) {
            if (errno == EINTR) continue;
            return HostErrorOf(errno, ERROR_PATH_NOT_FOUND);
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
            if (!EntryAttributes(dir->fd, name, e->type, &attr)) continue;
            if (fn(context, name, len, attr)) return NO_ERROR;
        }
    }
}

// The entries' buffer is the heap's, not the stack's: many threads list,
// and each would keep the stack's pages for good. Short of memory, a small
// one on the stack lists the directory all the same.
APIRET HostDirList(HOSTDIR* dir, HOSTLISTFN fn, void* context) {
    if (!dir || !fn) return ERROR_INVALID_PARAMETER;
    const size_t size = 32768;
    if (char* buf = static_cast<char*>(malloc(size))) {
        APIRET rc = ListEntries(dir, fn, context, buf, size);
        free(buf);
        return rc;
    }
    alignas(8) char small[2048]; // entries of the longest names fit several times
    return ListEntries(dir, fn, context, small, sizeof small);
}

APIRET HostDirLookup(HOSTDIR* dir, PCSZ name, PULONG attr) {
    if (!dir || !name || !attr) return ERROR_INVALID_PARAMETER;
    size_t len = strlen(name);
    if (len == 0 || len >= CCHMAXPATHCOMP || strchr(name, '/') ||
        (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
        return ERROR_FILE_NOT_FOUND;
    if (!EntryAttributes(dir->fd, name, DT_UNKNOWN, attr))
        return ERROR_FILE_NOT_FOUND;
    return NO_ERROR;
}

bool HostDirNamesStream(HOSTDIR* dir, PCSZ name) {
    if (!dir || !name) return false;
    size_t len = strlen(name);
    if (len == 0 || len >= CCHMAXPATHCOMP || strchr(name, '/')) return false;
    struct stat st;
    return fstatat(dir->fd, name, &st, 0) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}
