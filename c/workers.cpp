// workers: the search workers. Each takes found files in walk order from the
// queue of the ordered output, opens the file relative to the directory it
// was listed in, reads it into its own page-aligned buffer, scans it in
// 16384-byte chunks of the delivered content with its own scan state, and
// formats the reports into that file's output. No file content goes from one
// thread to another. In the listing mode a worker queries the file instead.
// Runs on every worker thread; all state lives in the worker's record.
#include "run.h"
#include "tarvex.h"

#include <cstdlib>
#include <cstring>

namespace {

const ULONG WORKER_STACK = 8192;
const int MAX_WORKERS = 256;

SearchWorker* workers;
TID* workerTids;
int workerTotal;

// Searches one file: every chunk through the scan, each match reported into
// the file's output. Returns the bytes the file delivered (all of them, also
// after a first match that ended the file's scan).
uint64_t SearchFoundFile(SearchWorker* w, FoundFile* f) {
    w->headerPending = 1;
    if (Settings.headerRequest == 2) EmitHeader(w);
    STREAM* stream = StreamOpenAt(f->dir, f->path + f->nameOffset, Settings.openMode);
    if (!stream) return 0;
    FindSearchPatternIn(&w->scan, nullptr, nullptr, 0, 0);
    const uint8_t mode = Settings.searchMode;
    const int firstOnly = Settings.firstMode != 0;
    uint64_t bytes = 0;
    w->chunkBase = 0;
    for (;;) {
        size_t n = StreamRead(w->buffer, 1, READ_SIZE, stream);
        if (n == 0) break;
        bytes += n;
        bool fileDone = false;
        for (size_t at = 0; at < n; at += CHUNK_SIZE) {
            size_t length = n - at < CHUNK_SIZE ? n - at : CHUNK_SIZE;
            unsigned char* chunk = w->buffer + at;
            if (FindSearchPatternIn(&w->scan, chunk, chunk + length, mode, firstOnly) &&
                firstOnly) {
                fileDone = true;
                break;
            }
            w->chunkBase += length;
        }
        // After the first match (-0, -1f, -1) the rest is counted, not read
        // where its size tells it.
        if (fileDone) {
            bytes += StreamCountRest(stream);
            break;
        }
        if (n < READ_SIZE || StopSearching()) break;
    }
    StreamClose(stream);
    return bytes;
}

void WorkerThread(ULONG index) {
    SearchWorker* w = &workers[index];
    for (;;) {
        FoundFile* f = TakeFoundFile();
        if (!f) break;
        uint64_t bytes = 0;
        w->seq = f->seq;
        w->path = f->path;
        w->matched = 0;
        int searched = !StopSearching();
        if (searched) bytes = Settings.fileFindOnly ? ListFoundFile(w, f) : SearchFoundFile(w, f);
        FinishFile(w, f, bytes, searched);
    }
    free(w->block);
    w->block = nullptr;
}

} // namespace

bool StartWorkers(int n) {
    if (n < 1) n = 1;
    if (n > MAX_WORKERS) n = MAX_WORKERS;
    workers = static_cast<SearchWorker*>(calloc(size_t(n), sizeof(SearchWorker)));
    workerTids = static_cast<TID*>(calloc(size_t(n), sizeof(TID)));
    if (!workers || !workerTids) return false;
    for (int i = 0; i < n; ++i) {
        SearchWorker* w = &workers[i];
        w->buffer = static_cast<unsigned char*>(aligned_alloc(4096, READ_SIZE));
        if (!w->buffer) return false;
        w->scan.report = ReportMatch;
        w->scan.context = w;
    }
    for (int i = 0; i < n; ++i) {
        if (DosCreateThread(&workerTids[i], WorkerThread, ULONG(i), CREATE_READY, WORKER_STACK) !=
            NO_ERROR)
            return false;
        workerTotal = i + 1;
    }
    return true;
}

void WaitWorkers(void) {
    for (int i = 0; i < workerTotal; ++i) DosWaitThread(&workerTids[i], DCWW_WAIT);
}
