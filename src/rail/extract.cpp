#include "rail/extract.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "console/clock.h"
#include "console/format.h"
#include "console/log.h"
#include "rail/pbf_file.h"
#include "rail/tags.h"

namespace rail {

std::string durationText(int64_t ms) {
  int64_t s = (ms + 500) / 1000;
  if (s < 60) return format("%ds", s);
  if (s < 3600) return format("%dm%ds", s / 60, s % 60);
  return format("%dh%dm%ds", s / 3600, s % 3600 / 60, s % 60);
}

namespace {

// A kept way before its coordinates are known, packed small: its texts live
// in the text of its chunk, its refs in the chunk's ref array.
struct rawWay {
  int64_t id;
  uint32_t refStart, refCount;
  uint32_t textStart, nameLen, refLen, trackRefLen, usageLen;
  uint8_t kind, life, flags, service;
  uint16_t maxSpeed;
};

// The kept ways of one block.
struct chunk {
  std::vector<rawWay> ways;
  std::vector<int64_t> refs;   // node ids, until they are turned into indexes
  std::vector<uint32_t> idx;   // node indexes, afterwards
  std::string text;
};

// What the first walk gathers; shared by its workers under mu.
struct firstWalk {
  std::mutex mu;
  std::vector<chunk> chunks;
  std::vector<int64_t> nodeBlobs;  // offsets of the blobs the second walk must read
  std::vector<int64_t> peeked;     // offsets of the blobs only looked into
  size_t blocks = 0;
};

// Whether the first group of a block holds nodes, judged from the first
// bytes of the block alone; nothing when they do not tell.
std::optional<bool> firstGroupHoldsNodes(std::string_view prefix) {
  pbuf m(prefix);
  while (m.next()) {
    if (m.field() == 2 && m.wire() == wireBytes) {
      uint64_t len = m.varint();  // the group itself may reach beyond the prefix
      pbuf g(m.rest());
      if (!m.ok() || len < 2 || !g.next()) return std::nullopt;
      return (g.field() == 1 || g.field() == 2) && g.wire() == wireBytes;
    }
    m.skip();
  }
  return std::nullopt;
}

// True when a group of the block holds nodes, or when its groups cannot be
// read (the second walk then reads the blob and meets the fault itself).
bool mayHoldNodes(const pbfBlock& b) {
  for (std::string_view g : b.groups) {
    pbuf grp(g);
    while (grp.next()) {
      if ((grp.field() == 1 || grp.field() == 2) && grp.wire() == wireBytes) return true;
      grp.skip();
    }
    if (!grp.ok()) return true;
  }
  return false;
}

Result<void> waysOfBlock(const pbfBlock& b, firstWalk& walk) {
  const bool nodes = mayHoldNodes(b);
  uint8_t small[32];
  std::vector<uint8_t> large;
  uint8_t* codes = small;
  if (b.strings.size() > sizeof small) {
    large.resize(b.strings.size());
    codes = large.data();
  }
  bool railway = false;
  for (size_t i = 0; i < b.strings.size(); ++i) {
    codes[i] = tagKey(b.strings[i]);
    railway |= codes[i] == keyRailway || codes[i] == keyLife;
  }
  chunk c;
  Result<void> r;
  if (railway) {
    r = b.ways([&](int64_t id, std::span<const uint32_t> keys, std::span<const uint32_t> vals,
                   std::span<const int64_t> refs) {
      if (refs.size() < 2) return;
      auto w = classify(b.strings, codes, keys, vals);
      if (!w) return;
      rawWay rw{id,
                static_cast<uint32_t>(c.refs.size()),
                static_cast<uint32_t>(refs.size()),
                static_cast<uint32_t>(c.text.size()),
                static_cast<uint32_t>(w->Name.size()),
                static_cast<uint32_t>(w->Ref.size()),
                static_cast<uint32_t>(w->TrackRef.size()),
                static_cast<uint32_t>(w->Usage.size()),
                w->Kind,
                w->Life,
                w->Flags,
                w->Service,
                w->MaxSpeed};
      c.ways.push_back(rw);
      c.refs.insert(c.refs.end(), refs.begin(), refs.end());
      c.text += w->Name;
      c.text += w->Ref;
      c.text += w->TrackRef;
      c.text += w->Usage;
    });
  }
  std::lock_guard lk(walk.mu);
  if (!c.ways.empty()) {
    c.ways.shrink_to_fit();
    c.refs.shrink_to_fit();
    c.text.shrink_to_fit();
    walk.chunks.push_back(std::move(c));
  }
  if (nodes) walk.nodeBlobs.push_back(b.offset);
  ++walk.blocks;
  return r;
}

// Runs fn(i) for i in [0, n) on up to workerCount() tasks.
template <class F>
void parallelFor(size_t n, F&& fn) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> ts;
  for (int t = 1; t < workerCount(); ++t) ts.emplace_back(run);
  run();
  for (auto& t : ts) t.join();
}

// The node-id array. Its memory is left uninitialised on allocation and
// first written by the tasks that fill it.
struct idArray {
  std::unique_ptr<int64_t[]> p;
  size_t n = 0;
  std::span<const int64_t> view() const { return {p.get(), n}; }
};

// The node-id array of all refs of the chunks: every id once, ascending.
// Built on up to workerCount() tasks, each sorting one range of ids.
idArray nodeIds(const std::vector<chunk>& chunks, size_t refTotal) {
  const size_t parts = std::max<size_t>(1, std::min<size_t>(workerCount(), refTotal / 65536));
  // Range bounds from an even sample of the refs.
  std::vector<int64_t> sample;
  const size_t every = std::max<size_t>(1, refTotal / (parts * 256));
  size_t seen = 0;
  for (const chunk& c : chunks)
    for (int64_t id : c.refs)
      if (seen++ % every == 0) sample.push_back(id);
  std::sort(sample.begin(), sample.end());
  std::vector<int64_t> bound(parts - 1);
  for (size_t p = 1; p < parts; ++p) bound[p - 1] = sample[sample.size() * p / parts];

  std::vector<std::vector<int64_t>> part(parts);
  parallelFor(parts, [&](size_t p) {
    const int64_t lo = p ? bound[p - 1] : std::numeric_limits<int64_t>::min();
    const bool top = p + 1 == parts;
    const int64_t hi = top ? 0 : bound[p];
    std::vector<int64_t>& v = part[p];
    v.reserve(refTotal / parts + refTotal / (parts * 4));
    for (const chunk& c : chunks)
      for (int64_t id : c.refs)
        if (id >= lo && (top || id < hi)) v.push_back(id);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  });
  std::vector<size_t> at(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) at[p + 1] = at[p] + part[p].size();
  idArray ids{std::unique_ptr<int64_t[]>(new int64_t[at[parts]]), at[parts]};
  parallelFor(parts, [&](size_t p) {
    std::copy(part[p].begin(), part[p].end(), ids.p.get() + at[p]);
    std::vector<int64_t>().swap(part[p]);
  });
  return ids;
}

// Finds ids in the node-id array: a table over the id range (one entry per
// 2^shift ids, about one per eight ids) narrows each binary search to a few
// neighbouring entries.
class idIndex {
 public:
  explicit idIndex(std::span<const int64_t> ids) : ids_(ids) {
    if (ids.empty()) return;
    lo_ = ids.front();
    uint64_t range = static_cast<uint64_t>(ids.back()) - static_cast<uint64_t>(lo_);
    while ((range >> shift_) > ids.size() / 8) ++shift_;
    size_t buckets = static_cast<size_t>(range >> shift_) + 2;
    start_.resize(buckets);
    size_t k = 0;
    for (size_t b = 0; b < buckets; ++b) {
      while (k < ids.size() && bucket(ids[k]) < b) ++k;
      start_[b] = static_cast<uint32_t>(k);
    }
  }
  std::span<const int64_t> ids() const { return ids_; }

  // The position of the first id not less than id.
  size_t lowerBound(int64_t id) const {
    if (ids_.empty() || id <= lo_) return 0;
    if (id > ids_.back()) return ids_.size();
    size_t b = bucket(id);
    return std::lower_bound(ids_.begin() + start_[b], ids_.begin() + start_[b + 1], id) - ids_.begin();
  }
  // Index of id, or ids.size() when absent.
  size_t find(int64_t id) const {
    size_t k = lowerBound(id);
    return k < ids_.size() && ids_[k] == id ? k : ids_.size();
  }

 private:
  size_t bucket(int64_t id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) - static_cast<uint64_t>(lo_)) >> shift_);
  }
  std::span<const int64_t> ids_;
  int64_t lo_ = 0;
  unsigned shift_ = 0;
  std::vector<uint32_t> start_;
};

// Finds a run of ids in the node-id array. Ids in ascending order, as the
// nodes of a block usually are, move a position forward through the array;
// any other id starts a fresh search.
class idCursor {
 public:
  explicit idCursor(const idIndex& ix) : ix_(ix), ids_(ix.ids()) {}
  // Index of id, or ids.size() when absent.
  size_t find(int64_t id) {
    const size_t n = ids_.size();
    if (!started_ || id < last_) {
      pos_ = ix_.lowerBound(id);
      started_ = true;
    } else if (pos_ < n && ids_[pos_] < id) {
      size_t step = 1, lo = pos_;  // ids_[lo] < id
      while (lo + step < n && ids_[lo + step] < id) {
        lo += step;
        step *= 2;
      }
      pos_ = std::lower_bound(ids_.begin() + lo + 1, ids_.begin() + std::min(n, lo + step), id) - ids_.begin();
    }
    last_ = id;
    return pos_ < n && ids_[pos_] == id ? pos_ : n;
  }

 private:
  const idIndex& ix_;
  std::span<const int64_t> ids_;
  size_t pos_ = 0;
  int64_t last_ = 0;
  bool started_ = false;
};

// The first walk. Most data blobs of a file hold nodes only, and their ways
// would come after their nodes; with `peek` such a blob is inflated only as
// far as its first group, and the second walk, which inflates it anyway,
// checks that it held no kept way (clean()).
Result<void> searchWays(const std::string& path, firstWalk& walk, bool peek) {
  return forEachBlob(path, "ways", [&](const pbfBlob& blob, workerScratch& w) -> Result<void> {
    inflater in(blob, w.buf);
    for (size_t n : {size_t{4096}, size_t{65536}}) {
      if (!peek) break;
      auto start = in.upTo(n);
      if (!start) return std::unexpected(start.error());
      if (start->size() < n) break;  // the whole block is out already
      auto nodes = firstGroupHoldsNodes(*start);
      if (!nodes) continue;
      if (!*nodes) break;
      std::lock_guard lk(walk.mu);
      walk.nodeBlobs.push_back(blob.offset);
      walk.peeked.push_back(blob.offset);
      ++walk.blocks;
      return {};
    }
    auto bytes = in.all();
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = parseBlock(*bytes, w.block); !r) return r;
    w.block.offset = blob.offset;
    return waysOfBlock(w.block, walk);
  });
}

// True when the first walk, had it read the whole block, would have kept
// nothing of it and met no error.
bool clean(const pbfBlock& b) {
  firstWalk probe;
  return waysOfBlock(b, probe) && probe.chunks.empty();
}

// The extraction; `start` is when it began, `peek` as in searchWays.
Result<RailData> extract(const std::string& path, int64_t start, bool peek) {
  firstWalk walk;
  auto r = searchWays(path, walk, peek);
  if (!r) return std::unexpected(r.error());
  dbg("OSM-Daten: Gleise gesucht nach %d ms; %d von %d Blöcken mit Knoten, %d nur angesehen", nowMs() - start,
      walk.nodeBlobs.size(), walk.blocks, walk.peeked.size());

  // The kept ways in id order, as (id, chunk << 32 | index).
  size_t kept = 0, refTotal = 0;
  for (auto& c : walk.chunks) {
    kept += c.ways.size();
    refTotal += c.refs.size();
  }
  std::vector<std::pair<int64_t, uint64_t>> order;
  order.reserve(kept);
  for (size_t ci = 0; ci < walk.chunks.size(); ++ci) {
    auto& c = walk.chunks[ci];
    for (size_t wi = 0; wi < c.ways.size(); ++wi) order.emplace_back(c.ways[wi].id, uint64_t{ci} << 32 | wi);
  }
  // Tasks of their own sort the ways and, below, allocate the result arrays,
  // while the workers go on.
  std::jthread sorter([&] { std::sort(order.begin(), order.end()); });

  // The node-id array: every referenced id once, ascending.
  idArray ids = nodeIds(walk.chunks, refTotal);
  const size_t n = ids.n;
  if (n > std::numeric_limits<uint32_t>::max()) return fail(format("PBF: zu viele Gleispunkte (%d)", n));
  logf("OSM-Daten: %d Gleisabschnitte mit %d Punkten gefunden, lese Koordinaten ...", kept, n);

  // Refs become node indexes; the ids themselves are needed no more.
  dbg("OSM-Daten: Punkte sortiert nach %d ms", nowMs() - start);
  RailData d;
  d.Version = 1;
  std::vector<uint8_t> found;  // one byte each: workers write neighbouring entries at once
  std::jthread allocator([&] {
    d.Lat.assign(n, 0);
    d.Lon.assign(n, 0);
    found.assign(n, 0);
  });
  const idIndex index(ids.view());
  parallelFor(walk.chunks.size(), [&](size_t ci) {
    chunk& c = walk.chunks[ci];
    c.idx.resize(c.refs.size());
    for (size_t i = 0; i < c.refs.size(); ++i) c.idx[i] = static_cast<uint32_t>(index.find(c.refs[i]));
    std::vector<int64_t>().swap(c.refs);
  });

  allocator.join();
  // Most ways become one piece: room for them is made during the walk.
  allocator = std::jthread([&] {
    d.Ways.reserve(kept + kept / 16);
    d.Ways.resize(kept);
  });
  std::sort(walk.nodeBlobs.begin(), walk.nodeBlobs.end());
  std::sort(walk.peeked.begin(), walk.peeked.end());
  std::atomic<bool> missed{false};
  r = forEachBlock(
      path, "nodes",
      [&](const pbfBlock& b) {
        if (std::binary_search(walk.peeked.begin(), walk.peeked.end(), b.offset) && !clean(b)) missed = true;
        idCursor at(index);
        return b.nodes([&](int64_t id, int32_t lat, int32_t lon) {
          size_t k = at.find(id);
          if (k == n) return;
          d.Lat[k] = lat;
          d.Lon[k] = lon;
          found[k] = 1;
        });
      },
      [&](int64_t offset) { return !std::binary_search(walk.nodeBlobs.begin(), walk.nodeBlobs.end(), offset); });
  allocator.join();
  sorter.join();
  if (!r) return std::unexpected(r.error());
  ids = idArray{};
  dbg("OSM-Daten: Koordinaten gelesen nach %d ms", nowMs() - start);
  if (missed) {
    // A block held nodes first and kept ways after them: start over and
    // read every block whole.
    dbg("OSM-Daten: Block mit Knoten und Gleisen, lese alles erneut");
    std::vector<chunk>().swap(walk.chunks);
    decltype(order)().swap(order);
    std::vector<uint8_t>().swap(found);
    d = RailData{};
    return extract(path, start, false);
  }

  // Pieces: the runs of present nodes of each way, at least 2 long.
  auto forPieces = [&](const chunk& c, const rawWay& w, auto&& emit) {
    const uint32_t* idx = c.idx.data() + w.refStart;
    uint32_t runStart = 0;
    for (uint32_t i = 0; i <= w.refCount; ++i) {
      if (i < w.refCount && found[idx[i]]) continue;
      if (i - runStart >= 2) emit(idx + runStart, idx + i);
      runStart = i + 1;
    }
  };
  // Counted first, then filled in place, each range of ways on its own task.
  const size_t parts = std::max<size_t>(1, std::min<size_t>(workerCount(), order.size() / 4096));
  std::vector<size_t> first(parts + 1, 0);
  parallelFor(parts, [&](size_t p) {
    size_t count = 0;
    for (size_t i = order.size() * p / parts; i < order.size() * (p + 1) / parts; ++i) {
      const chunk& c = walk.chunks[order[i].second >> 32];
      forPieces(c, c.ways[order[i].second & 0xffffffff], [&](const uint32_t*, const uint32_t*) { ++count; });
    }
    first[p + 1] = count;
  });
  for (size_t p = 0; p < parts; ++p) first[p + 1] += first[p];
  d.Ways.resize(first[parts]);
  parallelFor(parts, [&](size_t p) {
    size_t k = first[p];
    for (size_t i = order.size() * p / parts; i < order.size() * (p + 1) / parts; ++i) {
      const chunk& c = walk.chunks[order[i].second >> 32];
      const rawWay& w = c.ways[order[i].second & 0xffffffff];
      forPieces(c, w, [&](const uint32_t* from, const uint32_t* to) {
        railWay& piece = d.Ways[k++];
        piece.ID = w.id;
        piece.Kind = w.kind;
        piece.Life = w.life;
        piece.Flags = w.flags;
        piece.Service = w.service;
        piece.MaxSpeed = w.maxSpeed;
        std::string_view t(c.text.data() + w.textStart, w.nameLen + w.refLen + w.trackRefLen + w.usageLen);
        piece.Name = t.substr(0, w.nameLen);
        piece.Ref = t.substr(w.nameLen, w.refLen);
        piece.TrackRef = t.substr(w.nameLen + w.refLen, w.trackRefLen);
        piece.Usage = t.substr(w.nameLen + w.refLen + w.trackRefLen);
        piece.Nodes.assign(from, to);
      });
    }
  });

  logf("OSM-Daten: fertig in %s – %d Gleisabschnitte.", durationText(nowMs() - start), d.Ways.size());
  return d;
}

} // namespace

Result<RailData> extractRail(const std::string& path) { return extract(path, nowMs(), true); }

} // namespace rail
