#include "rail/extract.h"

#include <algorithm>
#include <array>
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
#include "rail/large.h"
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

// Refs of all kept ways, in the order the ways were kept: in segments of
// 2^23 ids (64 MiB, above any allocator threshold, so that each segment is
// mapped and unmapped as a whole), appended without ever moving.
class refStore {
 public:
  static constexpr unsigned bits = 23;
  static constexpr size_t segment = size_t{1} << bits;

  size_t size() const { return n_; }
  int64_t operator[](size_t i) const { return segs_[i >> bits][i & (segment - 1)]; }
  void append(std::span<const int64_t> ids) {
    for (int64_t id : ids) {
      if ((n_ & (segment - 1)) == 0) {
        segs_.push_back(std::make_unique_for_overwrite<int64_t[]>(segment));
        adviseLarge(segs_.back().get(), segment * sizeof(int64_t));
      }
      segs_.back()[n_ & (segment - 1)] = id;
      ++n_;
    }
  }
  void clear() {
    std::vector<std::unique_ptr<int64_t[]>>().swap(segs_);
    n_ = 0;
  }

 private:
  std::vector<std::unique_ptr<int64_t[]>> segs_;
  size_t n_ = 0;
};

// What the first walk gathers; shared by its workers under mu. The kept ways
// go to d.Ways (ID, codes and texts set, NodeFirst/NodeCount their range of
// refs), their texts to d.Texts.
struct firstWalk {
  std::mutex mu;
  RailData d;
  railBuilder texts{d};
  refStore refs;
  std::vector<int64_t> nodeBlobs;  // offsets of the blobs the second walk must read
  std::vector<int64_t> peeked;     // offsets of the blobs only looked into
  size_t blocks = 0;
};

// The fewest bytes a group can take that holds a way the first walk keeps:
// the group's key and length (2), the way's key and length (2), one key and
// one value (2 each, unpacked) and two refs (4, packed or not).
constexpr int64_t smallestKeptGroup = 12;

// What the start of a block tells: whether it holds nodes and no kept way,
// or how much of its start it takes to tell.
struct peekVerdict {
  std::optional<bool> nodesOnly;  // nothing: not yet told
  size_t need = 0;                // then: the bytes of the start that tell more
};

// Whether a block of `size` bytes holds nodes and no kept way, judged from
// its first bytes `prefix`: true when its first group is one run of dense
// nodes and what follows that group is too short to hold a kept way (the
// granularity and offsets some writers put last); false when the block must
// be read whole to tell; otherwise how many first bytes would tell more (the
// fields before the first group, mostly the string table, are stepped over
// by their lengths, so that far is all that is asked for).
peekVerdict nodesOnly(std::string_view prefix, int64_t size) {
  constexpr size_t head = 32;  // room for a group's key and length and its first field's
  const auto whole = static_cast<uint64_t>(size);
  size_t at = 0;  // where the next field of the block starts
  for (;;) {
    pbuf m(prefix.substr(std::min(at, prefix.size())));
    if (at > prefix.size() || !m.next()) return {std::nullopt, at + head};
    if (m.wire() != wireBytes) {
      m.skip();
      if (!m.ok()) return {std::nullopt, at + head};
      at = prefix.size() - m.rest().size();
      continue;
    }
    const uint64_t len = m.varint();
    if (!m.ok()) return {std::nullopt, at + head};
    const size_t body = prefix.size() - m.rest().size();
    if (len > whole || body > whole - len) return {false};  // beyond the declared size: read it whole
    if (m.field() != 2) {
      at = body + static_cast<size_t>(len);
      continue;
    }
    pbuf g(m.rest());  // the first group, which may reach beyond the prefix
    if (!g.next()) return {std::nullopt, body + head};
    if (g.field() != 2 || g.wire() != wireBytes) return {false};
    const uint64_t dense = g.varint();
    if (!g.ok()) return {std::nullopt, body + head};
    const uint64_t groupHead = prefix.size() - g.rest().size() - body;  // key and length of the dense run
    if (len < groupHead || dense != len - groupHead) return {false};    // more than the dense run in the group
    return {whole - body - len < smallestKeptGroup};
  }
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
  // The kept ways of this block; their texts are views into the block.
  struct kept {
    railWay w;
    std::array<std::string_view, 4> texts;
  };
  std::vector<kept> ways;
  std::vector<int64_t> refs;
  Result<void> r;
  if (railway) {
    r = b.wayTags(
        [&](int64_t id, std::span<const uint32_t> keys, std::span<const uint32_t> vals, const wayRefs& wayRefs) {
          if (wayRefs.size() < 2) return;
          // Only a way with a railway key, plain or life-cycle, can be kept.
          if (std::ranges::none_of(keys, [&](uint32_t k) {
                return k < b.strings.size() && (codes[k] == keyRailway || codes[k] == keyLife);
              }))
            return;
          auto t = classify(b.strings, codes, keys, vals);
          if (!t) return;
          railWay w;
          w.ID = id;
          w.Kind = t->Kind;
          w.Life = t->Life;
          w.Flags = t->Flags;
          w.Service = t->Service;
          w.MaxSpeed = t->MaxSpeed;
          w.NodeFirst = static_cast<uint32_t>(refs.size());  // within this block, for now
          w.NodeCount = static_cast<uint32_t>(std::min<size_t>(wayRefs.size(), UINT32_MAX));
          ways.push_back({w, {t->Name, t->Ref, t->TrackRef, t->Usage}});
          wayRefs.appendTo(refs);
          refs.resize(w.NodeFirst + w.NodeCount);
        });
  }
  std::lock_guard lk(walk.mu);
  // Room for a million ways at once: every buffer the list grows through is
  // then large enough to be mapped and given back as a whole, instead of
  // staying behind in a worker's heap when it is left for a larger one.
  if (!ways.empty() && walk.d.Ways.capacity() == 0) reserveLarge(walk.d.Ways, size_t{1} << 20);
  const size_t base = walk.refs.size();  // checked against 2^32 after the walk
  for (kept& k : ways) {
    k.w.Name = walk.texts.text(k.texts[0]);
    k.w.Ref = walk.texts.text(k.texts[1]);
    k.w.TrackRef = walk.texts.text(k.texts[2]);
    k.w.Usage = walk.texts.text(k.texts[3]);
    k.w.NodeFirst = static_cast<uint32_t>(base + k.w.NodeFirst);
    walk.d.Ways.push_back(k.w);
  }
  walk.refs.append(refs);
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

// Runs fn(begin, end) over `parts` even ranges of [0, n), one task each.
template <class F>
void parallelRanges(size_t n, size_t parts, F&& fn) {
  parallelFor(parts, [&](size_t p) { fn(n * p / parts, n * (p + 1) / parts); });
}

// The node-id array: every node id referenced by a kept way once, ascending;
// a node's position in it is its node index. Held compactly: the ids are cut
// into buckets of 2^shift ids by their offset from the smallest, a table
// gives each bucket's first position, and each id is stored as the offset cut
// to K. With K = uint16_t (shift at most 16) an id takes 2 bytes; uint64_t
// keeps the whole offset, for id ranges too wide for a small table.
template <class K>
class idTable {
 public:
  // Built from all refs, on up to workerCount() tasks; lo and hi are the
  // smallest and largest of them.
  idTable(const refStore& refs, int64_t lo, int64_t hi, unsigned shift) : lo_(lo), shift_(shift) {
    const size_t total = refs.size();
    const size_t buckets = static_cast<size_t>(offset(hi) >> shift) + 1;
    reserveLarge(start_, buckets + 1);
    start_.assign(buckets + 1, 0);
    const size_t parts = std::max<size_t>(1, std::min<size_t>(workerCount(), total / 65536));
    // How many refs fall into each bucket, then where each bucket begins.
    parallelRanges(total, parts, [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        std::atomic_ref(start_[bucket(refs[i]) + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    for (size_t b = 0; b < buckets; ++b) start_[b + 1] += start_[b];
    // Every ref's key into its bucket, then each bucket sorted and without
    // repeats, then the buckets moved together.
    keys_ = std::make_unique_for_overwrite<K[]>(total);
    adviseLarge(keys_.get(), total * sizeof(K));
    {
      std::vector<uint32_t> at(start_.begin(), start_.end() - 1);
      parallelRanges(total, parts, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          int64_t id = refs[i];
          keys_[std::atomic_ref(at[bucket(id)]).fetch_add(1, std::memory_order_relaxed)] = key(id);
        }
      });
    }
    std::vector<uint32_t> distinct(buckets);
    parallelRanges(buckets, parts, [&](size_t from, size_t to) {
      for (size_t b = from; b < to; ++b) {
        K* first = keys_.get() + start_[b];
        K* last = keys_.get() + start_[b + 1];
        std::sort(first, last);
        distinct[b] = static_cast<uint32_t>(std::unique(first, last) - first);
      }
    });
    size_t n = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const K* from = keys_.get() + start_[b];
      start_[b] = static_cast<uint32_t>(n);
      std::copy(from, from + distinct[b], keys_.get() + n);
      n += distinct[b];
    }
    start_[buckets] = static_cast<uint32_t>(n);
    n_ = n;
  }

  // Number of distinct ids.
  size_t size() const { return n_; }

  // find() for ids that mostly come in ascending order (the nodes of a
  // block): each lookup goes on from where the last one in the same bucket
  // ended instead of searching the bucket anew. One task per cursor.
  class cursor {
   public:
    explicit cursor(const idTable& t) : t_(t) {}
    size_t find(int64_t id) {
      if (id < t_.lo_) return t_.n_;
      const uint64_t off = t_.offset(id);
      const uint64_t b = off >> t_.shift_;
      if (b + 1 >= t_.start_.size()) return t_.n_;
      const K k = static_cast<K>(off);
      if (b != bucket_ || k < last_) {
        bucket_ = b;
        end_ = t_.keys_.get() + t_.start_[b + 1];
        at_ = std::lower_bound(static_cast<const K*>(t_.keys_.get() + t_.start_[b]), end_, k);
      }
      last_ = k;
      while (at_ != end_ && *at_ < k) ++at_;
      return at_ != end_ && *at_ == k ? static_cast<size_t>(at_ - t_.keys_.get()) : t_.n_;
    }

   private:
    const idTable& t_;
    uint64_t bucket_ = UINT64_MAX;
    K last_ = 0;
    const K* at_ = nullptr;
    const K* end_ = nullptr;
  };

  // Index of id, or size() when absent.
  size_t find(int64_t id) const {
    if (id < lo_) return n_;
    const uint64_t off = offset(id);
    const uint64_t b = off >> shift_;
    if (b + 1 >= start_.size()) return n_;
    const K* first = keys_.get() + start_[b];
    const K* last = keys_.get() + start_[b + 1];
    const K k = static_cast<K>(off);
    const K* at = std::lower_bound(first, last, k);
    return at != last && *at == k ? static_cast<size_t>(at - keys_.get()) : n_;
  }

 private:
  uint64_t offset(int64_t id) const { return static_cast<uint64_t>(id) - static_cast<uint64_t>(lo_); }
  size_t bucket(int64_t id) const { return static_cast<size_t>(offset(id) >> shift_); }
  K key(int64_t id) const { return static_cast<K>(offset(id)); }

  int64_t lo_;
  unsigned shift_;
  std::vector<uint32_t> start_;  // bucket -> first position; one more at the end
  std::unique_ptr<K[]> keys_;
  size_t n_ = 0;
};

// The first walk. Most data blobs of a file hold nodes only: such a blob is
// inflated only as far as its first group when that group is one run of
// dense nodes and the block's declared size (raw_size) leaves no room for a
// kept way after it. Every other blob is read whole, also one that holds
// nodes and then ways.
Result<void> searchWays(const std::string& path, firstWalk& walk) {
  return forEachBlob(path, "ways", [&](const pbfBlob& blob, workerScratch& w) -> Result<void> {
    inflater in(blob, w.buf);
    const int64_t size = blob.zlib ? blob.raw : static_cast<int64_t>(blob.dataLen);
    // The start first; more only as far as it takes to tell.
    size_t n = 4096;
    for (int step = 0; step < 8 && size > 0; ++step) {
      auto start = in.upTo(n);
      if (!start) return std::unexpected(start.error());
      const peekVerdict v = nodesOnly(*start, size);
      if (v.nodesOnly == true) {
        std::lock_guard lk(walk.mu);
        walk.nodeBlobs.push_back(blob.offset);
        walk.peeked.push_back(blob.offset);
        ++walk.blocks;
        return {};
      }
      // Read it whole when that is the verdict, when the block has ended, or
      // when telling would take a good part of it.
      if (v.nodesOnly == false || start->size() < n || v.need <= n || v.need > size_t{1} << 20) break;
      n = v.need;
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
  return waysOfBlock(b, probe) && probe.d.Ways.empty();
}

// The pieces of the ways of `d` (ordered by id; each way's nodes a range of
// NodeRefs): the runs of found nodes of each way, at least 2 long. Ways whose
// nodes were all found stay as they are; the pieces of a split way are
// subranges of its range.
void splitAtMissing(RailData& d, const std::vector<uint64_t>& found) {
  auto isFound = [&](uint32_t k) { return (found[k / 64] >> (k % 64) & 1) != 0; };
  auto forPieces = [&](const railWay& w, auto&& emit) {
    const uint32_t* idx = d.NodeRefs.data() + w.NodeFirst;
    uint32_t runStart = 0;
    for (uint32_t i = 0; i <= w.NodeCount; ++i) {
      if (i < w.NodeCount && isFound(idx[i])) continue;
      if (i - runStart >= 2) emit(w.NodeFirst + runStart, i - runStart);
      runStart = i + 1;
    }
  };
  // Counted first, each range of ways on its own task ...
  const size_t ways = d.Ways.size();
  const size_t parts = std::max<size_t>(1, std::min<size_t>(workerCount(), ways / 4096));
  std::vector<size_t> first(parts + 1, 0);
  std::atomic<bool> whole{true};
  parallelFor(parts, [&](size_t p) {
    size_t count = 0;
    for (size_t i = ways * p / parts; i < ways * (p + 1) / parts; ++i)
      forPieces(d.Ways[i], [&](uint32_t, uint32_t n) {
        ++count;
        if (n != d.Ways[i].NodeCount) whole = false;
      });
    if (count != ways * (p + 1) / parts - ways * p / parts) whole = false;
    first[p + 1] = count;
  });
  if (whole) return;
  // ... then, when some way lost nodes, filled in place.
  for (size_t p = 0; p < parts; ++p) first[p + 1] += first[p];
  std::vector<railWay> pieces(first[parts]);
  parallelFor(parts, [&](size_t p) {
    size_t k = first[p];
    for (size_t i = ways * p / parts; i < ways * (p + 1) / parts; ++i)
      forPieces(d.Ways[i], [&](uint32_t from, uint32_t n) {
        railWay& piece = pieces[k++];
        piece = d.Ways[i];
        piece.NodeFirst = from;
        piece.NodeCount = n;
      });
  });
  d.Ways = std::move(pieces);
}

// Fills Lat and Lon (and `found`, one bit per node) from the node blobs of
// the second walk. A blob the first walk only looked into, judged by its
// declared size, must be as long as declared; when it is not and holds a
// way the first walk would have kept, the file fails ("PBF: ...").
template <class K>
Result<void> readCoordinates(const std::string& path, const idTable<K>& ids, firstWalk& walk, RailData& d,
                             std::vector<uint64_t>& found) {
  const size_t n = ids.size();
  return forEachBlob(
      path, "nodes",
      [&](const pbfBlob& blob, workerScratch& w) -> Result<void> {
        auto bytes = blob.decode(w.buf);
        if (!bytes) return std::unexpected(bytes.error());
        const int64_t size = static_cast<int64_t>(bytes->size());
        // A block only looked into whose declared size was wrong is read as
        // the first walk would have read it; the others for their nodes alone.
        const bool misjudged =
            blob.zlib && size != blob.raw && std::binary_search(walk.peeked.begin(), walk.peeked.end(), blob.offset);
        if (auto r = misjudged ? parseBlock(*bytes, w.block) : parseBlockNodes(*bytes, w.block); !r) return r;
        const pbfBlock& b = w.block;
        if (misjudged && !clean(b))
          return fail(
              format("PBF: Block mit Gleisen länger als angegeben (raw_size %d, entpackt %d Bytes)", blob.raw, size));
        typename idTable<K>::cursor at(ids);
        return b.nodes([&](int64_t id, int32_t lat, int32_t lon) {
          size_t k = at.find(id);
          if (k == n) return;
          d.Lat[k] = lat;
          d.Lon[k] = lon;
          // Workers set bits of the same word at once: atomically.
          std::atomic_ref(found[k / 64]).fetch_or(uint64_t{1} << (k % 64), std::memory_order_relaxed);
        });
      },
      [&](int64_t offset) { return !std::binary_search(walk.nodeBlobs.begin(), walk.nodeBlobs.end(), offset); });
}

// The second half of the extraction, with the node-id array held in keys of
// type K: node indexes for the refs, the coordinates, the pieces.
template <class K>
Result<RailData> finish(const std::string& path, const fileStamp& stamp, int64_t start, firstWalk& walk, int64_t lo,
                        int64_t hi, unsigned shift) {
  RailData& d = walk.d;
  // A task of its own sorts the ways by id while the node ids are worked
  // out; ways of one id stay in the order they were kept.
  std::jthread sorter([&] {
    std::sort(d.Ways.begin(), d.Ways.end(), [](const railWay& a, const railWay& b) {
      return a.ID != b.ID ? a.ID < b.ID : a.NodeFirst < b.NodeFirst;
    });
  });

  const size_t refTotal = walk.refs.size();
  std::optional<idTable<K>> ids;
  ids.emplace(walk.refs, lo, hi, shift);
  const size_t n = ids->size();
  logf("OSM-Daten: %d Gleisabschnitte mit %d Punkten gefunden, lese Koordinaten ...", d.Ways.size(), n);
  dbg("OSM-Daten: Punkte sortiert nach %d ms", nowMs() - start);

  // Refs become node indexes; the ids themselves are needed no more.
  reserveLarge(d.NodeRefs, refTotal);
  d.NodeRefs.resize(refTotal);
  const size_t parts = std::max<size_t>(1, std::min<size_t>(workerCount(), refTotal / 65536));
  parallelRanges(refTotal, parts, [&](size_t from, size_t to) {
    // A way's nodes often have ascending ids: a cursor takes them in stride.
    typename idTable<K>::cursor at(*ids);
    for (size_t i = from; i < to; ++i) d.NodeRefs[i] = static_cast<uint32_t>(at.find(walk.refs[i]));
  });
  walk.refs.clear();

  reserveLarge(d.Lat, n);
  reserveLarge(d.Lon, n);
  d.Lat.assign(n, 0);
  d.Lon.assign(n, 0);
  std::vector<uint64_t> found;
  reserveLarge(found, (n + 63) / 64);
  found.assign((n + 63) / 64, 0);
  std::sort(walk.nodeBlobs.begin(), walk.nodeBlobs.end());
  std::sort(walk.peeked.begin(), walk.peeked.end());
  auto r = readCoordinates(path, *ids, walk, d, found);
  sorter.join();
  // The second walk found the blobs where the first one saw them only if
  // the file stayed the same in between.
  if (stampOf(path) != stamp) return std::unexpected(changedWhileRead(path));
  if (!r) return std::unexpected(r.error());
  ids.reset();
  dbg("OSM-Daten: Koordinaten gelesen nach %d ms", nowMs() - start);

  splitAtMissing(d, found);
  d.Version = 1;
  logf("OSM-Daten: fertig in %s – %d Gleisabschnitte.", durationText(nowMs() - start), d.Ways.size());
  return std::move(d);
}

}  // namespace

Result<RailData> extractRail(const std::string& path) {
  const int64_t start = nowMs();
  const fileStamp stamp = stampOf(path);
  firstWalk walk;
  auto r = searchWays(path, walk);
  if (!r) return std::unexpected(r.error());
  dbg("OSM-Daten: Gleise gesucht nach %d ms; %d von %d Blöcken mit Knoten, %d nur angesehen", nowMs() - start,
      walk.nodeBlobs.size(), walk.blocks, walk.peeked.size());
  const size_t refTotal = walk.refs.size();
  if (refTotal > std::numeric_limits<uint32_t>::max()) return fail(format("PBF: zu viele Gleispunkte (%d)", refTotal));

  // The smallest and largest id, and from them the form of the node-id
  // array: about eight refs to a bucket, 2-byte keys where the table of
  // buckets stays small enough for them.
  const size_t parts = std::max<size_t>(1, std::min<size_t>(workerCount(), refTotal / 65536));
  std::vector<std::pair<int64_t, int64_t>> bounds(
      parts, {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()});
  parallelFor(parts, [&](size_t p) {
    for (size_t i = refTotal * p / parts; i < refTotal * (p + 1) / parts; ++i) {
      bounds[p].first = std::min(bounds[p].first, walk.refs[i]);
      bounds[p].second = std::max(bounds[p].second, walk.refs[i]);
    }
  });
  int64_t lo = 0, hi = 0;
  if (refTotal != 0) {
    lo = std::ranges::min(bounds).first;
    hi = std::ranges::max(bounds, {}, &std::pair<int64_t, int64_t>::second).second;
  }
  const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  unsigned shift = 0;
  while (shift < 63 && (range >> shift) > std::max<size_t>(refTotal / 8, 1)) ++shift;
  if (shift <= 16 || (range >> 16) <= refTotal / 2)
    return finish<uint16_t>(path, stamp, start, walk, lo, hi, std::min(shift, 16u));
  return finish<uint64_t>(path, stamp, start, walk, lo, hi, shift);
}

}  // namespace rail
