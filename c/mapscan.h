// mapscan.h: the scan of a whole large file from mapped views of it
// (mapscan.cpp), on the worker that searches the file.
#pragma once

#include "run.h"

// The first chunks of a large file (32 MiB or more; TARVEX_MAP_SIZE=BYTES
// sets the least size, for tests) of `size` bytes opened as `stream`, not
// yet read, scanned from views of it as far as they deliver their bytes as
// stored: every whole chunk before the file's last byte, up to the first one
// that holds a CR (text mode); after a window that cost many page faults the
// next windows are read instead, and then one is mapped again (see
// TARVEX_MAP_FAULTS). The chunk borders, the scan state and the
// reports are those of the read path. Returns true when the file is done (a
// first match that ends it, a stop): *bytes is then all it delivered.
// Otherwise *bytes is the raw offset, a chunk border, up to which it
// delivered as stored (0 for a small file), the stream stands there, and
// w->scan and w->chunkBase are as the read path has them there: the read
// path goes on from it. A file cut shorter meanwhile (a read of a view
// faults) goes on by the read path from the chunk that found it, which
// delivers what is there now; that chunk reported nothing.
bool ScanMappedFile(SearchWorker* w, STREAM* stream, uint64_t size, uint64_t* bytes);

// Whether a file of `size` bytes is scanned from views of it (its parts too,
// when it is split).
bool MapsFile(uint64_t size);
// The parts of a split file that maps are this large: a multiple of the
// 2 MiB of a large page, at offsets of its multiples, so that each part's
// view maps the page cache's large pages whole.
const size_t MAP_PART_SIZE = 4 * 1024 * 1024;

enum MapPart {
    mapPartDone,  // every chunk up to `stop` is scanned
    mapPartRead,  // the read path goes on from *pos (a fault, a view refused, a
                  // stop, or windows to read after one that cost many faults)
    mapPartCR,    // text mode: the chunk at *pos holds a CR (nothing of it kept)
    mapPartFirst, // the first match, which will do, ends the chunk before *pos
};
// The chunks [at, stop) of a split file's part (chunk borders; the file's last
// byte lies after stop), in text mode with no CR before `at`, scanned from a
// view of them as ScanMappedFile scans a window: the scan state and the
// reports are those of the read path, from the state w has at `at`. A
// window that cost many page faults makes this worker read the next ones,
// in this part and in the parts it takes after it (w->mapReadLeft). w->chunkBase
// is *pos afterwards. Not for -n's text form, whose parts are read.
MapPart ScanMappedPart(SearchWorker* w, STREAM* stream, uint64_t at, uint64_t stop, uint64_t size,
                       uint64_t* pos);
