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
