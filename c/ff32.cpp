// ff32: the directory walk. vFindFile splits one file mask into drive,
// directory and name part, picks the drives and walks each start directory:
// the matching files of a directory in listing order, then, with recursion,
// its subdirectories in the reverse of their listing order, each walked
// completely before the next. Main thread only; one walk at a time.
//
// Each directory is listed once, through a handle that stays open: files and
// subdirectories come from the same listing, every file is handed to the
// callback with the directory handle it was listed in (so that it is opened
// relative to it, never by its printed path), and a subdirectory is entered
// relative to its parent only if it is still a directory and not a link.
//
// The walk keeps its levels on the heap, never on the C stack: any depth.
// Only the innermost levels keep their directories open (a budget from the
// descriptor limit); an outer level whose handle was given up is opened again
// from its child's "..", and walked on only if it is still the directory that
// was listed. The printed path grows on the heap as deep as the tree goes.
//
// Ctrl+C may longjmp out of the walk at any callback or host call: no object
// with a destructor lives on these frames, and the next vFindFile releases
// what an abandoned walk left.
#include "tools32.h"

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

namespace {

// One directory of the walk: its handle and the subdirectories still to walk.
struct Level {
    HOSTDIR* dir;      // open, or null when given up for the descriptor budget
    HOSTDIRID id;      // what dir is, to check a handle opened again
    char* names;       // the subdirectory names, each NUL-terminated, listing order
    size_t namesLength, namesCapacity;
    size_t* offsets; // where each subdirectory name starts in names
    size_t count, capacity;
    size_t pathLength; // pathBuffer's length for this directory
};

Level* levels;
size_t depth, levelCapacity;

char* pathBuffer;
size_t pathLength, pathCapacity;

const char* storedMask = "*";
LONG storedRecurse;
FindFileCallback storedCallback;
int maskNamesOne; // the mask names one entry: a lookup instead of a listing
size_t openBudget; // levels that keep their directory open

inline bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool Reserve(void** p, size_t* capacity, size_t need, size_t unit) {
    if (need <= *capacity) return true;
    size_t n = *capacity ? *capacity : 16;
    while (n < need) n *= 2;
    void* q = realloc(*p, n * unit);
    if (!q) return false;
    *p = q;
    *capacity = n;
    return true;
}

// Appends n bytes to pathBuffer; false (pathBuffer unchanged) if memory runs out.
bool PathAppend(const char* s, size_t n) {
    if (!Reserve(reinterpret_cast<void**>(&pathBuffer), &pathCapacity, pathLength + n + 1, 1))
        return false;
    memcpy(pathBuffer + pathLength, s, n);
    pathLength += n;
    pathBuffer[pathLength] = 0;
    return true;
}

void PathCut(size_t length) {
    pathLength = length;
    if (pathBuffer) pathBuffer[length] = 0;
}

void ReleaseLevel(Level* level) {
    HostDirRelease(level->dir);
    free(level->names);
    free(level->offsets);
    memset(level, 0, sizeof *level);
}

// What the listing of one directory hands over: every matching file to the
// callback at once, every subdirectory to the level's list.
struct ListContext {
    Level* level;
    int stopped; // the callback asked to stop this directory
};

int TakeEntry(void* context, const char* name, size_t length, ULONG attr) {
    ListContext* c = static_cast<ListContext*>(context);
    // Files: hidden, system and read-only ones too, never a directory.
    if (HostSearchWants(attr, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM) &&
        HostMaskMatch(storedMask, name)) {
        if (storedCallback(pathBuffer, name, c->level->dir) != 0) {
            c->stopped = 1;
            return 1;
        }
    }
    // Subdirectories: plain ones only, whatever the mask; out of memory, this
    // one is skipped.
    if (storedRecurse && (attr & FILE_DIRECTORY) && HostSearchWants(attr, FILE_DIRECTORY)) {
        Level* l = c->level;
        if (Reserve(reinterpret_cast<void**>(&l->names), &l->namesCapacity,
                    l->namesLength + length + 1, 1) &&
            Reserve(reinterpret_cast<void**>(&l->offsets), &l->capacity, l->count + 1,
                    sizeof(size_t))) {
            memcpy(l->names + l->namesLength, name, length + 1);
            l->offsets[l->count++] = l->namesLength;
            l->namesLength += length + 1;
        }
    }
    return 0;
}

// Lists the directory of the new innermost level (its dir is set) and
// offers its files; with recursion it keeps the subdirectories.
void ListLevel(Level* level) {
    level->pathLength = pathLength;
    level->id = HostDirIdOf(level->dir);
    if (maskNamesOne && !storedRecurse) {
        ULONG attr;
        if (HostDirLookup(level->dir, storedMask, &attr) == NO_ERROR &&
            HostSearchWants(attr, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM))
            storedCallback(pathBuffer, storedMask, level->dir);
        return;
    }
    ListContext context = {level, 0};
    HostDirList(level->dir, TakeEntry, &context);
    if (context.stopped) level->count = 0; // nothing below a stopped directory
}

// Walks one start directory and everything below it.
void WalkFrom(HOSTDIR* start) {
    if (!Reserve(reinterpret_cast<void**>(&levels), &levelCapacity, 1, sizeof(Level))) {
        HostDirRelease(start);
        return;
    }
    depth = 1;
    memset(&levels[0], 0, sizeof(Level));
    levels[0].dir = start;
    ListLevel(&levels[0]);
    while (depth > 0) {
        Level* top = &levels[depth - 1];
        if (top->count == 0) {
            // Done with this directory: back to its parent, whose handle may
            // have been given up. It is opened again (also with nothing left
            // to walk, since its own parent may be reached only through it)
            // and walked on only if it is still the directory that was listed.
            if (depth >= 2) {
                Level* parent = &levels[depth - 2];
                if (!parent->dir &&
                    (!top->dir || HostDirOpenParent(top->dir, parent->id, &parent->dir) != NO_ERROR))
                    parent->count = 0;
            }
            PathCut(top->pathLength);
            ReleaseLevel(top);
            --depth;
            if (depth > 0) PathCut(levels[depth - 1].pathLength);
            continue;
        }
        // The next subdirectory, from the last listed to the first.
        const char* name = top->names + top->offsets[--top->count];
        HOSTDIR* child = nullptr;
        if (!top->dir || HostDirOpenEntry(top->dir, name, &child) != NO_ERROR) continue;
        if (!PathAppend(name, strlen(name)) || !PathAppend("\\", 1) ||
            !Reserve(reinterpret_cast<void**>(&levels), &levelCapacity, depth + 1,
                     sizeof(Level))) {
            HostDirRelease(child);
            PathCut(levels[depth - 1].pathLength);
            continue;
        }
        Level* level = &levels[depth++];
        memset(level, 0, sizeof *level);
        level->dir = child;
        // Only the innermost levels keep their directories open.
        if (depth > openBudget) {
            Level* far = &levels[depth - 1 - openBudget];
            HostDirRelease(far->dir);
            far->dir = nullptr;
        }
        ListLevel(level);
    }
}

void WalkPath(void) {
    HOSTDIR* start = nullptr;
    if (HostDirOpenPath(pathBuffer ? pathBuffer : "", &start) != NO_ERROR) return;
    WalkFrom(start);
}

} // namespace

void vFindFile(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback) {
    // A jump out of an earlier walk may have left levels behind.
    while (depth > 0) ReleaseLevel(&levels[--depth]);
    PathCut(0);
    storedMask = "*";
    if (!spec || !callback) return;
    if (directoryOverride && !directoryOverride[0]) directoryOverride = nullptr;
    if (driveList && !driveList[0]) driveList = nullptr;
    if (!openBudget) openBudget = vFindFileOpenBudget();

    // Split: drive (any character before a colon), directory up to the last
    // separator, then the name part, itself split at its last dot.
    char drive[3] = {0, 0, 0};
    const char* rest = spec;
    if (spec[0] && spec[1] == ':') {
        drive[0] = spec[0], drive[1] = ':';
        rest = spec + 2;
    }
    const char* namePart = rest;
    for (const char* p = rest; *p; ++p)
        if (IsSeparator(*p)) namePart = p + 1;
    size_t dirLength = static_cast<size_t>(namePart - rest);
    const char* dot = strrchr(namePart, '.');
    size_t nameLength = dot ? static_cast<size_t>(dot - namePart) : strlen(namePart);
    size_t extLength = dot ? strlen(dot) : 0;
    // A name or extension part that no directory entry can have is refused
    // whole rather than cut into another mask.
    if (nameLength >= CCHMAXPATHCOMP || extLength >= CCHMAXPATHCOMP) return;

    if (driveList && !drive[0]) drive[0] = 'C', drive[1] = ':';

    // The starting path: drive, then the override (with a separator after it)
    // or the file spec's directory.
    if (!PathAppend(drive, strlen(drive))) return;
    if (directoryOverride) {
        size_t n = strlen(directoryOverride);
        if (!PathAppend(directoryOverride, n)) return PathCut(0);
        if (pathLength > 0 && !IsSeparator(pathBuffer[pathLength - 1]) && !PathAppend("\\", 1))
            return PathCut(0);
    } else if (!PathAppend(rest, dirLength)) {
        return PathCut(0);
    }

    // The file spec keeps its name part, which is the mask of every directory.
    memmove(spec, namePart, nameLength + extLength + 1);
    storedMask = spec;
    storedRecurse = recurse;
    storedCallback = callback;
    maskNamesOne = spec[0] && HostMaskNamesOne(spec);

    size_t startLength = pathLength;
    if (driveList) {
        for (const char* d = driveList; *d; ++d) {
            pathBuffer[0] = *d;
            PathCut(startLength);
            WalkPath();
        }
    } else if (pathLength >= 2 && pathBuffer[0] == '*' && pathBuffer[1] == ':') {
        ULONG current = 0, map = 0;
        // A failing drive-map query walks no drive.
        if (DosQueryCurrentDisk(&current, &map) == NO_ERROR) {
            for (int bit = 2; bit < 26; ++bit) {
                if (!(map & (1u << bit))) continue;
                pathBuffer[0] = static_cast<char>('A' + bit);
                PathCut(startLength);
                WalkPath();
            }
        }
    } else {
        WalkPath();
    }

    PathCut(0);
    storedMask = "*";
}

// A quarter of the descriptor limit: the rest is for the files and
// directories that the search holds, and for the process's own.
size_t vFindFileOpenBudget(void) {
    struct rlimit rl;
    size_t budget = 64;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        budget = static_cast<size_t>(rl.rlim_cur) / 4;
    if (budget > 256) budget = 256;
    if (budget < 1) budget = 1;
    return budget;
}
