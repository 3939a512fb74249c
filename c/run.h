// run.h: what the modules of a search run share. The search workers
// (workers.cpp) walk, search and print: a worker that needs work steps the
// walk (jobs.cpp), which numbers each found file in walk order; each worker
// opens, reads and scans its file itself and formats the reports
// (report.cpp) or the listing line (listing.cpp) into output blocks of that
// file; whichever worker makes the head of the window ready prints the
// files' output in walk order and keeps the totals (ordered.cpp). The
// scheduler's rules are c/README.md's. The settings and the pattern tables
// are written before any worker starts and only read after.
#pragma once

#include <atomic>
#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "os2.h"
#include "shortage.h"
#include "tarvex.h"
#include "txtfind.h"

// Delivered content is scanned and reported in chunks of this size, at the
// same borders whatever the read size.
const size_t CHUNK_SIZE = 16 * 1024;
// One read of a worker: sixteen chunks into a page-aligned buffer.
const size_t READ_SIZE = 16 * CHUNK_SIZE;
// The run's read size and the length of its buffers: READ_SIZE, or fewer
// chunks where more than OWN_BUFFERS workers share smaller buffers. Set
// before the workers start (workers.cpp).
extern size_t readSize;

// -n in the text form: every report is a numbered whole line (numbered.cpp).
inline bool NumberedText(void) {
    return Settings.lineNumbers && !Settings.namesOnly && !Settings.openMode[1];
}
// Whether a scan stops at a file's first match (-0, -1f, -1). A numbered
// line is reported whole, with every match end in it, so -n's text form
// scans on, and reports only the first line (numbered.cpp).
inline int ScanFirstOnly(void) {
    return Settings.firstMode != 0 && !NumberedText();
}
// With -n a file's header is printed only as the path line of -0 and -a.
inline bool HeadersShown(void) {
    return !Settings.fileFindOnly &&
           (!Settings.lineNumbers || Settings.namesOnly || Settings.headerRequest == 2);
}

// ---- Run-state words ---------------------------------------------------------

// Set once by the printer when it reaches the first file with a match in
// walk order under -1; read by the walk callback and the workers.
extern std::atomic<uint32_t> stopAll;
// Set by the break handler on the main thread, or where a shortage lasts
// (shortage.cpp); every thread stops its work.
extern std::atomic<int> breakSeen;
// errno of the first failed write to standard output (the printer); read
// by everyone to stop, and by main for the exit code.
extern std::atomic<int> outputError;
// Totals, written by the printer as it passes files in walk order; read by
// main after the workers have ended.
extern std::atomic<uint64_t> filesCount;
extern std::atomic<uint64_t> totalBytes;

void NoteOutputError(void);
// True once the searching should stop: first match of the run, Ctrl+C or a
// failed output.
inline bool StopSearching(void) {
    return stopAll.load(std::memory_order_relaxed) != 0 ||
           breakSeen.load(std::memory_order_relaxed) != 0 ||
           outputError.load(std::memory_order_relaxed) != 0;
}

// ---- Found files and their output ----------------------------------------------

// A piece of one file's output, in order.
struct OutBlock {
    OutBlock* next;
    size_t length, capacity;
    char data[1]; // capacity bytes
};
// A file's output goes out in blocks of at most OUTBLOCK_MOST bytes, growing
// from OUTBLOCK_FIRST so that the many files with one line of output hold
// little (outblock.cpp; any thread).
const size_t OUTBLOCK_FIRST = 256;
const size_t OUTBLOCK_MOST = 64 * 1024;
// An empty block of at least `capacity` bytes (256 B, 4 KiB or OUTBLOCK_MOST
// where it fits, else just that), or null when memory is short.
OutBlock* OutBlockTake(size_t capacity);
// Gives a block back (null is ignored): kept for the next taker of its size.
void OutBlockGive(OutBlock* b);
// Frees the blocks kept, once no thread takes or gives any more.
void OutBlocksFree(void);

struct SplitFile;
struct SearchWorker;
struct PathBlock;
struct NumberedLines;

// One file of the walk, in walk order: the entry `path + nameOffset` of dir;
// or one part of a file too large for one worker (split set). A whole file's
// record is the ordered output's, in a ring beside the window's slots.
struct FoundFile {
    uint64_t seq;
    HOSTDIR* dir; // a reference of the file's own, released when it is done
    char* path;   // the printed path: directory path and name, in pathBlock;
                  // the slot's once the file is queued
    PathBlock* pathBlock;
    size_t nameOffset;
    SplitFile* split; // the file this part belongs to, or null for a whole file
    int part;         // the part's index in it
    int stream;       // a FIFO or character device the user named: read as a stream
};

// A file split into parts of `range` bytes at raw offsets k * range, which
// workers scan at once. The parts hold no CR (text mode): the delivered
// offsets are the raw ones, and the 16384-byte chunk borders the same as a
// single read would give. A part that finds a CR cuts the file there and
// searches the rest itself as one stream; later parts are then dropped.
// How many parts, where the file is cut and which part found its first
// match are its slot's in the window, which outlives the split file.
struct SplitFile {
    STREAM* stream;    // read by every part with StreamReadRaw
    uint64_t size;     // at open
    size_t range;      // a multiple of CHUNK_SIZE
    bool mapped;       // its parts are scanned from views of them (mapscan.cpp)
    // Under the lock of the ordered output:
    int handOut;       // the next part to hand out
    int unfinished;    // parts not yet finished
    std::atomic<int> readFailed; // a part's read failed (said once for the file)
    SplitFile* next;   // files with parts still to hand out
    FoundFile owner;   // seq, path and entry of the file
    SearchWorker* opener; // the worker whose table holds the stream's descriptor
};

// At most this many search workers.
const int MAX_SEARCH_WORKERS = 256;
// Up to this many workers each has a read buffer of its own; more share
// this many (readpool.cpp).
const int OWN_BUFFERS = 16;

// A worker takes at most this many queued files at once (TakeQueued), and
// in a listing this many.
const int TAKE_MOST = 8;
const int TAKE_LISTED = 32;

// One search worker: everything that searching a file changes. Owned by its
// thread; passed explicitly to everything it calls.
struct SearchWorker {
    FindState scan;         // exact and one-error state, carried across chunks
    unsigned char* buffer;  // page-aligned, readSize bytes; with more workers than
                            // OWN_BUFFERS, the pool's, kept from unit to unit
    int ownBuffer;          // the buffer is the worker's for the whole run
    int wantsBuffer;        // waits for one of the pool's (under window::lock)
    uint64_t chunkBase;     // delivered offset in the file of the chunk being scanned
    // A raw chunk scanned as it was read (text mode, see ScanRawChunk): the
    // chunk is known to hold no CR; or a report found one after its match.
    int chunkClear, chunkHasCR;
    const char* path;       // the printed path of the file in hand
    int matched;            // a report was made for the file in hand
    int outputLost;         // memory ran out for the file's output (said)
    uint64_t seq;           // the file in hand
    int part;               // the part in hand (0 for a whole file)
    OutBlock* block;        // output being filled, not yet handed over
    FoundFile* taken[TAKE_LISTED]; // files taken from the queue at once, not yet searched
    int takenAt, takenCount;
    FoundFile partFile;     // the part of a split file in hand (one at a time)
    // Whole files done, with their output, not yet handed to the printer:
    // handed over together, with one lock, before the worker takes more
    // files or waits.
    struct Finished {
        uint64_t seq, bytes;
        OutBlock* block;
        int matched, searched;
    } finished[8];
    int finishedCount;
    // The run's one worker: whole files done without output or a report
    // whose print it has not asked for yet (a few at a time, and always
    // before it waits or steps the walk, with the finished files above).
    int unprinted;
    // Split files this worker opened that are still open: their descriptor
    // is in its table, which must outlast them (it waits for them to close
    // before it ends).
    std::atomic<int> splitsOpen;
    // Odd from before its file's open until the file is closed, one more at
    // each change; waiting while it waits out a shortage (cleared before
    // each try). Its own writes only: others short of descriptors or memory
    // see whether this one holds some that come back, or began or ended a
    // file since they last looked (OthersQuiet).
    std::atomic<uint32_t> holds;
    std::atomic<int> waiting;
    uint64_t shortageStamp; // what OthersQuiet saw at this worker's last look
    size_t finishedHeld;    // their output's bytes
    int beginning;          // held for room before its file begins (under window::lock)
    int idle;               // on an idle list, asleep on idleWake (under window::lock)
    pthread_cond_t idleWake; // taken off the idle list: work, the walk or the end
    pthread_cond_t roomWake; // the printer: the wait for room is over (HandOver); the
                             // last split file it opened has closed (its end)
    char lineBuffer[1024];  // formatting buffer
    // -n's text form: the lines of the unit in hand (numbered.cpp), and the
    // line ends a part of a split file counted in its own bytes.
    NumberedLines* numbered;
    uint64_t unitLines;
    // Windows of split files' parts to read before one is mapped again, and
    // how many the next window that costs many faults sets (mapscan.cpp).
    int mapReadLeft, mapReadRun;
};

// ---- Ordered output (ordered.cpp; the walk's steps and the hand-out in
// ---- jobs.cpp, split files in splits.cpp) -----------------------------------------

// Sets up the reorder window and the job queue, before the workers start.
bool OrderedStart(void);
// The walk's callback, on the worker that steps the walk: one found file,
// in walk order, queued for a worker. FIND_PAUSE while the window, the
// queue or the held output is full; FIND_END after a stop.
LONG QueueFoundFile(const char* dirPath, const char* fileName, HOSTDIR* dir);
// The same for a stream that a typed path names (vFindFileOnStream).
LONG QueueFoundStream(const char* dirPath, const char* fileName, HOSTDIR* dir);
// Worker: the next file to work on, or null when the walk is over and every
// file was taken. A worker takes several at once while many wait; with too
// few queued it steps the walk first, if it may.
FoundFile* TakeFoundFile(SearchWorker* w);
// At most this many split files stay open at once (each holds a descriptor
// beyond its workers'); set before the workers start. 0: files are not split.
void OrderedSetSplitLimit(int limit);
// Split files open now (any thread, a glance: their streams close once
// their parts end).
int OrderedSplitsOpen(void);
// Worker: splits the file in hand into parts (part 0 is the caller's; the
// others go to the workers that ask for work), of which at most `records`
// are handed out and not yet printed at once. Returns the split, or null
// when it cannot be made or too many are open (the caller searches the file
// whole).
SplitFile* SplitFoundFile(SearchWorker* w, STREAM* stream, uint64_t size, size_t range, bool mapped,
                          int records);
// Worker: the part in hand found a CR, or the file's first match (-0, -1f,
// -1) where little data follows: it searches or counts the rest of
// the file itself, and later parts are dropped. False when an earlier part
// cut the file already: this part is one of those dropped.
bool CutSplitFile(SplitFile* split, int part);
// Worker: the part in hand found the file's first match as far as is known
// (names only, -1f, -1): later parts print nothing, and each counts its own
// bytes.
void FirstMatchInPart(SplitFile* split, int part);
// Worker, without the lock: whether an earlier part than this one found the
// file's first match (FirstMatchInPart) as far as is known yet.
bool PartAfterFirstMatch(SplitFile* split, int part);
// Worker, without the lock: whether an earlier part than this one cut the
// file (CutSplitFile), as far as is known yet: this one's work is dropped.
bool PartCut(SplitFile* split, int part);
// Worker: hands over the filled part of w->block (the file at the head of the
// walk order streams; another one waits while its held output is over budget).
void HandOver(SearchWorker* w);
// Worker: scans n delivered bytes at buf, which begin a chunk, in chunks of
// CHUNK_SIZE: each match reported into the output of the part in hand,
// w->chunkBase advanced past each chunk scanned. True when the first match
// ended the scan (firstOnly); w->chunkBase is then that chunk's offset.
bool ScanChunks(SearchWorker* w, unsigned char* buf, size_t n, int firstOnly);
// Worker, text mode: a chunk of raw bytes at `chunk` (a whole one, or the
// last of a file: n bytes), which are its delivered bytes unless they hold
// a CR, scanned in one pass that ends at a CR. rawScanned: scanned and
// reported, w->chunkBase past it; rawFirstMatch: the first match ended the
// scan (firstOnly), w->chunkBase at the chunk; rawHasCR: the chunk holds
// one, the scan state is as before the call and nothing was reported, so
// the caller joins the chunk's pairs and scans it as usual.
enum RawChunk { rawScanned, rawFirstMatch, rawHasCR };
RawChunk ScanRawChunk(SearchWorker* w, unsigned char* chunk, int firstOnly,
                      size_t n = CHUNK_SIZE);
// Before the worker begins the whole file w->seq: held while the units
// behind the head hold more output than all may (not for the head's file).
void BeginFile(SearchWorker* w);
// Without the lock: whether the whole file w->seq may begin now, as far as
// BeginFile is concerned.
bool FileMayBegin(const SearchWorker* w);
// Worker: the file in hand is done; its output, delivered bytes and whether
// it had a match go to the printer; searched is 0 for a file skipped after
// a stop, which does not count. Frees the found file.
void FinishFile(SearchWorker* w, FoundFile* f, uint64_t bytes, int searched);
// Worker: hands its finished files' output over now, before a file that
// may take long (the output may be waiting for one of them), and asks for
// the print of its files done and not yet printed.
void OrderedPublish(SearchWorker* w);
// Before a wait that may outlast the run (a shortage): also what the
// current file holds so far, the lines a listing carried to it from the
// files before it, which are done without output and would go unprinted.
void OrderedPublishBeforeWait(SearchWorker* w);
// Before the workers start: whether the run has one worker, which then asks
// for the print of its files without output a few at a time.
void OrderedOneWorker(bool one);
// Prints what is ready at the head of the window, or, if another thread is
// printing, makes it pass once more; never waits for it.
void RequestPrint(void);
// Worker, as it ends: its output handed over and printed as far as it is
// ready; returns once the split files it opened have closed.
void OrderedWorkerEnds(SearchWorker* w);
// Main thread, after every worker ended: the last of the output, flushed.
void OrderedEnd(void);
// Break handler (and a lasting shortage): every waiting worker sees the break.
void OrderedDropWaiting(void);

// ---- Output building (report.cpp) ------------------------------------------------

// Standard output is a terminal (termShow), and how it is shown reports
// (termshow.h): decided by main before the threads start, read-only after.
struct TermShow;
extern bool termShow;
extern TermShow termHow;

// Appends bytes to the worker's output of the file in hand.
void Emit(SearchWorker* w, const char* p, size_t n);
// The header line of a file, "-------- path\n" (or its terminal form):
// the printer prints it before the file's first report.
std::string HeaderText(const char* path);
// The match callback of the workers' scans (context: the SearchWorker).
int ReportMatch(void* context, unsigned char* start, unsigned char* afterMatch,
                unsigned char* end, int exact);

// ---- Numbered lines, -n's text form (numbered.cpp) --------------------------------

// The line state of a worker; null when memory is short.
NumberedLines* NumberedNew(void);
// A unit begins at delivered offset `at`: a whole file (0), or a part of
// split; skipFirst: its first line began in the part before (the byte
// before `at` is no LF), whose worker reports it.
void NumberedBegin(SearchWorker* w, uint64_t at, SplitFile* split, bool skipFirst);
// A match end in the chunk [start, end) (start's delivered offset w->chunkBase).
void NumberedMatch(SearchWorker* w, const unsigned char* start, const unsigned char* afterMatch,
                   const unsigned char* end, int exact);
// The chunk [start, end) at w->chunkBase is scanned.
void NumberedChunkEnd(SearchWorker* w, const unsigned char* start, const unsigned char* end);
// From here on chunks that follow each other in memory are passed only when
// needed: NumberedFlush before their memory is reused (or NumberedEnd).
void NumberedLazy(SearchWorker* w);
void NumberedFlush(SearchWorker* w);
// A part of a split file scanned up to raw offset `end` (its bytes hold no
// CR): its line ends are counted (w->unitLines); a line that runs on past
// it is read on to its end. Then as NumberedEnd.
void NumberedPartEnd(SearchWorker* w, uint64_t end);
// The scan of the chunk [start, end) at w->chunkBase (every match reported,
// as FindSearchPatternIn, or FindSearchPatternUntil a CR): the rest of a
// line that holds an exact match is passed over without reports, as it adds
// nothing to the line (unless matches are coloured).
int NumberedScan(SearchWorker* w, unsigned char* start, unsigned char* end, bool untilCR,
                 unsigned char** stopped);
// The unit's end: a line still open ends here.
void NumberedEnd(SearchWorker* w);
// The printer: n bytes of a later part's reports, whose line numbers count
// from the part's start, written with base (the lines of the parts before)
// added. False when the write failed.
bool NumberedPrint(const char* data, size_t n, uint64_t base);

// ---- Read buffers of many workers (readpool.cpp) --------------------------------------

// Main, before more than OWN_BUFFERS workers start: that many buffers of
// `size` bytes for all (fewer where memory is short; false without even one).
bool ReadPoolStart(int buffers, size_t size);
// Worker, before it searches its unit: its buffer, its own or one of the
// pool's, waited for if none is free (the head's unit always gets one).
// False after a stop came while it waited: the unit is skipped.
bool TakeReadBuffer(SearchWorker* w);
// Worker: the pool's buffer goes back, and a waiter is woken (forWork: or
// an idle worker for work, see PoolGive).
void GiveReadBuffer(SearchWorker* w, bool forWork);
// Worker, after its unit was searched and before it is done: the head's
// buffer goes back, and another where a unit in hand waits for one.
void UnitReadDone(SearchWorker* w);

// ---- Workers (workers.cpp) ---------------------------------------------------------

// A file that could not be opened (err is errno; 0: not a regular file).
// True when the worker is to try again: the run is short of descriptors or
// memory, which other workers give back; it waits a moment first (up to
// SHORTAGE_TRIES times, shortage.h). False when it is to leave the file:
// silently if it is gone or not a regular file; else (not readable, say)
// with a line on standard error, and the run ends with code 2.
// While a shortage lasts (one outlasted the wait), the wait is short; where
// it is of the process's own limit and no other worker holds a file, the
// shortage is said once and the run stops (ShortageLasts).
bool OpenFailed(SearchWorker* w, const char* path, int err, unsigned* tries);
// A file was opened: a shortage is over.
void OpenSucceeded(void);
// For w, short of descriptors or memory after a failed try: true when no
// other worker held a file (its descriptor, its output) at this look or at
// w's look before, none began or ended one in between, and no split file
// is open: nothing the others held could have ended the shortage, and
// nothing will. A worker that waits out a shortage itself gives nothing
// back while it waits, and counts as holding nothing.
bool OthersQuiet(SearchWorker* w);
// Starts up to n search workers: as many as threads and buffers can be had
// for (a process limit, little address space), the run's output being the
// same with any number. Returns how many started; 0 (errno the reason) when
// not even one could. With mayOwnTables (descriptors are plenty), workers
// may move to descriptor tables of their own where the host allows it.
int StartWorkers(int n, bool mayOwnTables);
// Waits until every worker has ended (the walk over, every file done).
void WaitWorkers(void);
// The listing line of one file (listing.cpp), or only its size with -t.
uint64_t ListFoundFile(SearchWorker* w, FoundFile* f);
// The fields of a listing line after the path, at out (at most 64 bytes):
// tab, date, tab, time, tab, size and, when ea is not 0, the EA size.
size_t ListingFields(char* out, FDATE date, FTIME time, uint64_t size, ULONG ea);
