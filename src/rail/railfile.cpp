#include "rail/railfile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "console/format.h"
#include "platform/platform.h"
#include "rail/large.h"

namespace rail {

// ---------------------------------------------------------------- writing

namespace {

// Where encoded bytes go: a string, or only their count (to size a message
// before it is written), or pieces handed to a sink.
struct byteCount {
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(const char*, size_t k) { n += k; }
};

// Hands what is appended to `sink` in pieces of at least `piece` bytes (the
// last one smaller); after the sink's first error nothing more reaches it.
class pieceOut {
 public:
  pieceOut(const ByteSink& sink, size_t piece, size_t total) : sink_(sink), piece_(piece) {
    buf_.reserve(std::min(piece, total) + 16);
  }
  void push_back(char c) {
    buf_.push_back(c);
    if (buf_.size() >= piece_) flush();
  }
  void append(const char* p, size_t k) {
    buf_.append(p, k);
    if (buf_.size() >= piece_) flush();
  }
  // Hands over what is left; returns the first error of the sink.
  Result<void> finish() {
    if (!buf_.empty()) flush();
    return status_;
  }

 private:
  void flush() {
    if (status_) status_ = sink_(buf_);
    buf_.clear();
  }
  const ByteSink& sink_;
  size_t piece_;
  std::string buf_;
  Result<void> status_;
};

template <class Out>
void putU(Out& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[9];
  const int n = (std::bit_width(v) + 7) / 8;
  buf[0] = static_cast<char>(-n);
  for (int i = 0; i < n; ++i) buf[n - i] = static_cast<char>(v >> (8 * i));
  out.append(buf, static_cast<size_t>(n) + 1);
}

template <class Out>
void putI(Out& out, int64_t v) {
  putU(out, v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}

template <class Out>
void putS(Out& out, std::string_view s) {
  putU(out, s.size());
  out.append(s.data(), s.size());
}

}  // namespace

void putUint(std::string& out, uint64_t v) { putU(out, v); }

void putInt(std::string& out, int64_t v) { putI(out, v); }

void putString(std::string& out, std::string_view s) { putS(out, s); }

void putMessage(std::string& out, std::string_view body) {
  putUint(out, body.size());
  out.append(body);
}

namespace {

enum : int64_t { idRailData = 64, idInt32s = 65, idRailWay = 66, idUint32s = 67, idWays = 68 };

// Writes the fields of one record: each non-zero field as (delta, value),
// then the closing 0 byte.
template <class Out>
class RecordWriter {
 public:
  explicit RecordWriter(Out& out) : out_(out) {}
  Out& field(int pos) {
    putU(out_, static_cast<uint64_t>(pos - prev_));
    prev_ = pos;
    return out_;
  }
  void end() { out_.push_back(0); }

 private:
  Out& out_;
  int prev_ = -1;
};

void putCommon(std::string& out, std::string_view name, int64_t id) {
  RecordWriter r(out);
  putString(r.field(0), name);
  putInt(r.field(1), id);
  r.end();
}

std::string arrayTypeDef(int64_t id, std::string_view name, int64_t elem) {
  std::string b;
  putInt(b, -id);
  RecordWriter wire(b);
  RecordWriter slice(wire.field(1));
  putCommon(slice.field(0), name, id);
  putInt(slice.field(1), elem);
  slice.end();
  wire.end();
  return b;
}

struct FieldSpec {
  std::string_view name;
  int64_t type;
};

std::string recordTypeDef(int64_t id, std::string_view name, std::initializer_list<FieldSpec> fields) {
  std::string b;
  putInt(b, -id);
  RecordWriter wire(b);
  RecordWriter rec(wire.field(2));
  putCommon(rec.field(0), name, id);
  putUint(rec.field(1), fields.size());
  for (const FieldSpec& f : fields) {
    RecordWriter fr(b);
    putString(fr.field(0), f.name);
    putInt(fr.field(1), f.type);
    fr.end();
  }
  rec.end();
  wire.end();
  return b;
}

template <class Out, class T, class Put>
void putArray(RecordWriter<Out>& r, int pos, const std::vector<T>& v, Put put) {
  if (v.empty()) return;
  Out& out = r.field(pos);
  putU(out, v.size());
  for (const T& x : v) put(out, x);
}

template <class Out>
void putWay(Out& out, const RailData& d, const railWay& w) {
  RecordWriter r(out);
  if (w.ID) putI(r.field(0), w.ID);
  if (w.Kind) putU(r.field(1), w.Kind);
  if (w.Life) putU(r.field(2), w.Life);
  if (w.Flags) putU(r.field(3), w.Flags);
  if (w.Service) putU(r.field(4), w.Service);
  if (w.MaxSpeed) putU(r.field(5), w.MaxSpeed);
  int pos = 6;
  for (uint32_t t : {w.Name, w.Ref, w.TrackRef, w.Usage}) {
    if (!d.text(t).empty()) putS(r.field(pos), d.text(t));
    ++pos;
  }
  if (w.NodeCount != 0) {
    Out& o = r.field(10);
    putU(o, w.NodeCount);
    for (uint32_t n : d.nodes(w)) putU(o, n);
  }
  r.end();
}

// The body of the value message: the type number and the RailData record.
template <class Out>
void putValue(Out& out, const RailData& d) {
  putI(out, idRailData);
  RecordWriter r(out);
  if (d.Version) putI(r.field(0), d.Version);
  if (!d.Source.empty()) putS(r.field(1), d.Source);
  if (d.SrcSize) putI(r.field(2), d.SrcSize);
  if (d.SrcMod) putI(r.field(3), d.SrcMod);
  if (d.DataTime) putI(r.field(4), d.DataTime);
  auto putCoord = [](Out& o, int32_t v) { putI(o, v); };
  putArray(r, 5, d.Lat, putCoord);
  putArray(r, 6, d.Lon, putCoord);
  putArray(r, 7, d.Ways, [&](Out& o, const railWay& w) { putWay(o, d, w); });
  r.end();
}

}  // namespace

Result<void> writeRailData(const RailData& d, const ByteSink& sink, size_t piece) {
  const std::string defs[] = {
      recordTypeDef(idRailData, "RailData",
                    {{"Version", typeInt},
                     {"Source", typeString},
                     {"SrcSize", typeInt},
                     {"SrcMod", typeInt},
                     {"DataTime", typeInt},
                     {"Lat", idInt32s},
                     {"Lon", idInt32s},
                     {"Ways", idWays}}),
      arrayTypeDef(idInt32s, "[]int32", typeInt),
      arrayTypeDef(idWays, "[]railWay", idRailWay),
      recordTypeDef(idRailWay, "railWay",
                    {{"ID", typeInt},
                     {"Kind", typeUint},
                     {"Life", typeUint},
                     {"Flags", typeUint},
                     {"Service", typeUint},
                     {"MaxSpeed", typeUint},
                     {"Name", typeString},
                     {"Ref", typeString},
                     {"TrackRef", typeString},
                     {"Usage", typeString},
                     {"Nodes", idUint32s}}),
      arrayTypeDef(idUint32s, "[]uint32", typeUint),
  };
  for (const std::string& body : defs) {
    std::string msg;
    putMessage(msg, body);
    if (auto r = sink(msg); !r) return r;
  }
  // The value message: its size worked out first, so that its byte count
  // leads and the body goes out as it is encoded, never held whole.
  byteCount size;
  putValue(size, d);
  pieceOut out(sink, std::max<size_t>(piece, 1), size.n + 9);
  putU(out, size.n);
  putValue(out, d);
  return out.finish();
}

std::string encodeRailData(const RailData& d) {
  std::string out;
  (void)writeRailData(d, [&](std::string_view m) -> Result<void> {
    out.append(m);
    return {};
  });
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

constexpr const char* cutShort = "Datei endet vorzeitig";
constexpr int maxDepth = 64;

// Where the bytes of a rail file come from, front to back.
class Feed {
 public:
  virtual ~Feed() = default;
  // Reads up to n bytes; fewer only at the end of the data or on a read
  // error (then `failed` is set).
  virtual size_t read(uint8_t* dst, size_t n) = 0;
  // Bytes not yet read.
  virtual uint64_t remaining() const = 0;
  bool failed = false;
};

class MemoryFeed : public Feed {
 public:
  explicit MemoryFeed(std::string_view bytes) : rest_(bytes) {}
  size_t read(uint8_t* dst, size_t n) override {
    n = std::min(n, rest_.size());
    if (n != 0) std::memcpy(dst, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  uint64_t remaining() const override { return rest_.size(); }

 private:
  std::string_view rest_;
};

class StreamFeed : public Feed {
 public:
  explicit StreamFeed(std::istream& in) : in_(in) {
    auto here = in.tellg();
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    in.seekg(here);
    if (here < 0 || size < here || !in)
      failed = true;
    else
      left_ = static_cast<uint64_t>(size - here);
  }
  size_t read(uint8_t* dst, size_t n) override {
    if (failed) return 0;
    in_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
    auto got = static_cast<size_t>(in_.gcount());
    if (in_.bad()) failed = true;
    left_ -= std::min<uint64_t>(left_, got);
    return got;
  }
  uint64_t remaining() const override { return left_; }

 private:
  std::istream& in_;
  uint64_t left_ = 0;
};

constexpr const char* readFailed = "Lesefehler";

// The k (1..8) big-endian bytes at q as a number; 8 bytes at q are readable.
inline uint64_t bigEndian(const uint8_t* q, unsigned k) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return __builtin_bswap64(w) >> (64 - 8 * k);
  } else {
    uint64_t v = 0;
    for (unsigned j = 0; j < k; ++j) v = (v << 8) | q[j];
    return v;
  }
}

// Reads integers and byte runs of one message through a window of the feed.
// Counts are checked against the bytes the message still holds. The first
// fault sticks: later reads return 0 and `fault` stays set.
struct Cursor {
  Feed* feed;
  std::vector<uint8_t>* buf;  // the window's storage
  uint64_t beyond;            // bytes of the message not yet in the window
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  const char* fault = nullptr;

  size_t inWindow() const { return static_cast<size_t>(end - p); }
  uint64_t left() const { return inWindow() + beyond; }
  bool bad() const { return fault != nullptr; }
  void failWith(const char* why) {
    if (!fault) fault = why;
    p = end;
    beyond = 0;
  }
  // Makes k bytes, or what is left of the message, readable in the window.
  void need(size_t k) {
    if (inWindow() < k && beyond != 0) refill();
  }
  void refill() {
    size_t have = inWindow();
    if (have != 0) std::memmove(buf->data(), p, have);
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf->size() - have, beyond));
    size_t got = feed->read(buf->data() + have, want);
    p = buf->data();
    end = p + have + got;
    beyond -= got;
    if (got < want) failWith(feed->failed ? readFailed : cutShort);
  }

  uint64_t u() {
    need(9);
    if (p == end) {
      failWith(cutShort);
      return 0;
    }
    uint8_t b = *p++;
    if (b < 128) return b;
    unsigned n = 256u - b;
    if (n > 8) {
      failWith("fehlerhafte Zahl");
      return 0;
    }
    if (inWindow() < n) {
      failWith(cutShort);
      return 0;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | *p++;
    return v;
  }
  // Reads n unsigned values, handing each to put(v), or fewer when a fault
  // stops them. While the window holds a whole value the short forms are
  // decoded in a tight loop; everything else (refills, faults) goes through
  // u().
  template <class F>
  void values(uint64_t n, F&& put) {
    while (n > 0 && !bad()) {
      const uint8_t* q = p;
      while (n > 0 && end - q >= 9) {
        const uint8_t b = *q;
        if (b < 128) {
          put(uint64_t{b});
          ++q;
        } else {
          const unsigned k = 256u - b;
          if (k > 8) break;
          put(bigEndian(q + 1, k));
          q += k + 1;
        }
        --n;
      }
      p = q;
      if (n > 0) {
        put(u());
        --n;
      }
    }
  }
  static int64_t unzig(uint64_t x) { return (x & 1) ? static_cast<int64_t>(~(x >> 1)) : static_cast<int64_t>(x >> 1); }
  int64_t i() { return unzig(u()); }
  // A count of items that take at least one byte each: never more than left.
  uint64_t count() {
    uint64_t n = u();
    if (n > left()) failWith(cutShort);
    return bad() ? 0 : n;
  }
  // A byte string, appended to `out` when given, else skipped.
  void bytes(std::string* out = nullptr) {
    uint64_t n = count();
    if (out) {
      out->clear();
      out->reserve(n);
    }
    while (n > 0 && !bad()) {
      if (p == end) refill();
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, inWindow()));
      if (out) out->append(reinterpret_cast<const char*>(p), take);
      p += take;
      n -= take;
    }
  }
  std::string str() {
    std::string s;
    bytes(&s);
    return s;
  }
};

enum class Kind { slice, record, fixedArray, map, opaque };

struct TypeDef {
  Kind kind = Kind::opaque;
  int64_t elem = 0;
  int64_t key = 0;
  std::vector<std::pair<std::string, int64_t>> fields;  // name, type
};

// What a field of our record takes.
enum class Want { int64, uint8, uint16, string, int32s, uint32s, ways };

struct Target {
  std::string_view name;
  Want want;
};

constexpr Target railDataTargets[] = {
    {"Version", Want::int64},  {"Source", Want::string}, {"SrcSize", Want::int64}, {"SrcMod", Want::int64},
    {"DataTime", Want::int64}, {"Lat", Want::int32s},    {"Lon", Want::int32s},    {"Ways", Want::ways},
};
constexpr Target railWayTargets[] = {
    {"ID", Want::int64},        {"Kind", Want::uint8},      {"Life", Want::uint8},    {"Flags", Want::uint8},
    {"Service", Want::uint8},   {"MaxSpeed", Want::uint16}, {"Name", Want::string},   {"Ref", Want::string},
    {"TrackRef", Want::string}, {"Usage", Want::string},    {"Nodes", Want::uint32s},
};

// For each field of a record type in the file: the index of our field it
// fills, or -1 to skip it.
using Plan = std::vector<int>;

template <class T>
class Prefault;

class Reader {
 public:
  Result<RailData> run(Feed& feed, size_t windowSize = size_t{1} << 20);

 private:
  std::unordered_map<int64_t, TypeDef> types_;
  std::string err_;

  bool fail(std::string why) {
    if (err_.empty()) err_ = std::move(why);
    return false;
  }
  bool check(const Cursor& c) { return c.bad() ? fail(c.fault) : true; }

  // Walks one record: calls field(pos) for each field present, in order.
  template <class F>
  bool record(Cursor& c, size_t nfields, F&& field) {
    int64_t pos = -1;
    for (;;) {
      uint64_t d = c.u();
      if (c.bad()) return check(c);
      if (d == 0) return true;
      if (d > nfields || static_cast<int64_t>(d) > static_cast<int64_t>(nfields) - 1 - pos)
        return fail("Feldnummer außerhalb des Datensatzes");
      pos += static_cast<int64_t>(d);
      if (!field(static_cast<size_t>(pos))) return false;
    }
  }

  bool definition(Cursor& c, int64_t id);
  const TypeDef* defined(int64_t id);
  bool skip(Cursor& c, int64_t type, int depth);
  bool compatible(int64_t type, Want want, std::string_view name);
  bool makePlan(const TypeDef& t, const Target* targets, size_t n, std::string_view recName, Plan& plan);
  bool readWay(Cursor& c, RailData& d, railWay& w, int64_t type);
  bool readRailData(Cursor& c, RailData& d, int64_t type);

  std::optional<railBuilder> builder_;  // of the RailData being read, once Ways begins
  std::string text_;                    // a way's text being read

  Plan wayPlan_;
  int64_t wayType_ = 0;
  Prefault<uint32_t>* nodesPrefault_ = nullptr;  // of NodeRefs, while Ways are read
};

const TypeDef* Reader::defined(int64_t id) {
  auto it = types_.find(id);
  if (it == types_.end()) {
    fail(format("unbekannter Typ %d", id));
    return nullptr;
  }
  return &it->second;
}

bool Reader::definition(Cursor& c, int64_t id) {
  if (id < firstDefinedType) return fail(format("Typnummer %d ist reserviert", id));
  if (types_.contains(id)) return fail(format("Typ %d doppelt definiert", id));
  TypeDef t;
  int kinds = 0;
  auto common = [&](Cursor& cc) {
    return record(cc, 2, [&](size_t pos) {
      if (pos == 0)
        cc.bytes();
      else
        cc.i();
      return check(cc);
    });
  };
  bool ok = record(c, 7, [&](size_t kindPos) {
    ++kinds;
    switch (kindPos) {
      case 0:  // fixed-length array: common, element type, length
        t.kind = Kind::fixedArray;
        return record(c, 3, [&](size_t pos) {
          if (pos == 0) return common(c);
          if (pos == 1)
            t.elem = c.i();
          else
            c.i();
          return check(c);
        });
      case 1:  // array: common, element type
        t.kind = Kind::slice;
        return record(c, 2, [&](size_t pos) {
          if (pos == 0) return common(c);
          t.elem = c.i();
          return check(c);
        });
      case 2:  // record: common, fields (name, type)
        t.kind = Kind::record;
        return record(c, 2, [&](size_t pos) {
          if (pos == 0) return common(c);
          uint64_t n = c.count();
          t.fields.clear();
          for (uint64_t k = 0; k < n && !c.bad(); ++k) {
            std::pair<std::string, int64_t> f;
            if (!record(c, 2, [&](size_t fp) {
                  if (fp == 0)
                    c.bytes(&f.first);
                  else
                    f.second = c.i();
                  return check(c);
                }))
              return false;
            t.fields.push_back(std::move(f));
          }
          return check(c);
        });
      case 3:  // map: common, key type, element type
        t.kind = Kind::map;
        return record(c, 3, [&](size_t pos) {
          if (pos == 0) return common(c);
          (pos == 1 ? t.key : t.elem) = c.i();
          return check(c);
        });
      default:  // types with their own encoders: common only
        t.kind = Kind::opaque;
        return record(c, 1, [&](size_t) { return common(c); });
    }
  });
  if (!ok) return false;
  if (kinds != 1) return fail("fehlerhafte Typdefinition");
  types_.emplace(id, std::move(t));
  return true;
}

bool Reader::skip(Cursor& c, int64_t type, int depth) {
  if (depth > maxDepth) return fail("zu tief verschachtelt");
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:  // bool, int, uint, float
      c.u();
      return check(c);
    case 5:
    case 6:  // bytes, string
      c.bytes();
      return check(c);
    case 7:  // complex
      c.u();
      c.u();
      return check(c);
    default: break;
  }
  if (type < firstDefinedType) return fail(format("Typ %d wird nicht unterstützt", type));
  const TypeDef* t = defined(type);
  if (!t) return false;
  switch (t->kind) {
    case Kind::slice:
    case Kind::fixedArray: {
      uint64_t n = c.count();
      for (uint64_t k = 0; k < n; ++k)
        if (!skip(c, t->elem, depth + 1)) return false;
      return check(c);
    }
    case Kind::map: {
      uint64_t n = c.count();
      for (uint64_t k = 0; k < n; ++k)
        if (!skip(c, t->key, depth + 1) || !skip(c, t->elem, depth + 1)) return false;
      return check(c);
    }
    case Kind::record:
      return record(c, t->fields.size(), [&](size_t pos) { return skip(c, t->fields[pos].second, depth + 1); });
    case Kind::opaque: c.bytes(); return check(c);
  }
  return false;
}

bool Reader::compatible(int64_t type, Want want, std::string_view name) {
  auto arrayOf = [&](int64_t elem) {
    auto it = types_.find(type);
    return it != types_.end() && it->second.kind == Kind::slice && it->second.elem == elem;
  };
  bool ok = false;
  switch (want) {
    case Want::int64: ok = type == typeInt; break;
    case Want::uint8:
    case Want::uint16: ok = type == typeUint; break;
    case Want::string: ok = type == typeString; break;
    case Want::int32s: ok = arrayOf(typeInt); break;
    case Want::uint32s: ok = arrayOf(typeUint); break;
    case Want::ways: {
      auto it = types_.find(type);
      if (it == types_.end() || it->second.kind != Kind::slice) break;
      auto el = types_.find(it->second.elem);
      if (el == types_.end() || el->second.kind != Kind::record) break;
      if (wayType_ != 0 && wayType_ != el->first) break;  // one way type per file
      if (wayType_ == 0) {
        if (!makePlan(el->second, railWayTargets, std::size(railWayTargets), "railWay", wayPlan_)) return false;
        wayType_ = el->first;
      }
      ok = true;
      break;
    }
  }
  return ok ? true : fail(format("Feld %s hat einen unpassenden Typ", name));
}

bool Reader::makePlan(const TypeDef& t, const Target* targets, size_t n, std::string_view recName, Plan& plan) {
  plan.assign(t.fields.size(), -1);
  bool any = false;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    for (size_t k = 0; k < n; ++k) {
      if (t.fields[i].first != targets[k].name) continue;
      if (!compatible(t.fields[i].second, targets[k].want, targets[k].name)) return false;
      plan[i] = static_cast<int>(k);
      any = true;
    }
  }
  return any ? true : fail(format("kein Feldname passt zu %s", recName));
}

// Faults in the pages of a reserved array ahead of its filling, on several
// threads in the background: the kernel zeroes every fresh page on its first
// touch, and on the reading thread that is a good part of a load's time. A
// page is touched by writing a zero into capacity not yet in use. The filler
// calls ahead() at least every `stride` bytes it adds; the range in work
// always starts more than that beyond its filling, and ahead() waits for it
// before the filling comes near, so no value is ever overwritten and the
// array never moves while threads write into it.
template <class T>
class Prefault {
 public:
  static constexpr size_t stride = size_t{256} << 10;

  explicit Prefault(std::vector<T>& v) : v_(v) { reset(); }
  ~Prefault() { wait(); }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  void ahead() {
    if (reinterpret_cast<char*>(v_.data()) != base_ || v_.capacity() * sizeof(T) != cap_) {
      wait();
      reset();
    }
    // A small array is filled faster than threads start.
    if (cap_ < small) return;
    const size_t used = v_.size() * sizeof(T);
    if (used + margin < done_ || (done_ >= cap_ && workers_.empty())) return;
    wait();
    if (used + margin >= done_) {  // caught up: this step on the spot
      const size_t from = std::max(done_, used), to = std::min(cap_, from + step);
      start(from, to);
      wait();
    }
    if (done_ < cap_) start(done_, std::min(cap_, done_ + step));
  }

 private:
  static constexpr size_t step = size_t{16} << 20, margin = step / 2, page = 4096, small = size_t{4} << 20;
  static_assert(margin > stride);

  void reset() {
    base_ = reinterpret_cast<char*>(v_.data());
    cap_ = v_.capacity() * sizeof(T);
    done_ = pending_ = v_.size() * sizeof(T);
  }
  void start(size_t from, size_t to) {
    auto touch = [base = base_](size_t a, size_t b) {
      for (size_t k = (a + page - 1) / page * page; k < b; k += page) base[k] = 0;
    };
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (size_t t = 0; t < n; ++t)
      workers_.emplace_back(touch, from + (to - from) * t / n, from + (to - from) * (t + 1) / n);
    done_ = std::max(done_, from);
    pending_ = to;
  }
  // Waits for the range in work; then it counts as touched.
  void wait() {
    for (std::thread& w : workers_) w.join();
    workers_.clear();
    done_ = std::max(done_, pending_);
  }

  std::vector<T>& v_;
  char* base_ = nullptr;
  size_t cap_ = 0, done_ = 0, pending_ = 0;
  std::vector<std::thread> workers_;
};

// Reads an unsigned value into a narrow field; false when it does not fit.
template <class T>
bool readNarrow(Cursor& c, T& out) {
  uint64_t v = c.u();
  out = static_cast<T>(v);
  return v <= std::numeric_limits<T>::max();
}

bool Reader::readWay(Cursor& c, RailData& d, railWay& w, int64_t type) {
  const TypeDef& t = types_.at(type);
  // The way's nodes go to the end of NodeRefs; a repeated Nodes field
  // replaces them.
  const size_t first = d.NodeRefs.size();
  bool ok = record(c, t.fields.size(), [&](size_t pos) {
    int k = wayPlan_[pos];
    if (k < 0) return skip(c, t.fields[pos].second, 2);
    bool fits = true;
    switch (k) {
      case 0: w.ID = c.i(); break;
      case 1: fits = readNarrow(c, w.Kind); break;
      case 2: fits = readNarrow(c, w.Life); break;
      case 3: fits = readNarrow(c, w.Flags); break;
      case 4: fits = readNarrow(c, w.Service); break;
      case 5: fits = readNarrow(c, w.MaxSpeed); break;
      case 6:
      case 7:
      case 8:
      case 9: {
        c.bytes(&text_);
        uint32_t id = c.bad() ? 0 : builder_->text(text_);
        (k == 6 ? w.Name : k == 7 ? w.Ref : k == 8 ? w.TrackRef : w.Usage) = id;
        break;
      }
      case 10: {
        uint64_t n = c.count();
        d.NodeRefs.resize(first);
        for (uint64_t done = 0; done < n && !c.bad();) {
          if (nodesPrefault_) nodesPrefault_->ahead();
          const uint64_t run = std::min<uint64_t>(n - done, Prefault<uint32_t>::stride / sizeof(uint32_t));
          c.values(run, [&](uint64_t v) {
            if (v > std::numeric_limits<uint32_t>::max()) fits = false;
            d.NodeRefs.push_back(static_cast<uint32_t>(v));
          });
          done += run;
        }
        break;
      }
    }
    if (!check(c)) return false;
    return fits ? true : fail(format("Wert zu groß für Feld %s", railWayTargets[k].name));
  });
  if (!ok) return false;
  if (d.NodeRefs.size() > std::numeric_limits<uint32_t>::max()) return fail("zu viele Punkte");
  w.NodeFirst = static_cast<uint32_t>(first);
  w.NodeCount = static_cast<uint32_t>(d.NodeRefs.size() - first);
  if (w.NodeCount < 2) return fail("Gleisabschnitt mit weniger als 2 Punkten");
  return true;
}

bool Reader::readRailData(Cursor& c, RailData& d, int64_t type) {
  const TypeDef* t = defined(type);
  if (!t) return false;
  if (t->kind != Kind::record) return fail("der erste Wert ist kein Datensatz");
  Plan plan;
  if (!makePlan(*t, railDataTargets, std::size(railDataTargets), "RailData", plan)) return false;
  d = RailData{};
  d.Version = 0;
  return record(c, t->fields.size(), [&](size_t pos) {
    int k = plan[pos];
    if (k < 0) return skip(c, t->fields[pos].second, 1);
    bool fits = true;
    auto coords = [&](std::vector<int32_t>& v) {
      uint64_t n = c.count();
      v.clear();
      reserveLarge(v, n);
      Prefault pf(v);
      for (uint64_t done = 0; done < n && !c.bad();) {
        pf.ahead();
        const uint64_t run = std::min<uint64_t>(n - done, Prefault<int32_t>::stride / sizeof(int32_t));
        c.values(run, [&](uint64_t u) {
          int64_t x = Cursor::unzig(u);
          if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) fits = false;
          v.push_back(static_cast<int32_t>(x));
        });
        done += run;
      }
    };
    switch (k) {
      case 0: d.Version = c.i(); break;
      case 1: c.bytes(&d.Source); break;
      case 2: d.SrcSize = c.i(); break;
      case 3: d.SrcMod = c.i(); break;
      case 4: d.DataTime = c.i(); break;
      case 5: coords(d.Lat); break;
      case 6: coords(d.Lon); break;
      case 7: {
        uint64_t n = c.count();
        d.Ways.clear();
        d.NodeRefs.clear();
        d.Texts.assign(1, std::string());
        builder_.emplace(d);
        // A valid way takes at least 5 bytes; reserve no more than that
        // allows. Node indexes take a byte or more each, most of them
        // several: a quarter of the bytes left is room enough for most data.
        reserveLarge(d.Ways, std::min<uint64_t>(n, c.left() / 5));
        reserveLarge(d.NodeRefs, std::min<uint64_t>(std::max<uint64_t>(2 * n, c.left() / 4), c.left()));
        Prefault pfWays(d.Ways);
        Prefault pfNodes(d.NodeRefs);
        nodesPrefault_ = &pfNodes;
        for (uint64_t i = 0; i < n; ++i) {
          pfWays.ahead();
          railWay& w = d.Ways.emplace_back();
          if (!readWay(c, d, w, wayType_)) return nodesPrefault_ = nullptr, false;
        }
        nodesPrefault_ = nullptr;
        break;
      }
    }
    if (!check(c)) return false;
    return fits ? true : fail(format("Wert zu groß für Feld %s", railDataTargets[k].name));
  });
}

// The byte count in front of a message, read straight from the feed.
const char* messageSize(Feed& feed, uint64_t& n) {
  uint8_t b[9];
  if (feed.read(b, 1) != 1) return feed.failed ? readFailed : cutShort;
  if (b[0] < 128) {
    n = b[0];
    return nullptr;
  }
  unsigned k = 256u - b[0];
  if (k > 8) return "fehlerhafte Zahl";
  if (feed.read(b + 1, k) != k) return feed.failed ? readFailed : cutShort;
  n = 0;
  for (unsigned i = 1; i <= k; ++i) n = (n << 8) | b[i];
  return nullptr;
}

Result<RailData> Reader::run(Feed& feed, size_t windowSize) {
  // A failure names the start of the message it was met in.
  const uint64_t total = feed.remaining();
  uint64_t at = 0;
  auto fail = [&](std::string why) {
    this->fail(std::move(why));
    return std::unexpected(Error{format("%s (Nachricht bei Byte %d)", err_, at)});
  };
  // No window larger than the whole input is needed.
  std::vector<uint8_t> window(
      static_cast<size_t>(std::clamp<uint64_t>(feed.remaining(), 16, std::max<size_t>(windowSize, 16))));
  for (;;) {
    at = total - feed.remaining();
    uint64_t n = 0;
    if (const char* why = messageSize(feed, n)) return fail(why);
    if (n > feed.remaining()) return fail(cutShort);
    if (n == 0) return fail("leere Nachricht");
    Cursor msg{&feed, &window, n};
    int64_t t = msg.i();
    if (msg.bad()) return fail(msg.fault);
    if (t == 0 || t < -std::numeric_limits<int32_t>::max() || t > std::numeric_limits<int32_t>::max())
      return fail(format("ungültige Typnummer %d", t));
    if (t < 0) {
      if (!definition(msg, -t)) return fail(err_);
      if (msg.left() != 0) return fail("überzählige Daten in einer Typdefinition");
      continue;
    }
    RailData d;
    if (!readRailData(msg, d, t)) return fail(err_);
    if (msg.left() != 0) return fail("überzählige Daten nach dem Wert");
    if (d.Lat.size() != d.Lon.size()) return fail("Lat und Lon sind verschieden lang");
    for (const railWay& w : d.Ways)
      for (uint32_t node : d.nodes(w))
        if (node >= d.Lat.size()) return fail(format("Knotennummer %d außerhalb der Koordinaten", node));
    return d;
  }
}

}  // namespace

Result<RailData> readRailData(std::string_view bytes) {
  MemoryFeed feed(bytes);
  return Reader().run(feed);
}

Result<RailData> readRailDataWindowed(std::string_view bytes, size_t window) {
  MemoryFeed feed(bytes);
  return Reader().run(feed, window);
}

Result<RailData> readRailData(std::istream& in) {
  StreamFeed feed(in);
  if (feed.failed) return fail(readFailed);
  return Reader().run(feed);
}

}  // namespace rail
