// tools32: the file tools that the main module calls.
//   ff32     the directory walk (vFindFile), on the main thread only
//   dosqfile file information for the listing mode (DosQueryFileAttr,
//            DosQueryEASize, DosQueryEntryInfo), on the workers
#pragma once

#include "os2.h"

// Walk callback: (directory path, file name, the directory it was listed
// in); path and name joined with nothing between them form the file's
// printed path. The file is reached as the entry `fileName` of `dir`, never
// by that path: a callback that keeps it for later takes a reference
// (HostDirRetain). Nonzero stops the listing of the current directory (its
// remaining files and its subdirectories).
typedef LONG (*FindFileCallback)(const char* dirPath, const char* fileName, HOSTDIR* dir);

// Walks one file mask ("src\*.c", "C:\x\*.txt", "*:\*.txt", ...). The file spec is
// overwritten in place with its name part. directoryOverride and driveList
// may be null; empty counts as absent.
void vFindFile(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback);

// Directories the walk keeps open at most (a quarter of the descriptor
// limit, at most 256); whoever keeps found files' directories open for later
// keeps no more than that either.
size_t vFindFileOpenBudget(void);

// Last-write date and time and size of a file: 0, or 0xFFFF with the outputs
// untouched when the file cannot be opened or queried.
USHORT DosQueryFileAttr(const char* path, FDATE* date, FTIME* time, uint64_t* size);
// Size of the file's extended-attribute list, 0 when it has none (4 bytes or
// less) or cannot be queried.
ULONG DosQueryEASize(const char* path);
// Both, for the entry `name` of a listed directory, with one open; eaSize may
// be null (not asked). 0, or 0xFFFF with nothing written.
USHORT DosQueryEntryInfo(HOSTDIR* dir, const char* name, FDATE* date, FTIME* time,
                         uint64_t* size, ULONG* eaSize);
