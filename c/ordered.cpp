// ordered: the reorder window between the workers and standard output, and
// the printer: whichever thread asks for a print while nobody prints
// (RequestPrint) prints the slots in walk order and keeps the totals, so the
// output is that of one worker whatever the number of workers; HandOver and
// FinishFile run on the workers. A large file is split into parts that
// several workers search at once; its slot keeps one output per part,
// printed in part order. The rules of the window (locks and their order,
// atomics, a file's road, why the head always moves on) are c/README.md's.
#include "window.h"

#include "runerror.h"
#include "tools32.h"

#include <errno.h>
#include <new>
#include <stdio.h>
#include <string.h>

using namespace window;

// The run-state words (run.h). Words that every worker reads for every file
// or chunk, and words that one thread writes for every file, each have a
// cache line of their own (alignas(64), here and in jobs.cpp): sharing a
// line, each write made every reader fetch it again.
alignas(64) std::atomic<uint32_t> stopAll{0}; // with the other two, written once
std::atomic<int> breakSeen{0};
std::atomic<int> outputError{0};
alignas(64) std::atomic<uint64_t> filesCount{0}; // the printer's, a file at a time
std::atomic<uint64_t> totalBytes{0};

// A failed write to standard output ends the searching (the run still shuts
// down in order); only the first error is kept.
void NoteOutputError(void) {
    int expected = 0;
    outputError.compare_exchange_strong(expected, errno ? errno : EIO, std::memory_order_relaxed);
}

namespace window {

alignas(64) pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
alignas(64) Slot* slots; // set before the workers start
alignas(64) std::atomic<uint64_t> head{0};
alignas(64) std::atomic<uint64_t> tail{0};
alignas(64) size_t held;
std::atomic<size_t> heldNow{0};
SearchWorker* roomWaiters[MAX_SEARCH_WORKERS];
int roomWaiterCount;

} // namespace window

namespace {

const size_t FINISHED_HOLD = 16 * 1024; // output of finished files a worker hands over together
const size_t CARRY_HOLD = 2048; // listed lines that a worker carries on to its next file
// The run's one worker asks for a print once for this many files done
// without output or a report, not for each: the head is always its own
// oldest such file, and each request is a pass of the printer with its
// lock and fences. Set before the workers start.
const int UNPRINTED_MOST = 32;
bool oneWorker;
// Requests for a print (RequestPrint): nonzero while a printer runs.
alignas(64) std::atomic<unsigned> printWanted{0};
// The printer's own: after the first match of the run nothing more counts.
// Printers follow each other through printWanted, which orders their passes.
bool discard;
// -n: the line ends of the head's parts printed so far.
uint64_t headLines;

// The fence pair (c/README.md): after a done flag was set without the lock,
// either the printer sees the flag after its own fence, or this sees that
// the file is the head's and asks for a print.
void PrintIfHeadAfterDone(uint64_t seq) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (seq == head.load(std::memory_order_relaxed)) RequestPrint();
}

// Every piece goes out with standard output locked, after a look at the
// break: the break handler sets it with the same lock held and writes its
// message, so after the message nothing follows but the piece that was
// being written then.
static bool MayPrint(void) {
    return !breakSeen.load(std::memory_order_relaxed) &&
           !outputError.load(std::memory_order_relaxed);
}

void PrintHeader(const char* path) {
    if (!termShow) {
        // Nothing to allocate for the plain form.
        flockfile(stdout);
        if (MayPrint() &&
            ((!Settings.lineNumbers && fputs_unlocked("-------- ", stdout) == EOF) ||
             fputs_unlocked(path, stdout) == EOF || putc_unlocked('\n', stdout) == EOF))
            NoteOutputError();
        funlockfile(stdout);
        return;
    }
    try {
        std::string text = HeaderText(path);
        flockfile(stdout);
        if (MayPrint() && fwrite_unlocked(text.data(), 1, text.size(), stdout) != text.size())
            NoteOutputError();
        funlockfile(stdout);
    } catch (const std::bad_alloc&) {
        RunFault(path, ENOMEM);
    }
}

// Output taken from the head's units and not yet written: the printer
// takes the ready units of many files with one hold of the lock and writes
// them with one hold of standard output's (taken and written one at a time,
// each file of a listing cost the printer a lock operation pair on each, and
// each let-go of the window's lock let in a worker that the printer then
// slept behind).
struct Taken {
    OutBlock* list;
    bool print;
    bool numbered; // a later part's numbered lines: base, the lines of the parts before, is added
    uint64_t base;
};
const int TAKEN_MOST = 64;
const size_t TAKEN_HOLD = OUTBLOCK_MOST; // beyond one unit's, written before more is taken
Taken taken[TAKEN_MOST]; // the printer's own
int takenCount;
size_t takenHeld;

// Writes what was taken, in order, and gives its blocks back; the lock is
// held, let go for the writing and taken again. Those held for room go on
// while it is written; parts held back, and the paused walk, too.
void WriteTaken(void) {
    if (takenCount == 0) return;
    Wakes later;
    WakeRoom(&later);
    WakeWalkIfPaused(&later);
    if (PartTakeable()) WakeOneForWork(&later);
    pthread_mutex_unlock(&lock);
    later.Send();
    flockfile(stdout);
    for (int k = 0; k < takenCount; ++k) {
        const Taken& t = taken[k];
        if (!t.print) continue;
        for (OutBlock* b = t.list; b; b = b->next)
            if (MayPrint() && (t.numbered ? !NumberedPrint(b->data, b->length, t.base)
                                          : fwrite_unlocked(b->data, 1, b->length, stdout) != b->length))
                NoteOutputError();
    }
    funlockfile(stdout);
    for (int k = 0; k < takenCount; ++k)
        for (OutBlock* b = taken[k].list; b;) {
            OutBlock* next = b->next;
            OutBlockGive(b);
            b = next;
        }
    takenCount = 0;
    takenHeld = 0;
    pthread_mutex_lock(&lock);
}

// One pass of the printer: everything that is ready at the head, in walk
// order. A file's header goes out before its first output, or with -a once
// the file was searched; a file with a report but no output (-0) gets it alone.
void PrintPass(void) {
    bool moved = false;  // the head moved: those waiting for it look again
    bool nextPart = false; // the head's next part is printing: a part of it may go
    bool fenced = false; // the last look, after the fence pair's fence
    // The paths of passed files are let go a block at a time: the files of
    // one block follow each other, and one atomic serves them all.
    PathBlock* passedIn = nullptr;
    size_t passed = 0;
    pthread_mutex_lock(&lock);
    for (;;) {
        uint64_t h = head.load(std::memory_order_relaxed);
        Slot* s = &slots[h % WINDOW];
        bool progress = false;
        const uint64_t published = tail.load(std::memory_order_acquire);
        while (h < published && s->printing < s->partCount) {
            Part* p = PartOf(s, s->printing);
            bool dropped = s->printing > s->cutAt;
            bool quiet = s->printing > s->quietAfter; // counted, not printed
            bool print = !discard && !dropped && !quiet &&
                         !breakSeen.load(std::memory_order_relaxed) &&
                         !outputError.load(std::memory_order_relaxed);
            if (p->first) {
                OutBlock* list = p->first;
                RUN_CHECK(held >= p->held);
                size_t size = p->held;
                p->first = p->last = nullptr;
                held -= p->held;
                heldNow.store(held, std::memory_order_relaxed);
                p->held = 0;
                bool header = print && !s->headerDone && HeadersShown();
                bool numbered = s->parts && s->printing > 0 && NumberedText();
                uint64_t base = headLines;
                s->headerDone |= header;
                if (header || takenCount == TAKEN_MOST ||
                    (takenCount && takenHeld + size > TAKEN_HOLD))
                    WriteTaken();
                if (header) {
                    // The header goes out before the unit's output, and the
                    // slot stays the head's meanwhile: its path lives.
                    pthread_mutex_unlock(&lock);
                    PrintHeader(s->path);
                    pthread_mutex_lock(&lock);
                }
                taken[takenCount++] = {list, print, numbered, base};
                takenHeld += size;
                progress = true;
                continue;
            }
            if (!IsDone(p)) break;
            if (!dropped) {
                s->bytes += p->bytes;
                if (s->parts) headLines += *PartLines(s, s->printing);
                s->matched |= p->matched;
            }
            // The record serves the part partRecords later.
            if (s->parts) memset(p, 0, sizeof *p);
            ++s->printing;
            RUN_CHECK(s->printing <= s->partCount);
            progress = true;
            nextPart = true;
        }
        if (h < published && s->printing == s->partCount && (s->parts || IsDone(&s->one))) {
            bool count = !discard && s->searched && !outputError.load(std::memory_order_relaxed);
            bool header = count && !s->headerDone && HeadersShown() &&
                          !breakSeen.load(std::memory_order_relaxed) &&
                          (s->matched || Settings.headerRequest == 2);
            char* path = s->path;
            PathBlock* pathIn = s->pathBlock;
            Part* parts = s->parts;
            if (count) {
                // The printer's alone (printers follow each other).
                filesCount.store(filesCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                totalBytes.store(totalBytes.load(std::memory_order_relaxed) + s->bytes,
                                 std::memory_order_relaxed);
                if (Settings.firstMode == 2 && s->matched) {
                    stopAll.store(1, std::memory_order_relaxed);
                    discard = true;
                    WakeAllForStop();
                }
            }
            memset(s, 0, sizeof *s);
            headLines = 0;
            // Release: the walk reuses the slot and the file's record once it sees this.
            head.store(h + 1, std::memory_order_release);
            moved = true;
            fenced = false;
            // The path's block is let go with the lock held, with the files
            // of the same block passed before it (a block is freed once per
            // many files): letting the lock go for every file passed cost
            // each pass two lock operations a file.
            if (pathIn != passedIn) {
                ReleasePath(passedIn, passed);
                passedIn = pathIn;
                passed = 0;
            }
            ++passed;
            if (header || parts) {
                if (header) WriteTaken(); // what came before it goes first
                pthread_mutex_unlock(&lock);
                if (header) PrintHeader(path);
                free(parts);
                pthread_mutex_lock(&lock);
            }
            continue;
        }
        if (progress) {
            fenced = false;
            continue;
        }
        // The head's unit is not ready: one more look after the fence, so
        // that a worker finishing it without the lock either is seen now or
        // sees the head and asks for a print.
        if (!fenced) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            fenced = true;
            continue;
        }
        // What was taken is written, and the head looked at again after it.
        if (takenCount) {
            WriteTaken();
            fenced = false;
            continue;
        }
        break;
    }
    ReleasePath(passedIn, passed);
    // Once the head has moved, those waiting for it look again; a pass that
    // found nothing new wakes nobody.
    Wakes later;
    // A new unit at the head may take the head's read buffer.
    if (moved || nextPart) WakeRoom(&later);
    if (moved) WakeWalkIfPaused(&later);
    // A queued file that is now the head's, where only the head's buffer is
    // free: an idle worker (it holds none) takes it with that one.
    if (moved) WakeForHeadsUnit(&later);
    // The head's split file may hand out its next part once the part before
    // is printed, also where the head did not move: its workers may all
    // have gone to sleep before this pass.
    if ((moved || nextPart) && PartTakeable()) WakeOneForWork(&later);
    // A failed write stops the run: nobody may wait for what will not come.
    if (outputError.load(std::memory_order_relaxed)) WakeAllForStop();
    pthread_mutex_unlock(&lock);
    later.Send();
}

} // namespace

void RequestPrint(void) {
    // Someone prints: it passes once more after this request.
    if (printWanted.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    unsigned seen;
    do {
        seen = printWanted.load(std::memory_order_acquire);
        PrintPass();
    } while (printWanted.fetch_sub(seen, std::memory_order_acq_rel) != seen);
}

bool OrderedStart(void) {
    if (!JobsStart()) return false;
    slots = static_cast<Slot*>(calloc(WINDOW, sizeof(Slot)));
    if (!slots) return false;
    return true;
}

namespace {

// Hands over the worker's finished files and its block, then holds it while
// its unit has no room (RoomFor). begin: before the unit begins, with no
// block to hand over.
void HoldForRoom(SearchWorker* w, bool begin) {
    pthread_mutex_lock(&lock);
    bool print = Publish(w); // before any wait: one of them may be the file at the head
    if (!begin) {
        print |= Append(w->seq, w->part, w->block);
        w->block = nullptr;
    }
    w->beginning = begin;
    bool room = RoomFor(w);
    if (room) w->beginning = 0;
    // Held before its file begins, it holds no buffer of the pool: the
    // files nearer the head need them (the worker takes one again after).
    Wakes later;
    if (!room && begin) PoolGive(w, &later, true);
    pthread_mutex_unlock(&lock);
    later.Send();
    // The head's output is printed by whoever prints; held for room, this
    // worker prints first if nobody does.
    if (print || !room) RequestPrint();
    if (room) return;
    pthread_mutex_lock(&lock);
    if (!RoomFor(w)) {
        roomWaiters[roomWaiterCount++] = w;
        do pthread_cond_wait(&w->roomWake, &lock);
        while (!RoomFor(w));
        for (int k = 0; k < roomWaiterCount; ++k)
            if (roomWaiters[k] == w) {
                roomWaiters[k] = roomWaiters[--roomWaiterCount];
                break;
            }
    }
    w->beginning = 0;
    pthread_mutex_unlock(&lock);
}

} // namespace

void HandOver(SearchWorker* w) {
    HoldForRoom(w, false);
}

void BeginFile(SearchWorker* w) {
    // Most of a tree's output comes from files whose output is handed over
    // only when they are done, which no HandOver holds: the budget of all
    // units behind the head holds them back before they begin. A worker held
    // goes on once they hold no more than WALK_HOLD (RoomFor), so that not
    // every one wakes at each block printed; the files close to the head
    // begin at once, or the printer would wait for each of them in turn.
    if (!FileMayBegin(w)) HoldForRoom(w, true);
}

bool FileMayBegin(const SearchWorker* w) {
    return heldNow.load(std::memory_order_relaxed) <= TOTAL_HOLD || StopSearching() ||
           w->seq < head.load(std::memory_order_relaxed) + BEGIN_NEAR;
}

void FinishFile(SearchWorker* w, FoundFile* f, uint64_t bytes, int searched) {
    // Once the file is marked done its record may be the walk's again: what
    // is needed of it is taken first, and its directory released.
    SplitFile* split = f->split;
    int part = f->part;
    HostDirRelease(f->dir);
    f->dir = nullptr;
    f = nullptr; // a whole file's record is the walk's again, a part's goes with its split
    Slot* s = &slots[w->seq % WINDOW];
    if (!split) {
        bool atOnce = false;
        // A listed file whose next file in walk order is this worker's
        // next: the lines of both are one piece of output, and go on in
        // the same block, with the later file (the one block of a run of
        // files is taken, handed over and printed once). A listing splits
        // no file, so the file taken next is the next searched.
        const bool carried = Settings.fileFindOnly && w->block && w->block->length != 0 &&
                             w->block->length < CARRY_HOLD && w->takenAt < w->takenCount &&
                             w->taken[w->takenAt]->seq == w->seq + 1;
        if (!w->block || w->block->length == 0 || carried) {
            // A whole file without output, the most common kind: no lock.
            // Its fields are published by the release of done.
            s->searched = searched;
            s->one.bytes = bytes;
            s->one.matched = w->matched;
            MarkDone(&s->one);
            // Alone, the worker asks for a few together (a report without
            // output, -0's, goes at once: after -1's first match nothing
            // more is searched).
            if (!oneWorker || w->matched || ++w->unprinted == UNPRINTED_MOST) {
                w->unprinted = 0;
                if (oneWorker) RequestPrint();
                else PrintIfHeadAfterDone(w->seq);
            }
        } else {
            // A whole file with output: handed over with the next few. Alone,
            // behind files done but not yet asked for, it goes at once with
            // them: the head waits at the oldest of them and nobody else
            // moves it, so -1's first match would otherwise stop the run only
            // once the worker's taken files are searched.
            atOnce = oneWorker && w->unprinted;
            SearchWorker::Finished& d = w->finished[w->finishedCount++];
            d = {w->seq, bytes, w->block, w->matched, searched};
            w->finishedHeld += w->block->length;
            w->block = nullptr;
        }
        // A few files, and little output, wait here (in no budget) to go
        // together; the oldest of them at the head goes at once, since the
        // output waits for it.
        if (w->finishedCount &&
            (atOnce || w->finishedCount == int(sizeof w->finished / sizeof w->finished[0]) ||
             w->finishedHeld >= FINISHED_HOLD ||
             w->finished[0].seq <= head.load(std::memory_order_relaxed)))
            OrderedPublish(w);
    } else {
        SplitFile* closing = nullptr;
        pthread_mutex_lock(&lock);
        bool print = Publish(w);
        Append(w->seq, w->part, w->block);
        w->block = nullptr;
        Part* p = PartOf(s, w->part);
        if (w->part == 0) s->searched = searched;
        p->bytes = bytes;
        *PartLines(s, w->part) = w->unitLines;
        p->matched = w->matched;
        MarkDone(p);
        print |= w->seq == head.load(std::memory_order_relaxed);
        RUN_CHECK(split->unfinished > 0);
        if (--split->unfinished == 0) closing = split;
        pthread_mutex_unlock(&lock);
        if (closing) CloseSplitFile(closing);
        if (print) RequestPrint();
    }
    // Parts other than 0 are handed out by TakeFoundFile; part 0 is the file.
    // The last file in hand after the walk lets idle workers end.
    if ((!split || part == 0) && filesInHand.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        walkDone.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&lock);
        WakeEveryIdle();
        pthread_mutex_unlock(&lock);
    }
}

void OrderedOneWorker(bool one) {
    oneWorker = one;
}

void OrderedPublish(SearchWorker* w) {
    if (w->finishedCount == 0) {
        if (w->unprinted) {
            w->unprinted = 0;
            RequestPrint();
        }
        return;
    }
    pthread_mutex_lock(&lock);
    bool print = Publish(w);
    pthread_mutex_unlock(&lock);
    if (print) RequestPrint();
}

void OrderedPublishBeforeWait(SearchWorker* w) {
    if (!w->block || w->block->length == 0) {
        OrderedPublish(w);
        return;
    }
    pthread_mutex_lock(&lock);
    bool print = Publish(w);
    print |= Append(w->seq, w->part, w->block);
    w->block = nullptr;
    pthread_mutex_unlock(&lock);
    if (print) RequestPrint();
}

void OrderedWorkerEnds(SearchWorker* w) {
    OrderedPublish(w);
    RequestPrint();
    // Parts of a file it split may still be read by others, through its
    // table: the last of them to close wakes it (CloseSplitFile).
    pthread_mutex_lock(&lock);
    while (w->splitsOpen.load(std::memory_order_acquire) > 0) pthread_cond_wait(&w->roomWake, &lock);
    pthread_mutex_unlock(&lock);
}

void OrderedEnd(void) {
    // Alone now: a last pass, though every worker's last request had one.
    RequestPrint();
    if (fflush(stdout) != 0) NoteOutputError();
    OutBlocksFree();
}
