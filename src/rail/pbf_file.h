// OSM PBF files: a sequence of blobs (a length-prefixed BlobHeader, then a
// Blob), read one at a time, inflated and checked, and walked in parallel by a
// pool of workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"
#include "rail/pbf_block.h"

namespace rail {

// Loading progress of the current walk in per mille: the "ways" walk moves it
// from 0 to 500, the "nodes" walk from 500 to 1000. Never reset. Written by
// forEachBlock, read by "/rail/info"; any task may read it.
extern std::atomic<int64_t> railProgress;

// Replication time (s since the Unix epoch) of the latest OSMHeader that
// carried one; 0 when none did. Written by checkHeader; read by the loader.
extern std::atomic<int64_t> headerTime;

// Limits on what a file may declare: a BlobHeader of at most 64 KiB, a stored
// Blob of 1 byte to 64 MiB, and an inflated block of at most 32 MiB (the
// format's own maximum block size).
inline constexpr int64_t maxBlobHeader = 64 * 1024;
inline constexpr int64_t maxBlobSize = 64 * 1024 * 1024;
inline constexpr int64_t maxBlockSize = 32 * 1024 * 1024;

// A sequential source of bytes: an open file, or bytes in memory (tests and
// fuzzing).
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads up to n bytes into buf. Returns the count, 0 only at the end of the
  // data, or the system's read error.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // For a source that holds its bytes in memory: the next n bytes (fewer only
  // at the end of the data) as a view, read like read() but not copied; valid
  // as long as the source. Nothing from other sources: they are read.
  virtual std::optional<std::string_view> view(size_t) { return std::nullopt; }
};

// What tells one version of a file from another: its size and modification
// time (in the file system's own ticks).
struct fileStamp {
  int64_t size = -1;  // -1: the file could not be looked at
  int64_t mtime = 0;
  bool operator==(const fileStamp&) const = default;
};

// The stamp of the file at `path` (UTF-8) as it is now.
fileStamp stampOf(const std::string& path);

// "<name> wurde während des Lesens verändert (gekürzt, ersetzt oder neu
// geschrieben) – bitte erst danach austauschen": a file that was not the same
// from the start to the end of its reading.
Error changedWhileRead(const std::string& path);

// An open file for sequential reading, mapped into memory where the system
// allows (then read in place through view(); a part cut off meanwhile reads
// as zeros, see platform::mappedFile), else read through a stream. Closed
// when destroyed.
class fileSource : public byteSource {
 public:
  // Opens `path` (UTF-8). Fails with "<name> kann nicht geöffnet werden: <reason>".
  static Result<std::unique_ptr<fileSource>> open(const std::string& path);
  ~fileSource() override;
  Result<size_t> read(char* buf, size_t n) override;
  std::optional<std::string_view> view(size_t n) override;
  // The file's size as the file system reports it; 0 when unknown.
  int64_t size() const { return size_; }
  // Lets the memory of a mapped file's bytes before `offset` go (they are
  // read again when touched); nothing for a file read through a stream. Any
  // task.
  void releaseBefore(int64_t offset) const;
  // Whether the file is no longer the one opened: bytes of it were gone when
  // read (they read as zeros), or its size or time differ from those at
  // opening. Asked once the reading is over (after the tasks that read views
  // of it are joined).
  bool changed() const;

 private:
  struct impl;
  explicit fileSource(std::unique_ptr<impl> i, int64_t size, std::string name);
  std::unique_ptr<impl> impl_;
  int64_t size_;
  std::string name_;
};

// Bytes in memory, read front to back. The bytes must outlive the source.
class memorySource : public byteSource {
 public:
  explicit memorySource(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view rest_;
};

// One blob as stored in the file.
struct pbfBlob {
  std::string kind;          // BlobHeader type: "OSMHeader", "OSMData" or anything else
  std::vector<char> msg;     // the Blob message as read, unless `inPlace` holds it
  std::string_view inPlace;  // the Blob message where its source holds it (memory, a mapped file), or empty
  size_t dataOff = 0;        // where the payload lies in the message
  size_t dataLen = 0;
  bool zlib = false;   // the payload came from zlib_data and must be inflated
  int64_t raw = 0;     // declared uncompressed size (raw_size); 0 when absent
  int64_t offset = 0;  // file offset of the blob's length prefix (set by forEachBlock)

  // The Blob message: in place, or as read into msg.
  std::string_view message() const { return inPlace.data() ? inPlace : std::string_view(msg.data(), msg.size()); }
  // The payload as stored: the raw message or the zlib stream.
  std::string_view data() const { return {message().data() + dataOff, dataLen}; }

  // The uncompressed message. A raw blob gives data() itself; a zlib blob is
  // inflated into `buf` (reused: its size is kept as capacity) and the view
  // points into it, valid until buf is next changed. Errors: a declared
  // raw_size below 0 or above maxBlockSize, an output above maxBlockSize
  // ("PBF: ..."), or the decompressor's own error ("PBF: zlib: ...").
  Result<std::string_view> decode(std::vector<char>& buf) const;
};

// The Adler-32 checksum of a zlib stream over `bytes`, going on from `adler`
// (1 for a fresh stream): the same value as zlib's adler32().
uint32_t adler32Of(std::string_view bytes, uint32_t adler = 1);

// Inflates one blob step by step into a buffer: first as much as a caller
// needs to look at the start of the block, later, if at all, the rest. For a
// raw blob every step gives the whole payload. Used by one task at a time.
class inflater {
 public:
  // `blob` and `buf` must outlive the inflater; buf is reused as in decode.
  inflater(const pbfBlob& blob, std::vector<char>& buf);
  ~inflater();
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  // Inflates until at least n bytes are out or the stream has ended; returns
  // everything inflated so far. Errors as decode.
  Result<std::string_view> upTo(size_t n);
  // Inflates to the end of the stream; returns the whole block.
  Result<std::string_view> all() { return upTo(SIZE_MAX); }

 private:
  const pbfBlob& blob_;
  std::vector<char>& buf_;
  struct state;
  std::unique_ptr<state> z_;
  size_t used_ = 0;
  bool ended_ = false;
  std::optional<Error> err_;
};

// Reads the next blob from `in` into `out` (reusing its storage): a copy, or
// from a source that gives views (a mapped file) a view of the Blob message
// in place, valid as long as the source. Returns the bytes consumed (4 +
// header length + datasize), or 0 when the data ended cleanly before a new
// blob. Errors: "PBF: BlobHeader zu groß (%d)", "PBF:
// ungültige Blob-Größe %d", the lzma/zstd message, the malformed-data error,
// "PBF: unerwartetes Dateiende" for a blob cut off partway, and read errors.
Result<int64_t> readBlob(byteSource& in, pbfBlob& out);

// Inflates an OSMHeader blob, accepts only the required features
// "OsmSchema-V0.6", "DenseNodes", "HistoricalInformation" and
// "Sort.Type_then_ID" ("PBF: nicht unterstütztes Merkmal %q" otherwise) and
// stores a replication timestamp, when present, to headerTime.
Result<void> checkHeader(const pbfBlob& blob);

// A function applied to each data block by the workers of forEachBlock. It is
// called from several tasks at once, in no fixed order.
using blockFn = std::function<Result<void>(const pbfBlock&)>;

// Which data blobs a walk may pass over without inflating them: called by the
// reading task with a blob's file offset; true passes it over. Progress and
// error checks still count the blob.
using blobSkip = std::function<bool(int64_t offset)>;

// Walks the file at `path` (UTF-8): the calling task reads the blobs in order
// and checks headers; up to 8 workers (the number of processors) inflate and
// parse the data blobs handed over through a queue of 16 and call fn on each.
// A file that changed while it was walked (fileSource::changed) fails with
// changedWhileRead, before any other error (what was read of it may be
// anything).
// `label` is "ways" or "nodes": it picks the half of railProgress this walk
// fills and the text of the progress line logged every 3 seconds. Returns the
// first error of the reading task, else the first error of a worker, each
// followed by "(Block bei Byte N)" with the file offset of the blob where it
// was met; blobs
// already queued are still handed to fn after an error. Blobs of other kinds
// are ignored. Called by one task at a time.
Result<void> forEachBlock(const std::string& path, std::string_view label, const blockFn& fn,
                          const blobSkip& skip = {});

// What a worker of forEachBlob keeps from blob to blob: a buffer to inflate
// into and a block to parse into, both reused.
struct workerScratch {
  std::vector<char> buf;
  pbfBlock block;
};

// A function applied to each stored data blob by the workers of forEachBlob,
// with the worker's own scratch. Called from several tasks at once, in no
// fixed order.
using blobFn = std::function<Result<void>(const pbfBlob&, workerScratch&)>;

// The walk of forEachBlock (same reading, queue, workers, progress, header
// checks and errors), handing each data blob to fn as stored, so that fn can
// inflate as much of it as it needs. forEachBlock is forEachBlob with a fn
// that decodes and parses the whole block.
Result<void> forEachBlob(const std::string& path, std::string_view label, const blobFn& fn, const blobSkip& skip = {});

// The number of workers forEachBlock starts: processors at start, 1 to 8.
int workerCount();

}  // namespace rail
