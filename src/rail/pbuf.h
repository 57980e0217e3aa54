// The protobuf cursor: reads one protobuf message held in memory, field by
// field, straight from its bytes, without a protobuf library or generated
// code. Sub-messages, strings and packed runs are views into the same bytes.
//
//   pbuf m(bytes);
//   while (m.next()) switch (m.field()) { case 1: ...; default: m.skip(); }
//   if (!m.ok()) return fail(malformedText);
//
// Any structural fault (a varint longer than 10 bytes or cut short, a length
// running past the end, a group or undefined wire type in skip) makes the
// cursor fail: it stops, next() returns false from then on, values read return
// 0 or an empty view, and ok() is false. Nothing here allocates.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "console/result.h"

namespace rail {

// The text of the one malformed-data error shared by every protobuf parser.
inline constexpr std::string_view malformedText = "PBF: fehlerhafte Protobuf-Daten";

// The malformed-data error as a result value.
inline std::unexpected<Error> malformed() { return fail(std::string(malformedText)); }

// Zigzag decoding of the signed protobuf types (sint32, sint64).
inline int64_t zigzag(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

enum : uint32_t { wireVarint = 0, wireFixed64 = 1, wireBytes = 2, wireFixed32 = 5 };

class pbuf {
 public:
  // A cursor at the start of `msg`. The bytes must outlive the cursor and every
  // view it returns.
  explicit pbuf(std::string_view msg) : p_(msg.data()), end_(msg.data() + msg.size()) {}

  // Reads the next field key. Returns false at the end of the message and
  // after a fault. The key's wire type is not checked here (see skip).
  bool next() {
    if (p_ >= end_) return false;
    uint64_t key = varint();
    if (bad_) return false;
    field_ = key >> 3;
    wire_ = static_cast<uint32_t>(key & 7);
    return true;
  }

  // Field number and wire type of the key read by the last next().
  uint64_t field() const { return field_; }
  uint32_t wire() const { return wire_; }

  // One varint: up to 10 bytes of 7-bit groups, lowest first. 0 on a fault.
  uint64_t varint() {
    if (p_ < end_ && !(static_cast<uint8_t>(*p_) & 0x80)) return static_cast<uint8_t>(*p_++);
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return fault();
      uint8_t b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return fault();  // the tenth byte still had its high bit set
  }

  // A length-delimited value: a varint length L (taken as signed), then the
  // view of the next L bytes. Empty view and a fault when L is negative or
  // runs past the end.
  std::string_view bytes() {
    int64_t len = static_cast<int64_t>(varint());
    if (bad_) return {};
    if (len < 0 || len > end_ - p_) {
      fault();
      return {};
    }
    std::string_view v(p_, static_cast<size_t>(len));
    p_ += len;
    return v;
  }

  // Steps over the value of the field whose key next() has just read, by its
  // wire type: 0 varint, 1 eight bytes, 2 length-delimited, 5 four bytes.
  // Wire types 3, 4, 6 and 7 are a fault.
  void skip() {
    switch (wire_) {
      case wireVarint: varint(); break;
      case wireFixed64: advance(8); break;
      case wireBytes: bytes(); break;
      case wireFixed32: advance(4); break;
      default: fault();
    }
  }

  // Reads the value of a repeated varint field whose key next() has just read
  // and calls fn(uint64_t) once per element with the raw varint. Wire type 0
  // is one element (unpacked encoding); any other wire type is taken as a
  // packed, length-delimited run of varints. A varint cut short inside the run
  // is a fault; elements before it have been handed to fn.
  template <class F>
  void packed(F&& fn) {
    if (wire_ == wireVarint) {
      uint64_t v = varint();
      if (!bad_) fn(v);
      return;
    }
    std::string_view run = bytes();
    if (bad_) return;
    pbuf r(run);
    while (r.p_ < r.end_) {
      uint64_t v = r.varint();
      if (r.bad_) {
        fault();
        return;
      }
      fn(v);
    }
  }

  // Steps over the value of a repeated varint field as packed() reads it and
  // returns the number of elements, with the same faults, but decodes none.
  size_t countPacked() {
    if (wire_ == wireVarint) {
      varint();
      return bad_ ? 0 : 1;
    }
    std::string_view run = bytes();
    if (bad_) return 0;
    auto n = countRun(run);
    if (!n) fault();
    return n.value_or(0);
  }

  // The number of varints in a packed run, or nothing when one is longer
  // than 10 bytes or the run ends inside one (the faults of packed()).
  static std::optional<size_t> countRun(std::string_view run) {
    size_t n = 0;
    unsigned more = 0;  // continuation bytes in a row
    const char* p = run.data();
    const char* end = p + run.size();
    // Eight bytes at a time: their high bits as one byte, lowest address in
    // bit 0. A row of ten continuation bytes spans at least one whole word
    // of them, so a word's inner rows (at most 7) never matter.
    for (; end - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
      const uint64_t bits = (w >> 7) & 0x0101010101010101u;  // one per byte
      const auto high = static_cast<uint8_t>(bits * 0x0102040810204080u >> 56);
      if (high == 0xFF) {
        more += 8;
        if (more >= 10) return std::nullopt;
        continue;
      }
      if (more + static_cast<unsigned>(std::countr_one(high)) >= 10) return std::nullopt;
      more = static_cast<unsigned>(std::countl_one(high));
      n += 8 - (bits * 0x0101010101010101u >> 56);  // the bytes that end a varint
    }
    for (; p < end; ++p) {
      if (static_cast<uint8_t>(*p) & 0x80) {
        if (++more == 10) return std::nullopt;  // a tenth byte with its high bit set
      } else {
        ++n;
        more = 0;
      }
    }
    if (more != 0) return std::nullopt;  // cut short at the end of the run
    return n;
  }

  // The varint at p, which countRun has found whole; p moves past it.
  static uint64_t checkedVarint(const char*& p) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(*p++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }

  // The bytes not read yet.
  std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

  // True while no fault has happened.
  bool ok() const { return !bad_; }

  // The malformed-data error after a fault, success otherwise.
  Result<void> status() const {
    if (bad_) return malformed();
    return {};
  }

 private:
  uint64_t fault() {
    bad_ = true;
    p_ = end_;
    return 0;
  }
  void advance(int64_t n) {
    if (n > end_ - p_) {
      fault();
      return;
    }
    p_ += n;
  }

  const char* p_;
  const char* end_;
  uint64_t field_ = 0;
  uint32_t wire_ = 0;
  bool bad_ = false;
};

}  // namespace rail
