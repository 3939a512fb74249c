// workers: the search workers. Each takes found files in walk order from the
// queue of the ordered output (stepping the walk itself when few are
// queued), opens the file relative to the directory it was listed in, reads
// it into its own page-aligned buffer, scans it in 16384-byte chunks of the
// delivered content with its own scan state, formats the reports into that
// file's output, and prints the head of the window when it made it ready. No file content goes from one
// thread to another. In the listing mode a worker queries the file instead.
// Runs on every worker thread; all state lives in the worker's record.
#include "mapscan.h"
#include "run.h"
#include "runerror.h"
#include "tarvex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool ScanChunks(SearchWorker* w, unsigned char* buf, size_t n, int firstOnly) {
    const uint8_t mode = Settings.searchMode;
    for (size_t at = 0; at < n; at += CHUNK_SIZE) {
        size_t length = n - at < CHUNK_SIZE ? n - at : CHUNK_SIZE;
        if (w->numbered) // never a first match only
            NumberedScan(w, buf + at, buf + at + length, false, nullptr);
        else if (FindSearchPatternIn(&w->scan, buf + at, buf + at + length, mode, firstOnly) &&
                 firstOnly)
            return true;
        if (w->numbered) NumberedChunkEnd(w, buf + at, buf + at + length);
        w->chunkBase += length;
    }
    return false;
}

// The report of a match in a raw chunk scanned as it was read: the bytes
// before the match hold no CR (the scan stops at one), so the report is the
// one of the delivered chunk if the rest of the chunk holds none either.
// Otherwise it is dropped, and the chunk is joined and scanned again.
static int RawChunkReport(void* context, unsigned char* start, unsigned char* afterMatch,
                          unsigned char* end, int exact) {
    SearchWorker* w = static_cast<SearchWorker*>(context);
    if (w->chunkHasCR) return 0;
    if (!w->chunkClear) {
        if (memchr(afterMatch, '\r', size_t(end - afterMatch))) {
            w->chunkHasCR = 1;
            return 0;
        }
        w->chunkClear = 1;
    }
    return ReportMatch(context, start, afterMatch, end, exact);
}

RawChunk ScanRawChunk(SearchWorker* w, unsigned char* chunk, int firstOnly, size_t n) {
    const FindState before = w->scan;
    w->chunkClear = 0;
    w->chunkHasCR = 0;
    w->scan.report = RawChunkReport;
    unsigned char* stopped;
    int found = w->numbered ? NumberedScan(w, chunk, chunk + n, true, &stopped)
                            : FindSearchPatternUntil(&w->scan, chunk, chunk + n, Settings.searchMode,
                                                     firstOnly, '\r', &stopped);
    w->scan.report = before.report;
    if (w->chunkHasCR || stopped != chunk + n) {
        w->scan = before;
        return rawHasCR;
    }
    if (found && firstOnly) return rawFirstMatch;
    if (w->numbered) NumberedChunkEnd(w, chunk, chunk + n);
    w->chunkBase += n;
    return rawScanned;
}

size_t readSize = READ_SIZE;

namespace {

const ULONG WORKER_STACK = 8192;

SearchWorker* workers;
TID* workerTids;
// The workers of the run: the number asked for before the first starts,
// then the number that started (workers read it only to split a file).
std::atomic<int> workerTotal{0};
int workersStarted; // main thread only
// Workers that move to descriptor tables of their own (see WorkerThread):
// set before the first worker starts.
bool ownTables;
unsigned ownTableAfter = 32;
// The one worker of a run takes the descriptor table for itself at its start.
bool aloneInTable;
// Every third worker (the first among them) keeps the shared table: those
// list directories ahead of the walk, which the others cannot (one in two
// lists too little ahead, one in four leaves too few moved).
const ULONG SHARED_EVERY = 3;
// Files larger than two of these are split into parts of this size; a
// multiple of the chunk size. Files that map (MapsFile) are split into parts
// of mapRangeSize. TARVEX_RANGE_SIZE sets both (tests make small files span
// many parts), and TARVEX_MAP_SIZE keeps the parts of the files it maps at
// rangeSize (tests map small files).
size_t rangeSize = READ_SIZE;
size_t mapRangeSize = MAP_PART_SIZE;
// The most TARVEX_RANGE_SIZE sets.
const size_t RANGE_MOST = 16 * MAP_PART_SIZE;

// The parts of a split file handed out and not yet printed: enough that the
// others go on while a part's worker that lost its CPU holds the printing
// of the parts after it for a scheduler slice on a busy machine (as the
// window does for files), few enough that a file of any size holds little
// (4096 records of 48 bytes). TARVEX_PART_RECORDS sets fewer (tests make
// files use them again).
const int PART_RECORDS = 4096;
int partRecords = PART_RECORDS;

// Scans the stream from where it stands to its end, w->chunkBase being the
// delivered offset there: chunk by chunk, each match reported into the
// output of the part in hand. Returns the bytes delivered (all of them, also
// after a first match that ended the scan).
uint64_t ScanStream(SearchWorker* w, STREAM* stream) {
    const int firstOnly = ScanFirstOnly();
    uint64_t bytes = 0;
    for (;;) {
        size_t n = StreamRead(w->buffer, 1, readSize, stream);
        if (n == 0) break;
        bytes += n;
        // After the first match (-0, -1f, -1) the rest is counted, not read
        // where its size tells it.
        if (ScanChunks(w, w->buffer, n, firstOnly)) {
            bytes += StreamCountRest(stream, w->buffer, readSize);
            break;
        }
        if (n < readSize || StopSearching()) break;
    }
    return bytes;
}

// A read of a split file failed: said once for the file; the part's bytes
// before the error are searched.
void PartReadFailed(SearchWorker* w, SplitFile* sp, int err) {
    if (sp->readFailed.exchange(1) == 0) RunFault(w->path, err);
}

// The delivered bytes of a split file's raw bytes [from, to), counted, not
// scanned; a read that fails (or a copy of the descriptor that cannot be
// had) is said as any read of the file.
uint64_t CountRange(SearchWorker* w, SplitFile* sp, uint64_t from, uint64_t to) {
    errno = 0;
    uint64_t n = StreamCountRange(sp->stream, from, to, w->buffer, readSize);
    if (errno) PartReadFailed(w, sp, errno);
    return n;
}

// ScanStream for a text stream from its start. Each read leaves its CR LF
// pairs in place; they are joined one chunk at a time, just before the chunk
// is scanned, so that the test for a CR and the scan both find the chunk in
// the cache (a read without a CR stays where it was read). Delivered bytes
// that do not fill a chunk wait at the buffer's start for the next read.
uint64_t ScanTextStream(SearchWorker* w, STREAM* stream) {
    const int firstOnly = ScanFirstOnly();
    unsigned char* buf = w->buffer;
    size_t have = 0; // delivered bytes at buf not yet scanned, less than a chunk
    uint64_t bytes = 0;
    // The delivered bytes of a read lie one after the other at buf: -n
    // passes their lines only when a match end needs them, or before the
    // next read.
    if (w->numbered) NumberedLazy(w);
    for (;;) {
        int ended = 0;
        size_t n = StreamReadUnjoined(stream, buf + have, readSize - have, &ended);
        const size_t total = have + n;
        size_t in = have, out = have, scanned = 0; // raw read, delivered, scanned up to
        while (in < total) {
            if (out == in && scanned == out && (total - in >= CHUNK_SIZE || ended)) {
                // A whole chunk, or the file's last, that begins where it was
                // read: the scan finds out on the way whether it holds a CR.
                const size_t length = total - in < CHUNK_SIZE ? total - in : CHUNK_SIZE;
                RawChunk r = ScanRawChunk(w, buf + in, firstOnly, length);
                if (r == rawFirstMatch) {
                    in += length;
                    return bytes + out - have + length +
                           StreamCountRest(stream, buf, readSize, buf + in, total - in);
                }
                if (r == rawScanned) {
                    in = out = scanned = in + length;
                    continue;
                }
            }
            // The chunk joined up to its end (the read's end first).
            const unsigned char* from = buf + in;
            out += TextJoin(buf + out, &from, buf + total, CHUNK_SIZE - (out - scanned));
            in = size_t(from - buf);
            if (out - scanned < CHUNK_SIZE) continue;
            if (ScanChunks(w, buf + scanned, CHUNK_SIZE, firstOnly)) {
                // After the first match the rest is counted, not scanned.
                return bytes + out - have + StreamCountRest(stream, buf, readSize, buf + in, total - in);
            }
            scanned = out;
        }
        bytes += out - have;
        const bool last = ended || n == 0 || StopSearching();
        if (last || out - scanned == 0) {
            // The end (or a stop): the short last chunk too.
            if (out > scanned && ScanChunks(w, buf + scanned, out - scanned, firstOnly))
                return bytes + StreamCountRest(stream, buf, readSize);
            have = 0;
            if (last) break;
            if (w->numbered) NumberedFlush(w);
            continue;
        }
        if (w->numbered) NumberedFlush(w);
        have = out - scanned;
        memmove(buf, buf + scanned, have);
    }
    return bytes;
}

// The scan state at raw offset `at` of a file whose bytes before it hold no
// CR: the formula over the bytes just before, from the start state. Returns
// whether the byte before `at` ends a line (or there is none).
bool Resynchronise(SearchWorker* w, STREAM* stream, uint64_t at) {
    FindSearchPatternIn(&w->scan, nullptr, nullptr, 0, 0);
    if (at == 0) return true;
    unsigned char before[64]; // more than the 33 bytes the words depend on
    uint64_t from = at > sizeof before ? at - sizeof before : 0;
    size_t n = StreamReadRaw(stream, before, size_t(at - from), from);
    FindReplay(&w->scan, before, before + n, Settings.searchMode);
    return n == at - from && before[n - 1] == '\n';
}

// The rest of a split file from raw offset `at` (no CR before it; a chunk
// border), in text mode, as one stream: raw bytes read by offset (the file's
// stream is shared by its parts), joined by the text rule (a CR or TEXT_END at
// the end of a read held for what follows), and the delivered bytes
// scanned at the chunk borders a single read from the start would give.
// Where a first match will do (-0, -1f, -1), the rest after it is counted.
// Returns the bytes delivered from `at` on.
uint64_t SearchRestOf(SearchWorker* w, SplitFile* sp, uint64_t at) {
    unsigned char* buf = w->buffer;
    size_t have = 0; // delivered bytes not yet scanned, less than a chunk
    TEXTHOLD held;   // the last byte read, while what follows decides it
    uint64_t pos = at, bytes = 0;
    for (;;) {
        const size_t from = have; // raw bytes from here on
        have += TextPutBack(&held, buf + have);
        size_t want = pos < sp->size ? readSize - have : 0;
        if (want > sp->size - pos) want = size_t(sp->size - pos);
        size_t n = want ? StreamReadRaw(sp->stream, buf + have, want, pos) : 0;
        if (n < want && errno) {
            // What came before the error is searched; the rest is not.
            PartReadFailed(w, sp, errno);
            pos = sp->size;
        }
        pos += n;
        bool end = n == 0 || pos >= sp->size;
        const unsigned char* in = buf + from;
        const size_t ready = TextHoldLast(&held, in, have + n - from, end);
        size_t out = from + TextJoin(buf + from, &in, in + ready);
        // Every full chunk now; the rest waits for more bytes unless this is the end.
        size_t scan = end ? out : out - out % CHUNK_SIZE;
        if (ScanChunks(w, buf, scan, ScanFirstOnly())) {
            // The first match (names only, -1f, -1): what is joined is delivered,
            // the raw rest is counted, not scanned (from the byte held, which
            // the rest may pair).
            const uint64_t rest = pos - (held.byte != TEXT_NONE ? 1 : 0);
            return bytes + out + (end ? 0 : CountRange(w, sp, rest, sp->size));
        }
        bytes += scan;
        have = out - scan;
        // An earlier part that met a CR later searches the rest itself.
        if (end || StopSearching() || PartCut(sp, w->part)) break;
        memmove(buf, buf + scan, have);
    }
    return bytes;
}

// The part [at, end) of a split file found its first match (text mode; -0,
// -1f, -1), in the chunk that ends at `after`: the rest is counted, not
// scanned. Where data follows, the later parts count their own bytes at
// once; else this part counts the rest, skipping holes, and the later parts
// are dropped.
uint64_t PartFirstMatch(SearchWorker* w, SplitFile* sp, int part, uint64_t at, uint64_t after,
                        uint64_t end) {
    if (StreamDataFrom(sp->stream, end) >= 2 * uint64_t(sp->range)) {
        FirstMatchInPart(sp, part);
        return after - at + CountRange(w, sp, after, end);
    }
    CutSplitFile(sp, part);
    return after - at + CountRange(w, sp, after, sp->size);
}

// One part of a split file: its raw bytes, which are its delivered bytes as
// long as they hold no CR (binary mode: always), scanned at the file's own
// chunk borders: from views of them where the file maps (mapscan.cpp), else
// (and from where the views leave off) read a buffer at a time. A part that
// meets a CR searches the rest of the file from that chunk on as one stream
// instead.
uint64_t SearchPart(SearchWorker* w, FoundFile* f) {
    SplitFile* sp = f->split;
    const uint64_t at = uint64_t(f->part) * sp->range;
    const uint64_t end = sp->size - at < sp->range ? sp->size : at + sp->range;
    // Names only, the first match of each file or of the run: the first
    // match will do. Once an earlier part has found it, this one only counts
    // its bytes and prints nothing.
    const int firstOnly = ScanFirstOnly();
    auto countOnly = [&] {
        return firstOnly && PartAfterFirstMatch(sp, f->part);
    };
    w->unitLines = 0; // -n: until its lines are counted
    // A part after the one that cut the file is dropped, bytes and all.
    if (PartCut(sp, f->part)) return 0;
    if (countOnly()) return CountRange(w, sp, at, end);
    const bool lineBegins = Resynchronise(w, sp->stream, at);
    w->chunkBase = at;
    // The first line is the part before's unless this part begins one.
    if (w->numbered) NumberedBegin(w, at, sp, !lineBegins);
    const bool binary = Settings.openMode[1];
    // The rest of the file from the chunk at `from` on, which holds a CR,
    // unless an earlier part searches it already.
    auto restFrom = [&](uint64_t from) -> uint64_t {
        if (countOnly()) return from - at + CountRange(w, sp, from, end);
        if (!CutSplitFile(sp, f->part)) return 0;
        const uint64_t bytes = from - at + SearchRestOf(w, sp, from);
        if (w->numbered) NumberedPartEnd(w, sp->size); // the rest of the file was this part's
        return bytes;
    };
    // The raw bytes before `pos` are scanned (no CR among them), and
    // delivered as they are.
    uint64_t pos = at;
    if (sp->mapped) {
        // The chunks wholly before the file's last byte: the read path
        // delivers the last one (in text mode a final TEXT_END is no content).
        const uint64_t chunksEnd = (sp->size - 1) / CHUNK_SIZE * CHUNK_SIZE;
        switch (ScanMappedPart(w, sp->stream, at, end < chunksEnd ? end : chunksEnd, sp->size, &pos)) {
        case mapPartFirst:
            if (!binary) return PartFirstMatch(w, sp, f->part, at, pos, end);
            // The rest of the file is this part's to count (by its size).
            CutSplitFile(sp, f->part);
            return sp->size - at;
        case mapPartCR:
            return restFrom(pos);
        case mapPartDone:
        case mapPartRead:
            break;
        }
    }
    while (pos < end) {
        if (pos > at) {
            if (StopSearching()) break;
            if (countOnly()) return pos - at + CountRange(w, sp, pos, end);
        }
        const size_t want = end - pos < readSize ? size_t(end - pos) : readSize;
        const size_t n = StreamReadRaw(sp->stream, w->buffer, want, pos);
        if (n < want && errno) PartReadFailed(w, sp, errno);
        if (binary) {
            if (ScanChunks(w, w->buffer, n, firstOnly)) {
                // The first match: the rest of the file is this part's to
                // count (by its size), not to scan; the later parts are dropped.
                CutSplitFile(sp, f->part);
                return sp->size - at;
            }
            pos += n;
            if (n < want) break;
            continue;
        }
        // Text mode. The file's last byte, a TEXT_END, is no content.
        const size_t content = pos + n == sp->size ? TextContent(w->buffer, n) : n;
        // Whole chunks as they were read, each scan finding out on the way
        // whether its chunk holds a CR; the short last chunk of the file after a
        // search for one.
        size_t done = 0;
        for (; done + CHUNK_SIZE <= content; done += CHUNK_SIZE) {
            RawChunk r = ScanRawChunk(w, w->buffer + done, firstOnly);
            if (r == rawFirstMatch) return PartFirstMatch(w, sp, f->part, at, pos + done + CHUNK_SIZE, end);
            if (r == rawHasCR) break;
        }
        if (done < content && (done + CHUNK_SIZE <= content ||
                               memchr(w->buffer + done, '\r', content - done)))
            return restFrom(pos + done);
        if (done < content) ScanChunks(w, w->buffer + done, content - done, firstOnly);
        pos += content;
        if (n < want || content < n) break; // the end, or a read cut short
    }
    if (w->numbered) NumberedPartEnd(w, pos);
    return pos - at;
}

// A FIFO or character device that the user named (/dev/stdin, a named
// pipe): read from its start to its end, of a size nobody knows before,
// never split or mapped. Its bytes may be slow to come: the files finished
// before it go on to be printed first.
uint64_t SearchNamedStream(SearchWorker* w, FoundFile* f) {
    OrderedPublish(w);
    STREAM* stream;
    unsigned tries = 0;
    while (!(stream = StreamOpenNamedAt(f->dir, f->path + f->nameOffset, Settings.openMode)))
        if (!OpenFailed(w, f->path, errno, &tries)) return 0;
    OpenSucceeded();
    FindSearchPatternIn(&w->scan, nullptr, nullptr, 0, 0);
    w->chunkBase = 0;
    if (w->numbered) NumberedBegin(w, 0, nullptr, false);
    uint64_t bytes = Settings.openMode[1] ? ScanStream(w, stream) : ScanTextStream(w, stream);
    if (w->numbered) NumberedEnd(w);
    // A read that failed midway is said, as for a file.
    if (int err = StreamError(stream)) RunFault(f->path, err);
    StreamClose(stream);
    return bytes;
}

// Searches one file: whole, or split into parts for several workers when it
// is large and every match is reported. Returns the bytes it delivered.
uint64_t SearchFoundFile(SearchWorker* w, FoundFile* f) {
    if (f->split) return SearchPart(w, f);
    if (f->stream) return SearchNamedStream(w, f);
    STREAM* stream;
    unsigned tries = 0;
    // The first read comes with the open: a small file needs nothing more.
    while (!(stream = StreamOpenAtReading(f->dir, f->path + f->nameOffset, Settings.openMode,
                                          w->buffer, readSize)))
        if (!OpenFailed(w, f->path, errno, &tries)) return 0;
    OpenSucceeded();
    uint64_t size = StreamSize(stream);
    // Finished files wait to go with the next few; not behind a long one.
    if (size > readSize) OrderedPublish(w);
    // Every mode splits: where only a first match is reported (-0, -1f,
    // -1), the earliest part with a match has the file's first.
    // A file that other workers cannot read (opened in a descriptor table of
    // this worker's own, on an older kernel) is this worker's alone.
    // A file that maps is split into parts of their own size, scanned from
    // views of them; not with -n, whose scan copies every chunk anyway.
    const bool maps = !w->numbered && MapsFile(size);
    const size_t range = maps ? mapRangeSize : rangeSize;
    if (workerTotal.load(std::memory_order_relaxed) > 1 && size > 2 * range &&
        StreamShareable(stream)) {
        SplitFile* sp = SplitFoundFile(w, stream, size, range, maps, partRecords);
        if (sp) {
            // Part 0 is this worker's; the file finishes as that part.
            f->split = sp;
            f->part = 0;
            return SearchPart(w, f);
        }
    }
    FindSearchPatternIn(&w->scan, nullptr, nullptr, 0, 0);
    w->chunkBase = 0;
    if (w->numbered) NumberedBegin(w, 0, nullptr, false);
    // A large file is scanned from views of it as far as they deliver its
    // bytes as stored; the read path goes on from there.
    uint64_t bytes = 0;
    if (!ScanMappedFile(w, stream, size, &bytes))
        bytes += Settings.openMode[1] ? ScanStream(w, stream) : ScanTextStream(w, stream);
    if (w->numbered) NumberedEnd(w);
    // A read that failed midway: what came before it was searched, and the
    // run says so and ends with code 2.
    if (int err = StreamError(stream)) RunFault(f->path, err);
    StreamClose(stream);
    return bytes;
}

void WorkerThread(ULONG index) {
    SearchWorker* w = &workers[index];
    // In a run of many files most workers move to descriptor tables of their
    // own once they have taken a few: their opens and closes then wait for
    // no other thread's (the shared table's lock is much of a tree's time
    // with many workers). Between files a worker holds no descriptor, so it
    // can move there.
    bool mayMove = ownTables && index % SHARED_EVERY != 0;
    if (aloneInTable) HostTableTakeAlone(); // if the host says no, it shares the table
    unsigned wholeFiles = 0;
    for (;;) {
        if (mayMove && wholeFiles >= ownTableAfter) {
            HostOwnTableEnter(); // if the host says no, the worker stays
            mayMove = false;
        }
        FoundFile* f = TakeFoundFile(w);
        if (!f) break;
        if (!f->split) ++wholeFiles;
        uint64_t bytes = 0;
        w->seq = f->seq;
        w->part = f->split ? f->part : 0;
        w->path = f->path;
        w->matched = 0;
        w->outputLost = 0;
        // A whole file begins where the output held allows it (BeginFile),
        // once it has a buffer to be read with; false after a stop. A wait
        // for one of the pool's may let the output held grow past the
        // budget meanwhile: the buffer then goes back for the wait, so that
        // the files near the head have the buffers.
        bool reads;
        for (;;) {
            if (!f->split) BeginFile(w);
            reads = Settings.fileFindOnly || TakeReadBuffer(w);
            if (!reads || f->split || !w->buffer || w->ownBuffer || FileMayBegin(w)) break;
            GiveReadBuffer(w, true);
        }
        int searched = reads && !StopSearching();
        if (searched) {
            // Odd while the file is in hand (OthersQuiet); its own writes only.
            w->holds.store(w->holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            bytes = Settings.fileFindOnly ? ListFoundFile(w, f) : SearchFoundFile(w, f);
            w->holds.store(w->holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        // The head's buffer goes back before the unit is done, for the next
        // head's unit; another is kept for the next unit.
        UnitReadDone(w);
        FinishFile(w, f, bytes, searched);
    }
    GiveReadBuffer(w, false);
    OutBlockGive(w->block);
    w->block = nullptr;
    OrderedWorkerEnds(w);
    HostOwnTableLeave();
}

} // namespace

// Set when a shortage outlasted a worker's wait, cleared by the next open
// that succeeds: while it lasts, a file short of descriptors or memory is
// said after a short wait, not a long one each.
static std::atomic<int> shortageLasts{0};

void OpenSucceeded() {
    if (shortageLasts.load(std::memory_order_relaxed)) shortageLasts.store(0, std::memory_order_relaxed);
}

bool OthersQuiet(SearchWorker* w) {
    // The sum of the others' counts, while none holds: equal at two looks,
    // nobody held a file between them.
    uint64_t stamp = 0;
    bool held = OrderedSplitsOpen() > 0;
    const int n = workerTotal.load(std::memory_order_relaxed);
    for (int k = 0; k < n && !held; ++k) {
        if (&workers[k] == w) continue;
        uint32_t c = workers[k].holds.load(std::memory_order_relaxed);
        held = (c & 1) && !workers[k].waiting.load(std::memory_order_relaxed);
        stamp += c;
    }
    if (held) stamp = UINT64_MAX;
    const bool quiet = !held && stamp == w->shortageStamp;
    w->shortageStamp = stamp;
    return quiet;
}

bool OpenFailed(SearchWorker* w, const char* path, int err, unsigned* tries) {
    // A worker with a table of its own reaches the file's directory through
    // a copy of its handle: a copy that the host refuses is no answer about
    // the file, and the file is not read.
    if (int refused = HostCopyError()) {
        if (!StopSearching()) RunFaultCopy(path, refused);
        return false;
    }
    switch (err) {
    case 0:       // not a regular file
    case ENOENT:  // gone since the listing
    case ENOTDIR:
    case ELOOP:   // a link now
        return false;
    case EMFILE:
    case ENFILE:
    case ENOMEM: {
        // The run's own descriptors and memory come back as the other
        // workers finish their files; a shortage that outlasts them is said.
        // Where nobody else holds any, nothing comes back: it lasts.
        if (StopSearching()) return false;
        w->waiting.store(1, std::memory_order_relaxed);
        // Files finished and not yet printed go to the printer first, and
        // the lines carried to this file with them (in walk order).
        if (*tries == 0) OrderedPublishBeforeWait(w);
        const unsigned most =
            shortageLasts.load(std::memory_order_relaxed) ? SHORTAGE_TRIES_AGAIN : SHORTAGE_TRIES;
        const ShortageNext next = ShortageNextStep(err, tries, most, !OthersQuiet(w));
        // Before the try: a descriptor it takes is seen as held.
        w->waiting.store(0, std::memory_order_relaxed);
        switch (next) {
        case SHORTAGE_RETRY:
            return true;
        case SHORTAGE_STOP:
            ShortageLasts(path, "", err);
            return false;
        case SHORTAGE_SAY:
            break;
        }
        shortageLasts.store(1, std::memory_order_relaxed);
        break;
    }
    default:
        break;
    }
    if (!StopSearching()) RunFault(path, err);
    return false;
}

// The chunks of each of the OWN_BUFFERS read buffers that more workers
// share: as many as a worker's own buffer has, less one for every 16
// workers beyond OWN_BUFFERS, whose threads keep as much again (the pages
// of their stacks and their records, about 16 KiB each); at least 4 (a
// text line join needs two). So many buffers let as many search at once
// as with OWN_BUFFERS workers.
static int PoolChunks(int n) {
    const int chunks = int(READ_SIZE / CHUNK_SIZE) - (n - OWN_BUFFERS + 15) / 16;
    return chunks < 4 ? 4 : chunks;
}

// How many buffers that is: OWN_BUFFERS, and three in four of them beyond
// 128 workers, where the buffers are at their least and the threads keep
// the most (each searcher also holds output).
static int PoolBuffers(int n) {
    return n > 128 ? OWN_BUFFERS * 3 / 4 : OWN_BUFFERS;
}

int StartWorkers(int n, bool mayOwnTables) {
    // TARVEX_TABLES=shared keeps every worker with the shared table, =own
    // moves them at their first file (tests take both ways).
    const char* tables = getenv("TARVEX_TABLES");
    if (tables && strcmp(tables, "own") == 0) ownTableAfter = 0;
    ownTables = mayOwnTables && !(tables && strcmp(tables, "shared") == 0) && n > 1 &&
                HostOwnTablesPossible();
    aloneInTable = n == 1 && !(tables && strcmp(tables, "shared") == 0);
    if (const char* v = getenv("TARVEX_RANGE_SIZE")) {
        unsigned long long want = strtoull(v, nullptr, 10);
        want = (want + CHUNK_SIZE - 1) / CHUNK_SIZE * CHUNK_SIZE;
        if (want >= CHUNK_SIZE && want <= RANGE_MOST) mapRangeSize = rangeSize = size_t(want);
    } else if (getenv("TARVEX_MAP_SIZE")) {
        mapRangeSize = rangeSize;
    }
    if (const char* v = getenv("TARVEX_PART_RECORDS")) {
        long want = strtol(v, nullptr, 10);
        if (want >= 1 && want <= PART_RECORDS) partRecords = int(want);
    }
    if (n < 1) n = 1;
    if (n > MAX_SEARCH_WORKERS) n = MAX_SEARCH_WORKERS;
    workers = static_cast<SearchWorker*>(calloc(size_t(n), sizeof(SearchWorker)));
    workerTids = static_cast<TID*>(calloc(size_t(n), sizeof(TID)));
    if (!workers || !workerTids) return 0;
    // Up to OWN_BUFFERS workers each has a buffer of its own; more share
    // that many, so that what they hold together stays the same.
    const bool own = n <= OWN_BUFFERS;
    if (!own) {
        readSize = size_t(PoolChunks(n)) * CHUNK_SIZE;
        if (!ReadPoolStart(PoolBuffers(n), readSize)) {
            errno = ENOMEM;
            return 0;
        }
    }
    // A worker that gets no buffer or no thread is one fewer. Those started
    // walk and search at once: they count on all n (a file is split for
    // others to help), and a split file with fewer searches the same.
    workerTotal.store(n, std::memory_order_relaxed);
    OrderedOneWorker(n == 1);
    int started = 0;
    for (; started < n; ++started) {
        SearchWorker* w = &workers[started];
        if (own) {
            w->buffer = static_cast<unsigned char*>(aligned_alloc(4096, readSize));
            if (!w->buffer) break;
            w->ownBuffer = 1;
        }
        w->scan.report = ReportMatch;
        w->scan.context = w;
        if (NumberedText() && !(w->numbered = NumberedNew())) {
            free(w->buffer);
            w->buffer = nullptr;
            errno = ENOMEM;
            break;
        }
        pthread_cond_init(&w->roomWake, nullptr);
        pthread_cond_init(&w->idleWake, nullptr);
        if (DosCreateThread(&workerTids[started], WorkerThread, ULONG(started), CREATE_READY,
                            WORKER_STACK) != NO_ERROR) {
            int err = errno;
            free(w->buffer);
            w->buffer = nullptr;
            errno = err;
            break;
        }
        workersStarted = started + 1;
    }
    workerTotal.store(started, std::memory_order_relaxed);
    return started;
}

void WaitWorkers(void) {
    for (int i = 0; i < workersStarted; ++i) DosWaitThread(&workerTids[i], DCWW_WAIT);
    HostDirCloseReleased(); // what the workers released last
}
