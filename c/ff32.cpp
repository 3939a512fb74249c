// ff32: the directory walk. vFindFile splits one file mask into drive,
// directory and name part, picks the drives and runs FindFileDir, which lists
// the matching files of one directory and then, with recursion, walks its
// subdirectories. Main thread only; one walk at a time.
//
// State: pathBuffer (the directory being walked), the mask, the recurse flag
// and the callback, all set afresh by each vFindFile. Ctrl+C may longjmp out
// of the walk at any find call or callback. So that such a jump leaves
// nothing unreachable or half-done, the open search handle is kept in
// openSearch and the pending subdirectories of all levels in one stack
// (each level owns the nodes above the head it found); the next vFindFile
// closes and frees what an abandoned walk left.
//
// pathBuffer is as long as the host's longest path: a directory whose path
// (with the mask) would not fit cannot be opened by the host anyway and is
// skipped quietly. A spec part too long for its split buffer is refused
// quietly rather than cut into another mask.
#include "tools32.h"

#include <stdlib.h>
#include <string.h>

namespace {

// One subdirectory still to walk; the name is stored right after the node.
struct PendingDir {
    PendingDir* next;
    char* name;
};
PendingDir* pendingHead; // every level's pending subdirectories, innermost first
HDIR openSearch;         // the walk's one open search handle, 0 for none

char pathBuffer[CCHMAXPATH];
size_t pathLength; // strlen(pathBuffer)
const char* storedMask = "*";
size_t storedMaskLength = 1;
LONG storedRecurse;
FindFileCallback storedCallback;
// One find buffer serves every level: each pass is done with it before the
// walk goes down.
FILEFINDBUF3 findBuffer;

inline bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Appends n bytes to pathBuffer; false (pathBuffer unchanged) if they do not fit.
bool PathAppend(const char* s, size_t n) {
    if (pathLength + n + 1 > sizeof pathBuffer) return false;
    memcpy(pathBuffer + pathLength, s, n);
    pathLength += n;
    pathBuffer[pathLength] = 0;
    return true;
}

void PathCut(size_t length) {
    pathLength = length;
    pathBuffer[length] = 0;
}

void FindFileDir(void) {
    size_t base = pathLength;
    ULONG count = 1;
    HDIR hdir = HDIR_CREATE;

    // File pass: hidden, system and read-only files, never a directory.
    if (PathAppend(storedMask, storedMaskLength)) {
        APIRET rc = DosFindFirst(pathBuffer, &hdir, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM,
                                 &findBuffer, sizeof findBuffer, &count, FIL_STANDARD);
        PathCut(base);
        if (rc == NO_ERROR) openSearch = hdir;
        while (rc == NO_ERROR) {
            if (storedCallback(pathBuffer, findBuffer.achName) != 0) break;
            count = 1;
            rc = DosFindNext(hdir, &findBuffer, sizeof findBuffer, &count);
        }
        DosFindClose(hdir);
        openSearch = 0;
        if (rc == NO_ERROR) return; // the callback stopped this directory
    }
    if (!storedRecurse) return;

    // Subdirectory pass: every plain subdirectory, whatever the mask; each new
    // node goes to the head, so they are walked in reverse listing order.
    PendingDir* const mark = pendingHead;
    if (PathAppend("*", 1)) {
        hdir = HDIR_CREATE;
        count = 1;
        APIRET rc = DosFindFirst(pathBuffer, &hdir, FILE_DIRECTORY, &findBuffer, sizeof findBuffer,
                                 &count, FIL_STANDARD);
        PathCut(base);
        if (rc == NO_ERROR) openSearch = hdir;
        while (rc == NO_ERROR) {
            const char* name = findBuffer.achName;
            if ((findBuffer.attrFile & FILE_DIRECTORY) && strcmp(name, ".") != 0 &&
                strcmp(name, "..") != 0) {
                size_t n = strlen(name);
                // Out of memory: this subdirectory is skipped, the rest go on.
                PendingDir* node = static_cast<PendingDir*>(malloc(sizeof(PendingDir) + n + 1));
                if (node) {
                    node->name = reinterpret_cast<char*>(node + 1);
                    memcpy(node->name, name, n + 1);
                    node->next = pendingHead;
                    pendingHead = node;
                }
            }
            count = 1;
            rc = DosFindNext(hdir, &findBuffer, sizeof findBuffer, &count);
        }
        DosFindClose(hdir);
        openSearch = 0;
    }

    // The node stays on the stack while its walk runs; the inner levels put
    // the head back to it when they are done.
    while (pendingHead != mark) {
        PendingDir* node = pendingHead;
        if (PathAppend(node->name, strlen(node->name)) && PathAppend("\\", 1)) FindFileDir();
        PathCut(base);
        pendingHead = node->next;
        free(node);
    }
}

} // namespace

void vFindFile(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback) {
    // A jump out of an earlier walk may have left a search and pending nodes.
    if (openSearch) DosFindClose(openSearch);
    openSearch = 0;
    while (pendingHead) {
        PendingDir* node = pendingHead;
        pendingHead = node->next;
        free(node);
    }
    pathLength = 0;
    pathBuffer[0] = 0;
    storedMask = "*";
    storedMaskLength = 1;
    if (!spec || !callback) return;
    if (directoryOverride && !directoryOverride[0]) directoryOverride = nullptr;
    if (driveList && !driveList[0]) driveList = nullptr;

    // Split: drive (any character before a colon), directory up to the last
    // separator, then the name part, itself split at its last dot.
    char drive[3] = {0, 0, 0};
    char directory[CCHMAXPATH];
    char name[CCHMAXPATHCOMP];
    char extension[CCHMAXPATHCOMP];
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
    if (dirLength >= sizeof directory || nameLength >= sizeof name || extLength >= sizeof extension)
        return;
    memcpy(directory, rest, dirLength);
    directory[dirLength] = 0;
    memcpy(name, namePart, nameLength);
    name[nameLength] = 0;
    memcpy(extension, namePart + nameLength, extLength);
    extension[extLength] = 0;

    if (driveList && !drive[0]) drive[0] = 'C', drive[1] = ':';

    // The starting path: drive, then the override (with a separator after it)
    // or the file spec's directory. Refused whole if it does not fit.
    if (!PathAppend(drive, strlen(drive))) return;
    if (directoryOverride) {
        size_t n = strlen(directoryOverride);
        if (!PathAppend(directoryOverride, n)) return PathCut(0);
        if (!IsSeparator(pathBuffer[pathLength - 1]) && !PathAppend("\\", 1)) return PathCut(0);
    } else if (!PathAppend(directory, dirLength)) {
        return PathCut(0);
    }

    // The file spec keeps its name part, which is the mask of every directory.
    memcpy(spec, name, nameLength);
    memcpy(spec + nameLength, extension, extLength + 1);
    storedMask = spec;
    storedMaskLength = nameLength + extLength;
    storedRecurse = recurse;
    storedCallback = callback;

    size_t startLength = pathLength;
    if (driveList) {
        for (const char* d = driveList; *d; ++d) {
            pathBuffer[0] = *d;
            PathCut(startLength);
            FindFileDir();
        }
    } else if (pathBuffer[0] == '*' && pathBuffer[1] == ':') {
        ULONG current = 0, map = 0;
        // A failing drive-map query walks no drive.
        if (DosQueryCurrentDisk(&current, &map) == NO_ERROR) {
            for (int bit = 2; bit < 26; ++bit) {
                if (!(map & (1u << bit))) continue;
                pathBuffer[0] = static_cast<char>('A' + bit);
                PathCut(startLength);
                FindFileDir();
            }
        }
    } else {
        FindFileDir();
    }

    PathCut(0);
    storedMask = "*";
    storedMaskLength = 1;
}
