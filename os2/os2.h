// os2.h: the OS/2 services that TARVEX calls, provided on Linux.
//
// This layer is the only part of the program that talks to POSIX. The
// program's modules call these functions by their OS/2 names with OS/2-style
// arguments; each service family lives in a source file of its own:
//   dosfind.cpp   path rules, masks, the drive map, EA sizes, listings
//   hostdir.cpp   directory handles reached through their parent
//   owntable.cpp  descriptor tables of their own, copies between tables
//   dosfile.cpp   DosOpenAt, DosQueryFileInfo, DosClose
//   queuenames.cpp the queue names a run holds, with the per-user registry
//   dosthread.cpp threads, waits, the sleep
//   dosmisc.cpp   millisecond clock, beep, the one-shot Ctrl+C plumbing
//   doslimit.cpp  the descriptor limit and the descriptor table's size
//   textmode.cpp  the text mode's rule over raw bytes: joins, held bytes, counts
//   stream.cpp    text and binary file streams
//   filemap.cpp   views of a stream's file mapped into memory, and the catch
//                 of a read that finds the file cut short
//   console.cpp   the banner bytes (code page 437 or UTF-8)
// (hostfd.h holds what hostdir, owntable and dosfind share; hostcheck.h the
// rules that checked builds stop on.)
//
// Choices this layer makes where OS/2 has no Linux counterpart:
// - Paths: "\" and "/" both separate; drive C: is the root file system and
//   "C:x" or "C:" are relative to the current directory; every other drive
//   letter is absent ("path not found").
// - Handles are small numbers; every call returns an OS/2 error code and
//   never crashes or blocks for ever on bad input.
// - Listings carry only what file search would give without a stat per
//   entry: the attributes and the name. The entry type comes from getdents'
//   d_type; only links and entries of unknown type are stat'ed. So the
//   attributes hold the directory, hidden and system bits but never
//   FILE_READONLY (which would cost a stat per file and never decides
//   whether an entry is returned).
// - DosOpenAt opens existing files for reading only; a handle is a slot of
//   the layer's table, never a raw descriptor.
//   FILESTATUS3: creation from ctime, dates in local time, odd seconds round
//   down, years clamped to 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
// - File sizes are 64 bits wide.
// - A FIFO or character device that the user named is read as a stream of
//   unknown size: opened without blocking, its bytes waited for in poll, and
//   the wait ends when the caller's stop says so (StreamStopWhen).
// - Thread stacks: the requested size is a lower bound; the layer never gives
//   less than THREAD_STACK_MIN bytes, since the C library and the sanitizers
//   need far more than an OS/2 thread did.
// - Ctrl+C: DosSetBreakHandler installs a one-shot SIGINT handler that only
//   records the signal; the program's handler then runs on the main thread at
//   a safe point (DosCheckBreak, and inside every wait that the main thread
//   makes in this layer), never in signal context and never with a lock of
//   this layer held, so it may longjmp back into main.
//   Threads made by DosCreateThread block SIGINT, so the main thread takes
//   it; its waits sleep in slices of 10 ms. A new DosSetBreakHandler call
//   arms the handling again.
// - Queue registry: fixed at the first queue name taken, and replaced once by
//   a private one when refused; a name component that is empty, "." or ".."
//   is an invalid name.
// - SIGBUS: the first mapped view installs a handler that catches only a
//   fault of the calling thread's own view inside StreamViewRun; every other
//   SIGBUS gets the action that was there before (the default: the process
//   ends).
// - Threads: ids are small numbers from 2, reused after DosWaitThread;
//   DCWW_NOWAIT on a running thread gives 294 (ERROR_THREAD_NOT_TERMINATED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint8_t BYTE, UCHAR, *PUCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG;
typedef char CHAR;
typedef char* PSZ;
typedef const char* PCSZ;
typedef void* PVOID;
typedef ULONG APIRET;

typedef ULONG LHANDLE;
typedef LHANDLE HQUEUE, *PHQUEUE;
typedef LHANDLE HFILE, *PHFILE;
typedef LHANDLE HVIO;
typedef ULONG TID, *PTID;

// Error codes (OS/2 values).
enum : APIRET {
    NO_ERROR = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_READ_FAULT = 30,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_OPEN_FAILED = 110,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_INVALID_LEVEL = 124,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_INVALID_THREADID = 309,
    ERROR_QUE_NO_MEMORY = 335,
    ERROR_QUE_INVALID_HANDLE = 337,
    ERROR_QUE_DUPLICATE = 332,
    ERROR_QUE_INVALID_NAME = 352,
};

// ---- Paths and listings (dosfind.cpp) ---------------------------------------

enum : ULONG {
    FILE_NORMAL = 0x00,
    FILE_READONLY = 0x01,
    FILE_HIDDEN = 0x02,
    FILE_SYSTEM = 0x04,
    FILE_DIRECTORY = 0x10,
};

enum : ULONG { FIL_STANDARD = 1 };

const size_t CCHMAXPATHCOMP = 256; // a name part, its NUL included
const size_t CCHMAXPATH = 4096;    // a whole path, its NUL included (Linux PATH_MAX)

// Drive C: is current; the logical map has bit 2 (C:) alone set.
APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical);

// The mask rule of file search: "*" any run, "?" one byte, ASCII letters
// case-insensitive, "*.*" every name, "" nothing.
bool HostMaskMatch(const char* mask, const char* name);
// True for a mask that names at most one entry: no "*" or "?", and no ASCII
// letter that could match another spelling. A lookup of that name then
// gives what a scan of the listing would.
bool HostMaskNamesOne(const char* mask);
// OS/2 path to host path: "\" to "/", drive C: dropped; false for another
// drive or a result that does not fit in cb bytes.
bool HostPath(PCSZ os2Path, char* hostPath, size_t cb);
// cbList of an open descriptor's extended attributes (4 for none).
ULONG HostEaListSizeFd(int fd);

// ---- Directories reached through their parent (hostdir.cpp) ----------------
//
// A walk lists each directory once, through a handle that stays open while
// entries of it may still be opened: every entry that is later opened, read
// or queried is the entry that was listed, reached relative to its directory
// (openat), whatever bytes its name holds ("\\", ":", "*", "?"). A listed name
// is never parsed again as a path. Handles are reference counted and may be
// shared between threads; one thread at a time lists a given handle.

struct HOSTDIR;

// Opens the directory that an OS/2 path names (the user's own path, so it is
// translated as HostPath does; "" is the current directory).
APIRET HostDirOpenPath(PCSZ os2Path, HOSTDIR** out);
// Opens the entry `name` of `parent` as a directory, only if it still is a
// directory and not a symbolic link (O_DIRECTORY | O_NOFOLLOW): a directory
// swapped for a link after its listing is never entered.
APIRET HostDirOpenEntry(HOSTDIR* parent, PCSZ name, HOSTDIR** out);
// What tells a directory apart: its device and inode.
struct HOSTDIRID {
    uint64_t dev, ino;
};
// What the handle's directory is, asked at its open or at the first call:
// false if it could not be had. One thread at a time asks a given handle.
bool HostDirIdOf(HOSTDIR* dir, HOSTDIRID* id);
// Opens the parent of `child` ("..", which is never a link), only if it is
// still the directory that `expected` names.
APIRET HostDirOpenParent(HOSTDIR* child, HOSTDIRID expected, HOSTDIR** out);
HOSTDIR* HostDirRetain(HOSTDIR* dir);
// Closes the directory with its last reference (on a thread with a table of
// its own: later, see below).
void HostDirRelease(HOSTDIR* dir);
// The directory's descriptor in the calling thread's table; -1 with errno
// set when a thread with a table of its own cannot have its copy.
int HostDirFd(const HOSTDIR* dir);
// Directory handles open at once (any thread). With a limit set (0: none),
// an open beyond it fails with ERROR_TOO_MANY_OPEN_FILES as the host's own
// descriptor limit would, so that a process that shares its descriptors
// between directories and files keeps the files' share for them.
void HostDirSetLimit(int limit);
int HostDirLimit(void);
int HostDirsOpen(void);

// ---- Descriptor tables of their own (owntable.cpp) -----------------------------
//
// The threads of a process share one descriptor table, and every open and
// close takes its lock: with many threads that open file after file, much of
// the time goes to waiting for it. A thread that only opens, reads and closes
// files (relative to directory handles) can move to a table of its own; its
// opens and closes then take a lock nobody else wants. Directory handles stay
// in the shared table: such a thread opens, lists and looks up no directory
// itself (HostDirOpen*, HostDirList, HostDirLookup, HostDirIdOf are for the
// shared table's threads), it works through copies of the handles it uses
// (HostDirFd: the last few, taken from the shared table with pidfd_getfd),
// and a handle whose last reference it drops is closed by the next thread of
// the shared table that opens or releases one (or HostDirCloseReleased).
// A stream read raw by several threads (StreamReadRaw) is read through copies
// the same way, wherever it was opened (StreamShareable).
// Where the host cannot do it (no pidfd_getfd, a filter on system calls), no
// thread moves and everything stays as it is.

// Main thread, before the threads that may move start: true when they can.
bool HostOwnTablesPossible(void);
// The calling thread, which holds no descriptor of its own open, moves to a
// table of its own (the shared table's other descriptors are not kept in it);
// a pidfd of the thread stays in the shared table for the process's life.
// False: it stays with the shared table.
bool HostOwnTableEnter(void);
// The calling thread has a table of its own.
bool HostOwnTableHeld(void);
// The only thread that opens, reads and closes anything from now on (the
// one worker of a run; main opens nothing more while it runs) takes the
// shared table for itself: a copy that it alone uses, in which the kernel
// spares every read and look-up a reference count, and every read the lock
// of the file's position, that a table used by two threads costs. The copy
// holds main's descriptors as well, at their numbers. It stays a thread of
// the shared table for everything here (HostOwnTableHeld is false). False:
// it shares the table.
bool HostTableTakeAlone(void);
// The calling thread is done with its table: its copies are closed.
void HostOwnTableLeave(void);
// A thread of the shared table: closes the directory handles released on
// threads with tables of their own.
void HostDirCloseReleased(void);
// Descriptors opened on one thread and used on others (a split file's):
// the table that holds one, null for the shared table.
struct HOSTTABLE;
HOSTTABLE* HostTableOfCaller(void);
// The other threads can reach that table's descriptors (a moved thread's
// only from kernel 6.9 on, through a pidfd of the thread).
bool HostTableReachable(const HOSTTABLE* owner);
// The calling thread's descriptor for `fd` of owner's table (the caller
// keeps the object it names open), known by `key` (HostTableKey) among its
// copies: `fd` itself on the owner's thread. -1 and errno.
int HostTableFd(HOSTTABLE* owner, int fd, uint64_t key);
// errno of the calling thread's last copy of another table's descriptor that
// the host refused (HostDirFd, HostTableFd; a filter on pidfd_getfd, say),
// 0 if none since the last call; the call clears it. The file cannot be
// reached from this thread, and from then on no thread moves. A copy that
// fails for a shortage is not kept here: errno (EMFILE, ENFILE, ENOMEM) says
// it as for any open.
int HostCopyError(void);
// A key for HostTableFd, never given twice.
uint64_t HostTableKey(void);
// Closes `fd` of owner's table and frees `memory` (malloc'ed, at least 16
// bytes, no longer used): at once on the owner's thread; else the owner
// closes it later (the shared table's threads, as released directory
// handles; a moved thread at its next open, or its table goes with it).
void HostTableClose(HOSTTABLE* owner, int fd, void* memory);

// Lists every entry of `dir`, in the host's own order, once per handle, with the
// attributes that file search gives it (directory, hidden, system); entries
// that file search never returns (FIFO, socket, device, dangling link, a name
// of 256 bytes or more) are left out, and so are "." and "..". `fn` returns
// nonzero to end the listing early. NO_ERROR, or the error that ended it.
typedef int (*HOSTLISTFN)(void* context, const char* name, size_t length, ULONG attr);
APIRET HostDirList(HOSTDIR* dir, HOSTLISTFN fn, void* context);
// The attributes of one entry looked up by its exact name, as the listing
// would give them; ERROR_FILE_NOT_FOUND for what the listing would not give.
APIRET HostDirLookup(HOSTDIR* dir, PCSZ name, PULONG attr);
// True when the entry of that exact name is, after following links, a FIFO
// or a character device (/dev/stdin, /dev/fd/63 from <(cmd), a named pipe):
// what no listing returns, but a path that the user typed may name, to be
// opened with StreamOpenNamedAt. Asked without opening it.
bool HostDirNamesStream(HOSTDIR* dir, PCSZ name);
// The OS/2 rule of search attributes: an entry with the hidden, system or
// directory attribute is returned only when the search names every one of them.
inline bool HostSearchWants(ULONG attr, ULONG search) {
    return (attr & 0x16u & ~search) == 0;
}

// ---- File information (dosfile.cpp) ----------------------------------------

struct FDATE {
    USHORT day : 5;
    USHORT month : 4;
    USHORT year : 7; // years since 1980
};
struct FTIME {
    USHORT twosecs : 5;
    USHORT minutes : 6;
    USHORT hours : 5;
};

struct FILESTATUS3 {
    FDATE fdateCreation; // from the status-change time (Linux keeps no creation time)
    FTIME ftimeCreation;
    FDATE fdateLastAccess; // from the access time
    FTIME ftimeLastAccess;
    FDATE fdateLastWrite; // from the modification time, in local time
    FTIME ftimeLastWrite;
    uint64_t cbFile;      // size in bytes, 64 bits wide here
    uint64_t cbFileAlloc; // bytes allocated on disk
    ULONG attrFile;
};

// Opens the entry `name` of a listed directory (never parsed as a path) for
// reading, only if it is a regular file; never creates, never blocks.
// ERROR_ACCESS_DENIED leaves errno EACCES or EPERM where permission is
// wanting, 0 for an entry that is not a regular file.
APIRET DosOpenAt(HOSTDIR* dir, PCSZ name, PHFILE pHf);
// The file as the open saw it (its open looks at it to refuse all but
// regular files): a query right after the open makes no second system call.
APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf);
// Addition of this layer: cbList of the open file's extended attributes, in
// the OS/2 list form (4 for none), as file search reports it.
APIRET DosQueryEAListSize(HFILE hf, PULONG pcbList);
APIRET DosClose(HFILE hFile);
// Packs a time in local time; years before 1980 or after 2107 are clamped.
void HostPackTime(int64_t unixSeconds, FDATE* date, FTIME* time);
// The same through the C library's localtime_r alone: the reference of the
// conversion that HostPackTime makes without it where it can.
void HostPackTimeLocal(int64_t unixSeconds, FDATE* date, FTIME* time);

// ---- Queue names (queuenames.cpp) ---------------------------------------------
//
// A run tells itself apart from the runs that overlap it by the queue names
// it holds; nothing is ever queued under them.

// Name "\queues\x\y" is owned through an flock on "x/y" below the per-user
// registry ($XDG_RUNTIME_DIR/os2queues or /tmp/os2queues-UID).
// ERROR_QUE_DUPLICATE when another holder has the name; ERROR_ACCESS_DENIED
// when something other than a regular file of this user stands at the name's
// file (a link, a directory, a FIFO); ERROR_TOO_MANY_OPEN_FILES and
// ERROR_NOT_ENOUGH_MEMORY when the host is out of them; ERROR_PATH_NOT_FOUND
// when there is no usable registry at all (HostQueuePrivateFailed says why).
// A registry, or a folder in it, that is a link, not a directory, owned by
// another user, writable by group or others, or that takes no new files, is
// refused: the process then uses a private registry for good (a fresh folder
// below $TMPDIR, or below /tmp where $TMPDIR is writable by group or others
// without the sticky bit; removed at exit through its own handle) and
// HostQueueRegistryRefused says why.
APIRET HostQueueNameTake(PHQUEUE phq, PCSZ pszName);
// Gives a held name back (its flock goes with its file's descriptor).
// ERROR_QUE_INVALID_HANDLE for a handle that holds no name.
APIRET HostQueueNameGive(HQUEUE hq);
// The registry directory that this process uses (for tests and messages); it
// changes once if the shared registry is refused.
const char* HostQueueRegistry(void);
// "PATH: REASON" of the shared registry's refusal, or null while it is used.
const char* HostQueueRegistryRefused(void);
// "PATH: REASON" of the private registry's failure, or null.
const char* HostQueuePrivateFailed(void);
// Gives the shared registry up for a private one, for a reason of the
// caller's (every name it would take is held, say). ERROR_ACCESS_DENIED when
// the registry is private already, ERROR_PATH_NOT_FOUND when none can be made.
APIRET HostQueueGoPrivate(const char* reason);
// Removes a private registry with its files; runs by itself at exit. A
// process that ends with _exit calls it first. Later queue calls fail.
void HostQueueRegistryEnd(void);

// ---- Threads (dosthread.cpp) ---------------------------------------------------

typedef void (*PFNTHREAD)(ULONG);
enum : ULONG { CREATE_READY = 0 };
enum : ULONG { DCWW_WAIT = 0, DCWW_NOWAIT = 1 };
const ULONG THREAD_STACK_MIN = 256 * 1024;

// On failure errno holds the host's reason (EAGAIN, ENOMEM, ...).
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flag, ULONG cbStack);
// DCWW_WAIT waits until the thread has ended; on the main thread the wait is a
// safe point for the break handler.
APIRET DosWaitThread(PTID ptid, ULONG option);
// The calling thread sleeps at least ms milliseconds (not a safe point).
APIRET DosSleep(ULONG ms);

// ---- Clock, beep, Ctrl+C (dosmisc.cpp) -----------------------------------------

enum : ULONG { QSV_MS_COUNT = 14, QSV_NUMPROCESSORS = 26 };
// One index at a time. QSV_MS_COUNT: a monotonic millisecond count modulo
// 2^32. QSV_NUMPROCESSORS: the processors that the process may use, at least
// 1: those of its affinity mask, fewer where the CPU quota of its cgroup v2
// or of one above it (cpu.max) grants less time, in whole CPUs rounded down
// (doscpus.cpp; TARVEX_CPU_MAX=FILE reads FILE as the only cpu.max).
APIRET DosQuerySysInfo(ULONG iStart, ULONG iLast, PVOID pBuf, ULONG cbBuf);
// The figure of QSV_NUMPROCESSORS (doscpus.cpp).
ULONG HostUsableCpus(void);
// Rings the bell of the controlling terminal (/dev/tty); never stdout.
APIRET DosBeep(ULONG frequency, ULONG duration);

typedef void (*PFNBREAK)(int);
// Installs the one-shot Ctrl+C handling and names the calling thread the
// main thread. The first SIGINT only records itself (the signal's action goes
// back to the default at once, so a second SIGINT ends the process); pfn then
// runs once, on the main thread, at the next safe point. A SIGINT that is
// ignored when the call comes (inherited so by a background job) is left
// ignored: then pfn never runs.
APIRET DosSetBreakHandler(PFNBREAK pfn);
// A safe point: on the main thread, runs a recorded break once. No lock of
// this layer is held here. Cheap when nothing is pending.
void DosCheckBreak(void);
// Nonzero once a SIGINT has been recorded (any thread may ask).
int DosBreakPending(void);

// ---- Descriptor limit (doslimit.cpp) -------------------------------------------

// Main thread, first of all: each of descriptors 0-2 that is closed is held
// by /dev/null, so that nothing the program opens later takes its number (a
// queue name read as /dev/stdin, output written into a directory listed).
// 0 is held write-only, 1 and 2 read-only: reading or writing them fails as
// on the closed descriptor (a closed standard output is a failed write).
void HostHoldStandardDescriptors(void);

// Main thread, at start, while it is the only thread: raises the soft
// descriptor limit to the hard one, to at most `most` (a soft limit above it
// stays), and grows the descriptor table to hold the lower of the two at
// once. Returns that figure (0 if the limit cannot be read).
ULONG HostRaiseDescriptorLimit(ULONG most);

// ---- Text mode (textmode.cpp) -------------------------------------------------

// The text mode's rule, for every reader of text: a CR LF pair is delivered
// as LF, any other CR as itself, and a TEXT_END that is the file's last byte
// is not delivered. Readers of raw bytes apply it piece by piece with these.
const unsigned char TEXT_END = 0x1A;
const int TEXT_NONE = -1; // no byte: none held, none counted yet, or the content ends
// Joins the raw bytes from *in up to end into out (out <= *in; in place
// most often) until `most` bytes are delivered, and moves *in past the raw
// bytes taken. A CR that is the last byte before end is delivered as itself:
// a caller with more bytes to come holds it back first (TextHoldLast).
// Returns the bytes delivered. One memchr for bytes without a CR.
size_t TextJoin(unsigned char* out, const unsigned char** in, const unsigned char* end,
                size_t most = SIZE_MAX);
// Raw bytes p[0..n) that end the content: how many are content (a final
// TEXT_END is not).
size_t TextContent(const unsigned char* p, size_t n);
// A raw byte read but not yet delivered: a CR or TEXT_END that ended a read
// with more to come, which what follows decides; or a byte put back.
struct TEXTHOLD {
    int byte = TEXT_NONE;
};
// Before a read into p: the held byte goes to p[0] (returns 1), or none (0).
size_t TextPutBack(TEXTHOLD* h, unsigned char* p);
// After raw bytes p[0..n) were read (the byte put back first): how many of
// them may be joined now. With more to come a last CR or TEXT_END is held;
// once the content has ended (ended) a final TEXT_END is not content.
size_t TextHoldLast(TEXTHOLD* h, const unsigned char* p, size_t n, bool ended);
// Raw bytes counted piece by piece (a pair across two pieces counts too),
// holes as zeros.
struct TEXTCOUNT {
    uint64_t raw = 0, pairs = 0;
    int last = TEXT_NONE; // the last raw byte counted
};
void TextCountBytes(TEXTCOUNT* c, const unsigned char* p, size_t n);
void TextCountHole(TEXTCOUNT* c, uint64_t n);
// The bytes that those counted deliver when the raw byte `next` follows them
// (a pair counts where its CR lies; 0 will do for a byte that is no LF), or
// when the content ends there (next TEXT_NONE: a final TEXT_END goes).
uint64_t TextDelivered(const TEXTCOUNT* c, int next);

// ---- Streams (stream.cpp) -----------------------------------------------------

// The C library's buffered stream as the reader uses it: "r" text mode (CR LF
// delivered as LF, also across reads; a final 0x1A dropped), "rb" binary.
// Reads go straight into the caller's buffer.
struct STREAM;
// Delivers n bytes unless the end of the file or an error comes first.
size_t StreamRead(void* buf, size_t size, size_t n, STREAM* s);
// Up to n bytes (n >= 2) as StreamRead delivers them, except that a text
// stream leaves its CR LF pairs in the buffer for the caller to join; no read
// ends inside a pair (a last CR or 0x1A waits for what follows). *ended is
// set once the content has ended with these bytes (a final 0x1A dropped).
// Returns less than n only at the end, or when a byte was held back.
size_t StreamReadUnjoined(STREAM* s, void* buf, size_t n, int* ended);
// The entry `name` of a listed directory, opened only if it is a regular
// file, never blocking.
// On failure errno tells why: 0 for an entry that is not a regular file.
STREAM* StreamOpenAt(HOSTDIR* dir, PCSZ name, PCSZ mode);
// StreamOpenAt that also reads the file's first raw bytes, up to n, into buf:
// the stream's first read into buf delivers them without reading again, and
// any other use of the stream first puts them back. A file of a local file
// system that this read takes whole needs no stat: it ends where the read
// fell short.
STREAM* StreamOpenAtReading(HOSTDIR* dir, PCSZ name, PCSZ mode, void* buf, size_t n);
// StreamOpenAt for an entry that the user named (HostDirNamesStream): a FIFO
// or a character device is opened too, as a piped stream of unknown size
// (StreamSize 0), read to its end. Its reads wait for bytes or the writer's
// end, a FIFO's first writer included, and never block for good: they end
// the content when the function given to StreamStopWhen says so.
STREAM* StreamOpenNamedAt(HOSTDIR* dir, PCSZ name, PCSZ mode);
// Before the first stream is opened: what a wait for a piped stream's bytes
// asks, a few times a second (null: nothing).
void StreamStopWhen(int (*stopped)(void));
// The size of the file when it was opened (its content ends there).
uint64_t StreamSize(const STREAM* s);
// Other threads can read the stream raw (StreamReadRaw), whichever
// descriptor table it was opened in.
bool StreamShareable(const STREAM* s);
// Raw bytes at an offset, as stored (no text conversion), without moving the
// stream: any number of threads may read one stream so at once. Returns the
// count, less than n only at the end of the content or on an error; errno
// is then the error's, or 0.
size_t StreamReadRaw(STREAM* s, void* buf, size_t n, uint64_t offset);
// Counts, without delivering them, the bytes that further reads would
// deliver up to the end of the content, after the raw bytes pending[0..n)
// (text: the rest of a StreamReadUnjoined read not yet joined): binary mode
// from the size at open, text mode by reading the data (holes are skipped:
// they hold no CR) and counting it as one piece with the pending bytes and
// the byte held back. Where the read of the pending bytes ended the content,
// they are all content (that read dropped a final 0x1A). The stream is at
// its end after. The data is read into scratch (size bytes; pending may lie
// in it: it is counted first).
uint64_t StreamCountRest(STREAM* s, void* scratch, size_t size, const void* pending = nullptr,
                         size_t n = 0);
// The bytes that the raw bytes [from, to) deliver (binary: the raw bytes;
// text: less one per CR LF pair and a final 0x1A; holes skipped), the byte
// before `from` being no CR; the stream does not move, and any thread may
// ask, as for StreamReadRaw. A CR LF pair counts where its
// CR lies (the byte at `to` is read when the last one is a CR), and a final
// 0x1A only when `to` is the end.
// errno is 0 after a complete count, else the error of the read (or of the
// copy of the descriptor) that cut it short. The data is read into scratch
// (size bytes).
uint64_t StreamCountRange(STREAM* s, uint64_t from, uint64_t to, void* scratch, size_t size);
// How many bytes from raw offset `offset` on are data before the next hole
// (or the end); the stream does not move.
uint64_t StreamDataFrom(STREAM* s, uint64_t offset);
// The errno of the read that failed, 0 while none has: a read error ends the
// content like the end of the file does, and this tells the two apart.
int StreamError(STREAM* s);
int StreamClose(STREAM* s); // a null stream is ignored
// Moves a stream that has delivered raw bytes only (binary, or text up to a
// point with no CR before it; no byte held back) to raw offset `offset`: the
// next read delivers from there, up to the size at open.
void StreamSeekRaw(STREAM* s, uint64_t offset);

// ---- Mapped views of a stream's file (filemap.cpp) -------------------------------

// Raw bytes [offset, offset + length) of a stream's file, read in place. A
// file cut shorter while it is mapped reads as zeros up to the end of the
// page that holds its new end, and faults on every page after it: only a
// read inside StreamViewRun survives that.
struct STREAMVIEW {
    const unsigned char* bytes;
    size_t length;
};
// offset a multiple of the page size; the view may reach past the file's end
// (those pages fault). False where the host gives no mapping, or no catch of
// its faults: the caller reads the bytes instead.
bool StreamMapView(STREAM* s, uint64_t offset, size_t length, STREAMVIEW* view);
void StreamUnmapView(STREAMVIEW* view);
// Lets the pages of [offset, offset + length) of the view go (offset and
// length multiples of the page size): they are no longer resident in the
// process, and a later read of them maps them again. A view read from start
// to end thus holds only the part being read.
void StreamDropView(const STREAMVIEW* view, size_t offset, size_t length);
// Runs fn(arg) on the calling thread. Returns 0 when fn returned; 1 when one
// of its reads of the view faulted, fn being abandoned at that read (so at
// every read of the view fn must hold nothing that abandoning it would lose:
// no lock, no memory, no object with a destructor, no result not yet stored:
// a store made before the read survives it only when a compiler fence,
// std::atomic_signal_fence, lies between them). Any other fault keeps its
// own action.
int StreamViewRun(const STREAMVIEW* view, void (*fn)(void* arg), void* arg);
// The page faults the calling thread has taken so far: what reading a view
// costs beyond its bytes (the page cache in small pieces costs a fault for
// each few pages, which a read does without).
uint64_t StreamViewFaults(void);

// ---- Console (console.cpp) ------------------------------------------------------

// Writes bytes of code page 437 to standard output as they are, except to a
// terminal whose locale uses UTF-8, which gets the same box characters in
// UTF-8.
APIRET VioWrtTTY(const char* pch, ULONG cb, HVIO hvio);
