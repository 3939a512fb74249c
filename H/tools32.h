// tools32: the file tools that the main module calls.
//   ff32     the directory walk (vFindFileQueue, vFindFileStep), made in
//            steps by whichever thread holds it
//   dosqfile file information for the listing mode (DosQueryEntryInfo), on
//            the workers
#pragma once

#include "os2.h"

// Walk callback: (directory path, file name, the directory it was listed
// in); path and name joined with nothing between them form the file's
// printed path. The file is reached as the entry `fileName` of `dir`, never
// by that path: a callback that keeps it for later takes a reference
// (HostDirRetain). 0 goes on; 1 stops the listing of the current directory
// (its remaining files and its subdirectories); FIND_PAUSE leaves the file
// for the next step, which gives it again; FIND_END ends the whole walk.
typedef LONG (*FindFileCallback)(const char* dirPath, const char* fileName, HOSTDIR* dir);
const LONG FIND_PAUSE = 2;
const LONG FIND_END = 3;

// Adds one file mask ("src\*.c", "C:\x\*.txt", "*:\*.txt", ...) to the walk,
// after those added before; the steps walk it. The file spec is overwritten
// in place with its name part and must live until the walk is over.
// directoryOverride and driveList may be null; empty counts as absent.
void vFindFileQueue(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
                    FindFileCallback callback);
// Advances the walk by at most `files` files given to the callback, from
// one thread at a time (the caller serialises the steps). WALK_GOES_ON:
// that many were given; WALK_PAUSED: the callback or a shortage of
// directory handles held by found files paused it, and the next step goes
// on from there; WALK_DONE: every mask was walked (or the walk ended).
enum { WALK_GOES_ON, WALK_PAUSED, WALK_DONE };
int vFindFileStep(size_t files);
// In the callback: the directory of the file given, as the host opens it
// from the current directory: the mask's own directory as the host reads a
// path (drive C: dropped, "\\" and "/" both "/"), then each subdirectory's
// name as listed, every one followed by "/". Writes at most cb bytes to out
// (none when it is null) and returns the whole length.
size_t vFindFileHostDir(char* out, size_t cb);
// Walks one file mask at once, to its end: vFindFileQueue and the steps.
void vFindFile(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback);
// Called by a step as a mask's walk ends, with the mask's number (its
// vFindFileQueue call, from 0), the files it gave to the callback and the
// faults said for it (vFindFileOnFault). Not called for masks a FIND_END left.
void vFindFileOnMaskDone(void (*done)(size_t mask, unsigned long files, int faults));

// The walk's read-ahead: while the walk hands out the files of a directory,
// the subdirectories it enters next are listed ahead by helpers, threads
// that have nothing else to do. vFindFileHelp lists one (1) or finds none
// waiting (0); with `wait` 0 it also lists none (0) while another thread
// holds the listings' lock (a thread with work of its own helps on the way
// only: asleep behind a holder that lost its CPU, it would hold up its
// own work); vFindFileHelpWanted says, without a lock, whether any waits;
// the function given to vFindFileOnHelpWanted is called on the walk's
// thread whenever new ones wait. The walk itself lists any that no helper
// has begun, so helpers are never needed for it to go on.
int vFindFileHelp(int wait);
int vFindFileHelpWanted(void);
void vFindFileOnHelpWanted(void (*wake)(void));

// Directories the walk keeps open at most (a quarter of the descriptor
// limit, at most 256, unless vFindFileSetBudget set it).
size_t vFindFileOpenBudget(void);
// Sets the directories the walk keeps open (at least 1) and how many
// listings are made ahead (0: none), before the first walk. Their sum stays
// below the limit of directory handles (HostDirSetLimit), so that while the
// handles run short the walk waits only for those that others hold.
void vFindFileSetBudget(size_t open, size_t ahead);
// Called (on the step's thread) for a directory the walk could not search, or search
// completely, for want of descriptors or memory or permission or because of
// a read error: its path is dirPath and name joined, err the errno. A
// directory that is gone or no longer a directory is left out silently.
void vFindFileOnFault(void (*fault)(const char* dirPath, const char* name, int err));
// Nonzero: the faults' directory comes in the form vFindFileHostDir gives.
void vFindFileFaultsInHostForm(int on);
// A FIFO or character device (/dev/stdin, /dev/fd/63, a named pipe) that a
// mask without wildcards names in its start directory, which the walk never
// gives otherwise, goes to this callback instead of the mask's, before that
// directory's files (null, the default: it is skipped like any).
void vFindFileOnStream(FindFileCallback named);
// Called before the walk waits for directory handles or memory that found
// files hold: whatever the callback keeps of them goes on to be searched.
// Nonzero: found files wait for a worker, and the walk pauses instead of
// waiting, so that its own thread may search them.
void vFindFileOnWait(int (*handOn)(void));
// Called (on the step's thread) for a directory that the walk cannot open
// while it holds every directory handle of its limit itself, with no found
// file waiting for a worker: nonzero when the callback said that the
// shortage lasts (nothing else of the run holds what would end it) and
// stopped the run; zero, or no callback, and the directory's fault is said
// as any other (vFindFileOnFault).
void vFindFileOnLastingShortage(int (*lasts)(const char* dirPath, const char* name, int err));

// Last-write date, time and size, and the size of the extended-attribute
// list (0 when it has none, 4 bytes or less, or cannot be queried), for the
// entry `name` of a listed directory, with one open; eaSize may be null (not
// asked). 0, or with nothing written the error of the open
// (ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY, ERROR_ACCESS_DENIED
// with errno as DosOpenAt leaves it, ...) or 0xFFFF.
USHORT DosQueryEntryInfo(HOSTDIR* dir, const char* name, FDATE* date, FTIME* time,
                         uint64_t* size, ULONG* eaSize);
