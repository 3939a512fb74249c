// mapscan: the scan of a large whole file, or of a part of a large split
// file, from mapped views of it, on the worker that searches the file or
// the part (all state is that worker's and this file's, but the count of
// parts' views mapped). A view is read in place, so that the bytes are not
// copied out of the page cache; the output is byte for byte that of the
// read path. A part's view holds its chunks and the page after them, and
// its chunks go by the same steps as a window's below.
//
// The file may be cut shorter while it is mapped: its bytes then read as
// zeros up to the end of the page that holds its new end, and a read of any
// later page faults (StreamViewRun abandons the window's scan there). Hence
// for each 16384-byte chunk:
//   1. a probe scan of the chunk in the view, with the state it starts with
//      and no report: whether it holds a match (and, in text mode, a CR);
//   2. only where it holds a match, the chunk copied out of the view;
//   3. the first byte after the chunk read from the view. Once that read
//      has not faulted, the file reached past the chunk after every read of
//      it: none of them was past the end (unless the file was cut and grew
//      again in between), so every byte read was the file's;
//   4. the chunk's state and offset kept, and its reports made from the
//      copy, which no fault can reach.
// With -n's text form every chunk is copied (2) and scanned from the copy,
// whose line ends are counted there.
// A fault comes only in 1-3, before the chunk has kept or reported
// anything: the chunk and the rest go to the read path, which reads what is
// there now. Nothing is reported twice or lost. (Step 1 probes sixteen
// chunks at once first: a span without a match is kept as a whole, after the
// byte that follows it was read.)
#include "mapscan.h"
#include "check.h"
#include "tarvex.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Files of at least this many bytes are scanned from views of them. The
// first windows of a file cost more mapped than read (read-ahead began it in
// small pieces, each a fault for a few pages); from about this size on the
// rest of the file makes up for them.
const uint64_t MAP_MIN_SIZE = 32 * 1024 * 1024;

// The file is scanned a window of this size at a time, and each window's
// pages are let go once it is scanned, so that the resident part stays
// small. A multiple of the 2 MiB of a large page, at offsets of its
// multiples: the kernel can then map the page cache's large pages whole.
const size_t MAP_WINDOW = 4 * 1024 * 1024;
// A view holds this many windows (plus the page after them, for step 3;
// TARVEX_MAP_REGION=N sets the figure, for tests): a mapping of its own for
// each window cost more than the window's scan gained by it.
const uint64_t MAP_REGION_WINDOWS = 64;
// A window that takes more page faults than this (the page cache holds its
// part of the file in pieces of less than about 170 KiB, as after it was
// written in small pieces, or as the kernel's read-ahead begins a file) is
// read faster than mapped: the next windows are read into the buffer, first
// READ_RUN_FIRST of them, twice as many after each such window in a row (up
// to READ_RUN_MOST), and then a window is mapped again. The first run is one
// window: such a window often lies alone among windows that map cheaply.
// TARVEX_MAP_FAULTS=N sets the figure (tests); under TARVEX_MAP_SIZE alone
// no window is read.
const uint64_t MAP_WINDOW_FAULTS = 24;
const int READ_RUN_FIRST = 1;
const int READ_RUN_MOST = 64;
// Spans of this many bytes are probed as one (step 1) before chunk by chunk.
const size_t PROBE_SPAN = 16 * CHUNK_SIZE;

struct WindowScan {
    SearchWorker* w;
    const unsigned char* view; // the view that holds the window, raw offset viewAt on
    uint64_t viewAt;
    uint64_t at;   // the next chunk: the chunks before it are kept
    uint64_t stop; // the window's chunks end here
    bool text, firstOnly;
    bool numbered;   // -n's text form: every chunk is copied, scanned and its lines counted
    bool hasCR;      // the chunk at `at` holds a CR: the read path goes on there
    bool firstFound; // the chunk before `at` has the first match, which ends the file
};

// The bytes of the windows a view holds.
uint64_t RegionBytes(void) {
    static const char* const setting = getenv("TARVEX_MAP_REGION");
    static const uint64_t windows = setting && strtoull(setting, nullptr, 10) > 0
                                        ? uint64_t(strtoull(setting, nullptr, 10))
                                        : MAP_REGION_WINDOWS;
    return windows * MAP_WINDOW;
}

int NoReport(void*, unsigned char*, unsigned char*, unsigned char*, int) {
    return 0;
}

// The probe of step 1 over `n` bytes of the view at p from the state w has:
// true when they hold a match (or, in text mode, a CR), else the state after
// them in *after.
bool Probe(const WindowScan* s, unsigned char* p, size_t n, FindState* after) {
    *after = s->w->scan;
    after->report = NoReport;
    after->fromMemory = 1;
    if (!s->text) return FindSearchPatternIn(after, p, p + n, Settings.searchMode, 1) != 0;
    unsigned char* stopped;
    int found = FindSearchPatternUntil(after, p, p + n, Settings.searchMode, 1, '\r', &stopped);
    return found || stopped != p + n;
}

// The window's chunks, from s->at on, as the header says; run under
// StreamViewRun. Until a chunk is kept, its work is only in locals.
void ScanWindow(void* arg) {
    WindowScan* s = static_cast<WindowScan*>(arg);
    SearchWorker* w = s->w;
    const uint8_t mode = Settings.searchMode;
    while (s->at < s->stop) {
        // What the last chunk kept is stored before this one's reads.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        unsigned char* chunk = const_cast<unsigned char*>(s->view + (s->at - s->viewAt));
        FindState probe;
        // Most spans of chunks hold no match: probed as one, they are kept
        // at once (the state after them is the same).
        size_t span = s->stop - s->at < PROBE_SPAN ? size_t(s->stop - s->at) : PROBE_SPAN;
        if (span > CHUNK_SIZE && !s->numbered && !Probe(s, chunk, span, &probe)) {
            (void)*static_cast<volatile const unsigned char*>(chunk + span);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            w->scan.exactState = probe.exactState;
            w->scan.fuzzyState = probe.fuzzyState;
            s->at += span;
            continue;
        }
        // Chunk by chunk up to the one with the match (or the CR).
        unsigned char* const spanEnd = chunk + span;
        for (; chunk < spanEnd; chunk += CHUNK_SIZE) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
            unsigned char* end = chunk + CHUNK_SIZE;
            const bool found = s->numbered || Probe(s, chunk, CHUNK_SIZE, &probe);
            if (found) memcpy(w->buffer, chunk, CHUNK_SIZE);
            // Step 3: the file still reaches past the chunk.
            (void)*static_cast<volatile const unsigned char*>(end);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!found) {
                w->scan.exactState = probe.exactState;
                w->scan.fuzzyState = probe.fuzzyState;
                s->at += CHUNK_SIZE;
                continue;
            }
            // A CR, or a match before one: the chunk is joined first.
            if (s->text && memchr(w->buffer, '\r', CHUNK_SIZE)) {
                s->hasCR = true;
                return;
            }
            w->chunkBase = s->at;
            s->at += CHUNK_SIZE;
            if (s->numbered) {
                NumberedScan(w, w->buffer, w->buffer + CHUNK_SIZE, false, nullptr);
                NumberedChunkEnd(w, w->buffer, w->buffer + CHUNK_SIZE);
            } else if (FindSearchPatternIn(&w->scan, w->buffer, w->buffer + CHUNK_SIZE, mode,
                                           s->firstOnly) &&
                       s->firstOnly) {
                s->firstFound = true;
                return;
            }
        }
    }
}

// The window's chunks from s->at on, read into the worker's buffer instead
// of mapped, scanned as the read path scans them. False when the read path
// goes on from s->at: in text mode at a chunk that holds a CR, or at a read
// cut short (an error, a file cut shorter), which the read path meets again.
bool ReadWindow(WindowScan* s, STREAM* stream) {
    SearchWorker* w = s->w;
    while (s->at < s->stop) {
        size_t n = s->stop - s->at < readSize ? size_t(s->stop - s->at) : readSize;
        if (StreamReadRaw(stream, w->buffer, n, s->at) != n) return false;
        w->chunkBase = s->at;
        if (s->text) {
            // Whole chunks (the window's end is a chunk border), each
            // scanned to its end or to a CR in one pass.
            for (size_t done = 0; done < n; done += CHUNK_SIZE) {
                const RawChunk r = ScanRawChunk(w, w->buffer + done, s->firstOnly);
                if (r == rawHasCR) return false;
                s->at += CHUNK_SIZE; // a chunk of the first match is kept
                if (r == rawFirstMatch) {
                    s->firstFound = true;
                    return true;
                }
            }
            continue;
        }
        if (ScanChunks(w, w->buffer, n, s->firstOnly)) {
            s->at = w->chunkBase + CHUNK_SIZE; // the chunk of the first match is kept
            s->firstFound = true;
            return true;
        }
        s->at += n;
    }
    return true;
}

// The raw bytes [at, stop) of a text file, a window at a time, counted in
// place.
struct RestCount {
    const unsigned char* view; // the view that holds the window, raw offset viewAt on
    uint64_t viewAt, at, stop;
    TEXTCOUNT count;
};

void CountWindow(void* arg) {
    RestCount* c = static_cast<RestCount*>(arg);
    TextCountBytes(&c->count, c->view + (c->at - c->viewAt), size_t(c->stop - c->at));
}

// The bytes that the raw bytes [from, size) deliver, counted, not scanned,
// after the first match (the byte before `from` is no CR). Text mode counts
// in views of the file where it has no holes, every byte but the last, which
// is read after them: a file cut shorter meanwhile (a fault, or a last byte
// no longer there) is counted again by reading, as is a file with holes,
// which reading skips.
uint64_t CountRest(SearchWorker* w, STREAM* stream, uint64_t from, uint64_t size, bool text,
                   uint64_t page) {
    if (text && from < size && StreamDataFrom(stream, from) >= size - from) {
        RestCount c = {};
        const uint64_t last = size - 1;
        bool whole = true;
        const uint64_t regionBytes = RegionBytes();
        for (uint64_t at = from; at < last && whole;) {
            c.viewAt = at / MAP_WINDOW * MAP_WINDOW;
            const uint64_t regionStop =
                c.viewAt + regionBytes < last ? c.viewAt + regionBytes : last;
            const uint64_t length = (regionStop - c.viewAt + page - 1) / page * page;
            STREAMVIEW view;
            whole = StreamMapView(stream, c.viewAt, size_t(length), &view);
            if (!whole) break;
            c.view = view.bytes;
            // A window at a time, each let go once counted.
            for (; at < regionStop && whole; at = c.stop) {
                const uint64_t windowAt = at / MAP_WINDOW * MAP_WINDOW;
                c.at = at;
                c.stop = windowAt + MAP_WINDOW < regionStop ? windowAt + MAP_WINDOW : regionStop;
                whole = StreamViewRun(&view, CountWindow, &c) == 0;
                StreamDropView(&view, size_t(windowAt - c.viewAt),
                               size_t((c.stop - windowAt) / page * page));
            }
            StreamUnmapView(&view);
        }
        unsigned char b;
        if (whole && StreamReadRaw(stream, &b, 1, last) == 1) {
            TextCountBytes(&c.count, &b, 1);
            return TextDelivered(&c.count, TEXT_NONE);
        }
    }
    StreamSeekRaw(stream, from);
    return StreamCountRest(stream, w->buffer, readSize);
}

// Tests map small files, or none; and whatever their page cache costs,
// each to its end.
const char* const mapSetting = getenv("TARVEX_MAP_SIZE");
const uint64_t least = mapSetting ? uint64_t(strtoull(mapSetting, nullptr, 10)) : MAP_MIN_SIZE;
const char* const faultSetting = getenv("TARVEX_MAP_FAULTS");
const uint64_t mostFaults = faultSetting ? uint64_t(strtoull(faultSetting, nullptr, 10))
                            : mapSetting ? UINT64_MAX
                                         : MAP_WINDOW_FAULTS;

// Views of split files' parts mapped at once, by all workers together: each
// holds up to a part's bytes resident until it is scanned, and each unmap
// interrupts every CPU that runs a worker (TLB shootdowns). A part that
// finds none free is read.
const int MAP_VIEWS = 2;
std::atomic<int> viewsFree{MAP_VIEWS};

bool TakeView(void) {
    int free = viewsFree.load(std::memory_order_relaxed);
    while (free > 0)
        if (viewsFree.compare_exchange_weak(free, free - 1, std::memory_order_relaxed)) return true;
    return false;
}

} // namespace

bool MapsFile(uint64_t size) {
    return size >= least;
}

MapPart ScanMappedPart(SearchWorker* w, STREAM* stream, uint64_t at, uint64_t stop, uint64_t size,
                       uint64_t* pos) {
    *pos = at;
    RUN_CHECK(!w->numbered); // -n reads its parts
    if (at >= stop) return mapPartRead;
    // After a window that cost many faults the next ones are read: a part
    // at a time, its windows counted.
    if (w->mapReadLeft > 0) {
        const uint64_t windows = (stop - at + MAP_WINDOW - 1) / MAP_WINDOW;
        w->mapReadLeft = windows >= uint64_t(w->mapReadLeft) ? 0 : w->mapReadLeft - int(windows);
        return mapPartRead;
    }
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t mapEnd = (size + page - 1) / page * page;
    // The part's chunks and the byte after them (step 3), which the file
    // holds: its last byte lies after `stop`.
    uint64_t length = stop - at + page;
    if (length > mapEnd - at) length = mapEnd - at;
    if (!TakeView()) return mapPartRead;
    STREAMVIEW view;
    if (!StreamMapView(stream, at, size_t(length), &view)) {
        viewsFree.fetch_add(1, std::memory_order_relaxed);
        return mapPartRead;
    }
    WindowScan s = {};
    s.w = w;
    s.text = !Settings.openMode[1];
    s.firstOnly = ScanFirstOnly();
    s.view = view.bytes;
    s.viewAt = at;
    s.at = at;
    MapPart result = mapPartDone;
    while (s.at < stop) {
        const uint64_t windowAt = s.at;
        s.stop = windowAt + MAP_WINDOW < stop ? windowAt + MAP_WINDOW : stop;
        const uint64_t faultsBefore = StreamViewFaults();
        const int faulted = StreamViewRun(&view, ScanWindow, &s);
        const uint64_t faults = StreamViewFaults() - faultsBefore;
        if (faulted) {
            result = mapPartRead;
            break;
        }
        if (s.hasCR) {
            result = mapPartCR;
            break;
        }
        const int run = w->mapReadRun > 0 ? w->mapReadRun : READ_RUN_FIRST;
        if (faults > mostFaults) {
            w->mapReadLeft = run;
            w->mapReadRun = run < READ_RUN_MOST ? 2 * run : READ_RUN_MOST;
        } else {
            w->mapReadRun = READ_RUN_FIRST;
        }
        if (s.firstFound) {
            result = mapPartFirst;
            break;
        }
        if (s.at < stop) {
            if (w->mapReadLeft > 0 || StopSearching()) {
                result = mapPartRead;
                break;
            }
            // The part's last window goes with the view.
            StreamDropView(&view, size_t(windowAt - at), size_t(s.stop - windowAt));
        }
    }
    StreamUnmapView(&view);
    viewsFree.fetch_add(1, std::memory_order_relaxed);
    w->chunkBase = s.at;
    *pos = s.at;
    return result;
}

bool ScanMappedFile(SearchWorker* w, STREAM* stream, uint64_t size, uint64_t* bytes) {
    *bytes = 0;
    if (size < least) return false;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t mapEnd = (size + page - 1) / page * page;
    WindowScan s = {};
    s.w = w;
    s.text = !Settings.openMode[1];
    s.firstOnly = ScanFirstOnly();
    s.numbered = w->numbered != nullptr;
    // The chunks wholly before the last byte: the read path delivers the
    // last one (in text mode a final TEXT_END is no content).
    const uint64_t chunksEnd = size > 0 ? (size - 1) / CHUNK_SIZE * CHUNK_SIZE : 0;
    bool done = false;
    int readLeft = 0, readRun = READ_RUN_FIRST; // windows to read before the next view
    STREAMVIEW region = {};                     // the view of the windows from s.viewAt on
    while (s.at < chunksEnd) {
        const uint64_t windowAt = s.at / MAP_WINDOW * MAP_WINDOW;
        s.stop = windowAt + MAP_WINDOW < chunksEnd ? windowAt + MAP_WINDOW : chunksEnd;
        if (readLeft > 0) {
            --readLeft;
            if (!ReadWindow(&s, stream)) break;
        } else {
            // The window and the byte after it (step 3) lie in the region.
            if (!region.bytes || s.stop >= s.viewAt + region.length) {
                StreamUnmapView(&region);
                s.viewAt = windowAt;
                uint64_t length = RegionBytes() + page;
                if (length > mapEnd - s.viewAt) length = mapEnd - s.viewAt;
                if (!StreamMapView(stream, s.viewAt, size_t(length), &region)) break;
                s.view = region.bytes;
            }
            const uint64_t faultsBefore = StreamViewFaults();
            int faulted = StreamViewRun(&region, ScanWindow, &s);
            const uint64_t faults = StreamViewFaults() - faultsBefore;
            if (faulted || s.hasCR) break;
            // The window's pages go once it is scanned: the region stays
            // mapped, not resident. Its last read (step 3) mapped the start of
            // the next window, which goes too when that window is to be read.
            uint64_t dropEnd = s.stop;
            if (faults > mostFaults) {
                readLeft = readRun;
                readRun = readRun < READ_RUN_MOST ? 2 * readRun : READ_RUN_MOST;
                dropEnd += MAP_WINDOW;
            } else {
                readRun = READ_RUN_FIRST;
            }
            if (dropEnd > s.viewAt + region.length) dropEnd = s.viewAt + region.length;
            StreamDropView(&region, size_t(windowAt - s.viewAt),
                           size_t((dropEnd - windowAt) / page * page));
        }
        if (s.firstFound) {
            StreamUnmapView(&region);
            *bytes = s.at + CountRest(w, stream, s.at, size, s.text, page);
            return true;
        }
        if (StopSearching()) {
            done = true;
            break;
        }
    }
    StreamUnmapView(&region);
    w->chunkBase = s.at;
    *bytes = s.at;
    if (!done) StreamSeekRaw(stream, s.at);
    return done;
}
