// pbf-shift: gives every object of a sorted .osm.pbf a new id after the
// largest one in the file, as `osmium renumber -s NEXT,NEXT,NEXT` does, but
// streaming, without a map from old to new ids.
//
// Per type (nodes, ways, relations) the objects in the file keep their order
// and are numbered from NEXT on: the k-th smallest id becomes NEXT + k - 1. Ids
// that are only referred to (way nodes, relation members not in the file)
// follow after them, in id order. Where the ids of a type run densely from 1
// that is NEXT - 1 added to each. For files written by osmium renumber this
// is the numbering osmium gives (it numbers the missing members in the order
// it meets them, which there is their id order).
//
// Two passes over the input: the first collects which ids are there and which
// are referred to (one bit per id, in chunks: a few MB per 100 million ids),
// the second rewrites block by block, a batch of blocks at a time on all
// cores. Only ids change: the id fields, the way refs, the dense node ids and
// the member ids are re-encoded, every other field is copied byte for byte,
// and each block is deflated again.
#pragma once

#include <cstdint>
#include <string>

#include "console/result.h"

namespace pbfshift {

struct options {
  int64_t next = 0;       // the first new id; 0: one past the largest id in the file
  int level = -1;         // zlib level of the rewritten blocks (-1: zlib's default)
  int threads = 0;        // 0: one per core
  bool progress = false;  // a line on stderr every few seconds
};

struct summary {
  int64_t next = 0;                            // the first new id
  int64_t nodes = 0, ways = 0, relations = 0;  // objects in the file
  int64_t blobs = 0;                           // blobs written
};

// Reads `in` and writes the renumbered file to `out` (not the same file).
// Errors, in German: the reader's for a damaged file, negative ids, new ids
// that would pass 2^63-1, a file that changed between the passes, and the
// system's when writing. A failed run leaves no output file.
Result<summary> shiftFile(const std::string& in, const std::string& out, const options& opt);

}  // namespace pbfshift
