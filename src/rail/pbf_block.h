// OSM PBF primitive blocks: the string table, the coordinate scaling and the
// primitive groups of one inflated data blob, and the iteration over its ways
// and nodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"
#include "rail/pbuf.h"

namespace rail {

namespace detail {

// Working arrays of the iterations, kept by a block and reused by every
// iteration over it and over what it is parsed into next.
struct blockScratch {
  std::vector<uint32_t> keys, vals;
  std::vector<int64_t> refs;
  std::vector<int64_t> ids, lats, lons;
};

}  // namespace detail

// The node refs of one way as the block holds them: counted and checked, but
// decoded only when asked for, so that the ways a walk passes over cost no
// decoding. Valid during the call that hands it over.
class wayRefs {
 public:
  explicit wayRefs(std::string_view way, size_t count) : way_(way), count_(count) {}
  // Number of refs.
  size_t size() const { return count_; }
  // Appends the refs, delta-decoded, to `out`.
  void appendTo(std::vector<int64_t>& out) const;

 private:
  std::string_view way_;  // the whole Way message, already checked
  size_t count_;
};

// One parsed PrimitiveBlock. The strings are copies and stay valid as long as
// the block; the group views point into the block bytes given to parseBlock,
// which must outlive the block.
struct pbfBlock {
  std::vector<std::string> strings;      // string table in file order; entry 0 is "" by convention
  int64_t gran = 100;                    // granularity, nanodegrees
  int64_t latOff = 0;                    // latitude offset, nanodegrees
  int64_t lonOff = 0;                    // longitude offset, nanodegrees
  std::vector<std::string_view> groups;  // raw PrimitiveGroup messages, file order
  int64_t offset = 0;                    // file offset of the blob it came from (set by the file walk)

  // Calls fn(int64_t id, std::span<const uint32_t> keys, std::span<const uint32_t> vals,
  // std::span<const int64_t> refs) once per way, in file order. keys and vals
  // are string-table indexes (low 32 bits of each value, not checked against
  // the table); refs are node ids, delta-decoded. The three arrays are reused
  // for the next way: fn must copy what it keeps and must not start another
  // iteration over the same block. Returns the malformed-data error on a
  // structural fault; calls made before it stand. One task at a time per block.
  template <class F>
  Result<void> ways(F&& fn) const;

  // As ways, but fn(int64_t id, std::span<const uint32_t> keys,
  // std::span<const uint32_t> vals, const wayRefs& refs) gets the refs
  // undecoded (counted and checked: the same faults end the iteration).
  template <class F>
  Result<void> wayTags(F&& fn) const;

  // Calls fn(int64_t id, int32_t lat, int32_t lon) once per node, dense and
  // plain, in file order, with coordinates in 1e-7 degree: (offset + gran x
  // stored) / 100, truncated toward zero. Dense arrays of unequal length and
  // every structural fault return the malformed-data error; calls made before
  // it stand. fn must not start another iteration over the same block. One
  // task at a time per block.
  template <class F>
  Result<void> nodes(F&& fn) const;

 private:
  mutable detail::blockScratch scratch_;
};

// Parses the PrimitiveBlock message `bytes` into `out`, reusing its storage.
// Groups are not parsed yet. On error `out` holds what was read so far.
Result<void> parseBlock(std::string_view bytes, pbfBlock& out);

// The same, with the string table only checked, not kept (out.strings stays
// empty): for a walk that reads nodes alone.
Result<void> parseBlockNodes(std::string_view bytes, pbfBlock& out);

// The same, into a fresh block.
Result<pbfBlock> parseBlock(std::string_view bytes);

// ---- implementation -------------------------------------------------------

namespace detail {

// Coordinate in 1e-7 degree from a stored value, in wrapping 64-bit
// arithmetic so that hostile values cannot overflow.
inline int32_t coord(int64_t off, int64_t gran, int64_t stored) {
  int64_t nano =
      static_cast<int64_t>(static_cast<uint64_t>(off) + static_cast<uint64_t>(gran) * static_cast<uint64_t>(stored));
  return static_cast<int32_t>(nano / 100);
}

inline int64_t addWrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace detail

template <class F>
Result<void> pbfBlock::ways(F&& fn) const {
  return wayTags([&](int64_t id, std::span<const uint32_t> keys, std::span<const uint32_t> vals, const wayRefs& refs) {
    scratch_.refs.clear();
    refs.appendTo(scratch_.refs);
    fn(id, keys, vals, std::span<const int64_t>(scratch_.refs));
  });
}

template <class F>
Result<void> pbfBlock::wayTags(F&& fn) const {
  detail::blockScratch& s = scratch_;
  for (std::string_view g : groups) {
    pbuf grp(g);
    while (grp.next()) {
      if (grp.field() != 3 || grp.wire() != wireBytes) {
        grp.skip();
        continue;
      }
      const std::string_view way = grp.bytes();
      pbuf w(way);
      int64_t id = 0;
      size_t refs = 0;
      s.keys.clear();
      s.vals.clear();
      while (w.next()) {
        switch (w.field()) {
          case 1: id = static_cast<int64_t>(w.varint()); break;
          case 2: w.packed([&](uint64_t v) { s.keys.push_back(static_cast<uint32_t>(v)); }); break;
          case 3: w.packed([&](uint64_t v) { s.vals.push_back(static_cast<uint32_t>(v)); }); break;
          case 8: refs += w.countPacked(); break;
          default: w.skip();
        }
      }
      if (!w.ok()) return malformed();
      fn(id, std::span<const uint32_t>(s.keys), std::span<const uint32_t>(s.vals), wayRefs(way, refs));
    }
    if (!grp.ok()) return malformed();
  }
  return {};
}

inline void wayRefs::appendTo(std::vector<int64_t>& out) const {
  pbuf w(way_);
  int64_t acc = 0;
  while (w.next()) {
    if (w.field() != 8) {
      w.skip();
      continue;
    }
    w.packed([&](uint64_t v) {
      acc = detail::addWrap(acc, zigzag(v));
      out.push_back(acc);
    });
  }
}

template <class F>
Result<void> pbfBlock::nodes(F&& fn) const {
  detail::blockScratch& s = scratch_;
  for (std::string_view g : groups) {
    pbuf grp(g);
    while (grp.next()) {
      if (grp.field() == 2 && grp.wire() == wireBytes) {
        const std::string_view dense = grp.bytes();
        // The usual form: each of ids, lats and lons one packed run. They are
        // checked and counted first, then decoded side by side, unstored.
        std::string_view runs[3];  // ids, lats, lons
        bool usual = true;
        pbuf d(dense);
        while (d.next()) {
          const int at = d.field() == 1 ? 0 : d.field() == 8 ? 1 : d.field() == 9 ? 2 : -1;
          if (at < 0) {
            d.skip();
          } else if (d.wire() == wireBytes && runs[at].data() == nullptr) {
            runs[at] = d.bytes();
          } else {
            usual = false;
            break;
          }
        }
        if (usual) {
          if (!d.ok()) return malformed();
          const auto n = pbuf::countRun(runs[0]);
          if (!n || n != pbuf::countRun(runs[1]) || n != pbuf::countRun(runs[2])) return malformed();
          const char *pi = runs[0].data(), *pa = runs[1].data(), *po = runs[2].data();
          int64_t id = 0, lat = 0, lon = 0;
          for (size_t i = 0; i < *n; ++i) {
            id = detail::addWrap(id, zigzag(pbuf::checkedVarint(pi)));
            lat = detail::addWrap(lat, zigzag(pbuf::checkedVarint(pa)));
            lon = detail::addWrap(lon, zigzag(pbuf::checkedVarint(po)));
            fn(id, detail::coord(latOff, gran, lat), detail::coord(lonOff, gran, lon));
          }
          continue;
        }
        d = pbuf(dense);
        s.ids.clear();
        s.lats.clear();
        s.lons.clear();
        int64_t id = 0, lat = 0, lon = 0;
        while (d.next()) {
          switch (d.field()) {
            case 1: d.packed([&](uint64_t v) { s.ids.push_back(id = detail::addWrap(id, zigzag(v))); }); break;
            case 8: d.packed([&](uint64_t v) { s.lats.push_back(lat = detail::addWrap(lat, zigzag(v))); }); break;
            case 9: d.packed([&](uint64_t v) { s.lons.push_back(lon = detail::addWrap(lon, zigzag(v))); }); break;
            default: d.skip();
          }
        }
        if (!d.ok() || s.ids.size() != s.lats.size() || s.ids.size() != s.lons.size()) return malformed();
        for (size_t i = 0; i < s.ids.size(); ++i)
          fn(s.ids[i], detail::coord(latOff, gran, s.lats[i]), detail::coord(lonOff, gran, s.lons[i]));
      } else if (grp.field() == 1 && grp.wire() == wireBytes) {
        pbuf n(grp.bytes());
        int64_t id = 0, lat = 0, lon = 0;
        while (n.next()) {
          switch (n.field()) {
            case 1: id = zigzag(n.varint()); break;
            case 8: lat = zigzag(n.varint()); break;
            case 9: lon = zigzag(n.varint()); break;
            default: n.skip();
          }
        }
        if (!n.ok()) return malformed();
        fn(id, detail::coord(latOff, gran, lat), detail::coord(lonOff, gran, lon));
      } else {
        grp.skip();
      }
    }
    if (!grp.ok()) return malformed();
  }
  return {};
}

}  // namespace rail
