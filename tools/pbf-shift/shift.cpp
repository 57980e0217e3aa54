#include "shift.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/format.h"
#include "rail/pbf_file.h"
#include "rail/pbuf.h"

namespace pbfshift {

namespace {

using rail::pbuf;
using rail::wireBytes;
using rail::wireVarint;

enum : int { node = 0, way = 1, relation = 2 };
constexpr const char* typeNames[3] = {"Knoten", "Weg", "Relation"};

// ---- a set of ids, one bit each, in chunks of 65536 ids ---------------------

class idSet {
 public:
  static constexpr int chunkBits = 16;
  static constexpr int64_t chunkIds = int64_t{1} << chunkBits;

  struct chunk {
    std::array<uint64_t, chunkIds / 64> words{};
    std::array<uint32_t, chunkIds / 512> below{};  // members before each run of 8 words
    int64_t before = 0;                            // members in the chunks before this one
  };

  // Looks chunks up for one task, keeping the last one found: ids mostly come
  // near each other.
  class finder {
   public:
    explicit finder(const idSet& s) : s_(s) {}
    const chunk* at(int64_t id) {
      const int64_t key = id >> chunkBits;
      if (key != key_) {
        auto it = s_.chunks_.find(key);
        key_ = key;
        c_ = it == s_.chunks_.end() ? nullptr : it->second.get();
      }
      return c_;
    }

   private:
    const idSet& s_;
    int64_t key_ = std::numeric_limits<int64_t>::min();
    const chunk* c_ = nullptr;
  };

  // Adds ids for one task; several tasks may add to one set at once (the
  // bits are set atomically, chunks made under the set's lock).
  class adder {
   public:
    explicit adder(idSet& s) : s_(s) {}
    void add(int64_t id) {
      const int64_t key = id >> chunkBits;
      if (key != key_) {
        c_ = s_.chunkAt(key);
        key_ = key;
      }
      uint64_t& w = c_->words[(id & (chunkIds - 1)) >> 6];
      const uint64_t bit = uint64_t{1} << (id & 63);
      std::atomic_ref<uint64_t> word(w);
      if (!(word.load(std::memory_order_relaxed) & bit)) word.fetch_or(bit, std::memory_order_relaxed);
    }

   private:
    idSet& s_;
    int64_t key_ = std::numeric_limits<int64_t>::min();
    chunk* c_ = nullptr;
  };

  static bool has(const chunk* c, int64_t id) { return c && (c->words[(id & (chunkIds - 1)) >> 6] >> (id & 63) & 1); }

  // The members of `this` that are not in `other`.
  idSet minus(const idSet& other) const {
    idSet out;
    for (const auto& [key, c] : chunks_) {
      auto it = other.chunks_.find(key);
      auto d = std::make_unique<chunk>();
      bool any = false;
      for (size_t i = 0; i < c->words.size(); ++i) {
        d->words[i] = c->words[i] & ~(it == other.chunks_.end() ? 0 : it->second->words[i]);
        any |= d->words[i] != 0;
      }
      if (any) out.chunks_.emplace(key, std::move(d));
    }
    return out;
  }

  // Counts the members before each chunk and word run; rank() needs it.
  void index() {
    count_ = 0;
    for (auto& [key, c] : chunks_) {
      c->before = count_;
      uint32_t n = 0;
      for (size_t i = 0; i < c->words.size(); ++i) {
        if (i % 8 == 0) c->below[i / 8] = n;
        n += static_cast<uint32_t>(std::popcount(c->words[i]));
      }
      count_ += n;
    }
  }

  // The number of members below `id`, which is in chunk c.
  static int64_t rank(const chunk* c, int64_t id) {
    const auto bit = static_cast<size_t>(id & (chunkIds - 1));
    const size_t word = bit >> 6;
    int64_t r = c->before + c->below[word / 8];
    for (size_t i = word & ~size_t{7}; i < word; ++i) r += std::popcount(c->words[i]);
    return r + std::popcount(c->words[word] & ((uint64_t{1} << (bit & 63)) - 1));
  }

  int64_t count() const { return count_; }
  int64_t max() const {
    if (chunks_.empty()) return 0;
    const auto& [key, c] = *chunks_.rbegin();
    for (size_t i = c->words.size(); i-- > 0;)
      if (c->words[i]) return key * chunkIds + static_cast<int64_t>(i * 64 + 63 - std::countl_zero(c->words[i]));
    return 0;
  }

 private:
  chunk* chunkAt(int64_t key) {
    {
      std::shared_lock lock(*mu_);
      if (auto it = chunks_.find(key); it != chunks_.end()) return it->second.get();
    }
    std::unique_lock lock(*mu_);
    auto& c = chunks_[key];
    if (!c) c = std::make_unique<chunk>();
    return c.get();
  }

  std::map<int64_t, std::unique_ptr<chunk>> chunks_;
  int64_t count_ = 0;
  std::unique_ptr<std::shared_mutex> mu_ = std::make_unique<std::shared_mutex>();
};

// ---- protobuf writing -------------------------------------------------------

void putVarint(std::string& o, uint64_t v) {
  while (v >= 0x80) {
    o += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  o += static_cast<char>(v);
}
void putKey(std::string& o, uint64_t field, uint32_t wire) { putVarint(o, field << 3 | wire); }
uint64_t zigzagOf(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
void putBytes(std::string& o, uint64_t field, std::string_view b) {
  putKey(o, field, wireBytes);
  putVarint(o, b.size());
  o.append(b);
}
int64_t addWrap(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Every element of a repeated sint64 field over all its occurrences in `m`,
// delta-decoded (dense ids, way refs, member ids).
std::vector<int64_t> deltas(std::string_view m, uint64_t field, bool& ok) {
  std::vector<int64_t> out;
  int64_t acc = 0;
  pbuf p(m);
  while (p.next()) {
    if (p.field() != field) {
      p.skip();
      continue;
    }
    p.packed([&](uint64_t v) { out.push_back(acc = addWrap(acc, rail::zigzag(v))); });
  }
  ok = ok && p.ok();
  return out;
}

// Every element of a repeated varint field over all its occurrences.
std::vector<uint64_t> varints(std::string_view m, uint64_t field, bool& ok) {
  std::vector<uint64_t> out;
  pbuf p(m);
  while (p.next()) {
    if (p.field() != field) {
      p.skip();
      continue;
    }
    p.packed([&](uint64_t v) { out.push_back(v); });
  }
  ok = ok && p.ok();
  return out;
}

void putDeltas(std::string& o, uint64_t field, const std::vector<int64_t>& ids) {
  std::string run;
  int64_t prev = 0;
  for (int64_t id : ids) {
    putVarint(run, zigzagOf(addWrap(id, -prev)));
    prev = id;
  }
  putBytes(o, field, run);
}

// Calls fn(field, wire, pbuf&, rawField) for each field of m; fn reads or
// skips the value. rawField is only valid after fn has stepped over the value
// and is therefore handed as a function giving the field's bytes.
template <class F>
bool eachField(std::string_view m, F&& fn) {
  pbuf p(m);
  for (;;) {
    const size_t at = m.size() - p.rest().size();
    if (!p.next()) break;
    auto raw = [&] { return m.substr(at, m.size() - p.rest().size() - at); };
    fn(p, raw);
  }
  return p.ok();
}

// ---- the first pass: which ids are there, which are referred to -------------

// The ids of one block: those there and those referred to, per type. The
// first negative id is kept in `negative`.
struct collector {
  idSet::adder have[3], refer[3];
  int64_t negative = 0;
  void add(idSet::adder& to, int64_t id) {
    if (id < 0 && negative == 0) negative = id;
    to.add(id);
  }
};

bool collectBlock(std::string_view blk, collector& s) {
  bool ok = true;
  ok &= eachField(blk, [&](pbuf& b, auto&&) {
    if (b.field() != 2 || b.wire() != wireBytes) return b.skip();
    const std::string_view g = b.bytes();
    ok &= eachField(g, [&](pbuf& gp, auto&&) {
      if (gp.wire() != wireBytes) return gp.skip();
      const uint64_t f = gp.field();
      const std::string_view m = gp.bytes();
      if (f == 1) {  // a node
        pbuf n(m);
        int64_t id = 0;
        while (n.next()) n.field() == 1 && n.wire() == wireVarint ? void(id = rail::zigzag(n.varint())) : n.skip();
        ok &= n.ok();
        s.add(s.have[node], id);
      } else if (f == 2) {  // dense nodes
        for (int64_t id : deltas(m, 1, ok)) s.add(s.have[node], id);
      } else if (f == 3 || f == 4) {  // a way or a relation
        pbuf w(m);
        int64_t id = 0;
        while (w.next())
          w.field() == 1 && w.wire() == wireVarint ? void(id = static_cast<int64_t>(w.varint())) : w.skip();
        ok &= w.ok();
        if (f == 3) {
          s.add(s.have[way], id);
          for (int64_t ref : deltas(m, 8, ok)) s.add(s.refer[node], ref);
        } else {
          s.add(s.have[relation], id);
          auto ids = deltas(m, 9, ok);
          auto types = varints(m, 10, ok);
          if (ids.size() != types.size()) ok = false;
          for (size_t i = 0; ok && i < ids.size(); ++i) {
            if (types[i] > 2)
              ok = false;
            else
              s.add(s.refer[types[i]], ids[i]);
          }
        }
      }
    });
  });
  return ok;
}

// ---- the second pass: the new ids ------------------------------------------

struct numbering {
  int64_t next = 0;
  idSet have[3], missing[3];  // per type: the ids in the file, the ids only referred to
};

// New ids for one task.
class renumber {
 public:
  explicit renumber(const numbering& n)
      : n_(n),
        have_{idSet::finder(n.have[0]), idSet::finder(n.have[1]), idSet::finder(n.have[2])},
        missing_{idSet::finder(n.missing[0]), idSet::finder(n.missing[1]), idSet::finder(n.missing[2])} {}

  // The new id of `id` of `type`; nothing for an id the first pass did not see.
  std::optional<int64_t> operator()(int type, int64_t id) {
    if (const auto* c = have_[type].at(id); idSet::has(c, id)) return n_.next + idSet::rank(c, id);
    if (const auto* c = missing_[type].at(id); idSet::has(c, id))
      return n_.next + n_.have[type].count() + idSet::rank(c, id);
    return std::nullopt;
  }

 private:
  const numbering& n_;
  idSet::finder have_[3], missing_[3];
};

// Outcome of rewriting one block: fine, malformed, or an id not seen before.
enum class rewrite { ok, malformed, unseen };

// Rewrites the ids of one PrimitiveBlock message into `out`.
rewrite rewriteBlock(std::string_view blk, renumber& map, std::string& out) {
  rewrite res = rewrite::ok;
  auto take = [&](int type, int64_t id) {
    auto n = map(type, id);
    if (!n && res == rewrite::ok) res = rewrite::unseen;
    return n.value_or(0);
  };
  // The ids of a repeated delta field, renumbered and written once, where
  // the field first stood.
  auto runOf = [&](std::string_view m, uint64_t field, const std::vector<int>& types, bool& ok) {
    auto ids = deltas(m, field, ok);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = take(types.empty() ? node : types[i], ids[i]);
    return ids;
  };
  std::string group, sub;
  bool ok = true;
  ok &= eachField(blk, [&](pbuf& b, auto&& raw) {
    if (b.field() != 2 || b.wire() != wireBytes) {
      b.skip();
      out.append(raw());
      return;
    }
    const std::string_view g = b.bytes();
    group.clear();
    ok &= eachField(g, [&](pbuf& gp, auto&& graw) {
      const uint64_t f = gp.field();
      if (gp.wire() != wireBytes || f < 1 || f > 4) {
        gp.skip();
        group.append(graw());
        return;
      }
      const std::string_view m = gp.bytes();
      sub.clear();
      std::vector<int64_t> run;
      bool runDone = false;
      if (f == 2) run = runOf(m, 1, {}, ok);
      if (f == 3) run = runOf(m, 8, {}, ok);
      if (f == 4) {
        auto types = varints(m, 10, ok);
        std::vector<int> t(types.begin(), types.end());
        auto ids = deltas(m, 9, ok);
        bool fine = ids.size() == types.size();
        for (auto ty : types) fine &= ty <= 2;
        if (!fine)
          ok = false;
        else
          run = runOf(m, 9, t, ok);
      }
      const uint64_t runField = f == 2 ? 1 : f == 3 ? 8 : f == 4 ? 9 : 0;
      ok &= eachField(m, [&](pbuf& p, auto&& praw) {
        if (p.field() == 1 && f != 2 && p.wire() == wireVarint) {
          const int type = f == 1 ? node : f == 3 ? way : relation;
          const uint64_t v = p.varint();
          putKey(sub, 1, wireVarint);
          if (f == 1)
            putVarint(sub, zigzagOf(take(node, rail::zigzag(v))));
          else
            putVarint(sub, static_cast<uint64_t>(take(type, static_cast<int64_t>(v))));
        } else if (p.field() == runField) {
          p.skip();
          if (!runDone) putDeltas(sub, runField, run);
          runDone = true;
        } else {
          p.skip();
          sub.append(praw());
        }
      });
      putBytes(group, f, sub);
    });
    putBytes(out, 2, group);
  });
  if (!ok) return rewrite::malformed;
  return res;
}

// ---- reading and writing blobs ----------------------------------------------

std::string frame(std::string_view kind, std::string_view blobMsg) {
  std::string header;
  putBytes(header, 1, kind);
  putKey(header, 3, wireVarint);
  putVarint(header, blobMsg.size());
  std::string out;
  const auto n = static_cast<uint32_t>(header.size());
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  out += header;
  out += blobMsg;
  return out;
}

Result<std::string> deflate(std::string_view data, int level) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK)
    return fail("zlib: Komprimieren fehlgeschlagen");
  out.resize(len);
  return out;
}

Error atBlob(const Error& e, int64_t offset) { return Error{format("%s (Block bei Byte %d)", e.msg, offset)}; }

// Reads `path` blob by blob, a batch of 4 x `threads` blobs at a time: hands
// each blob to work(blob, i) on `threads` tasks, then, in file order, to
// done(blob, i) on the calling task; i is the blob's place in the batch.
template <class Work, class Done>
Result<void> eachBatch(const std::string& path, int threads, bool progress, const char* label, Work&& work,
                       Done&& done) {
  auto opened = rail::fileSource::open(path);
  if (!opened) return std::unexpected(opened.error());
  rail::fileSource& file = **opened;
  const size_t batch = static_cast<size_t>(threads) * 4;
  std::vector<rail::pbfBlob> blobs(batch);
  std::vector<std::optional<Error>> errs(batch);
  // The workers live as long as the pass (each keeps its own heap: tasks
  // made afresh per batch left their memory spread over ever more arenas).
  size_t n = 0;
  std::atomic<size_t> at{0};
  bool stop = false;
  std::barrier sync(threads);
  auto run = [&] {
    for (size_t i; (i = at++) < n;) errs[i] = work(blobs[i], i);
  };
  std::vector<std::jthread> pool;
  for (int t = 1; t < threads; ++t)
    pool.emplace_back([&] {
      for (;;) {
        sync.arrive_and_wait();
        if (stop) return;
        run();
        sync.arrive_and_wait();
      }
    });
  struct stopper {
    bool& stop;
    std::barrier<>& sync;
    ~stopper() {
      stop = true;
      sync.arrive_and_wait();
    }
  } stopAtEnd{stop, sync};
  int64_t offset = 0;
  auto clock = std::chrono::steady_clock::now();
  for (bool end = false; !end;) {
    const int64_t first = offset;
    n = 0;
    while (n < batch) {
      auto got = rail::readBlob(file, blobs[n]);
      if (!got) return std::unexpected(atBlob(got.error(), offset));
      if (*got == 0) {
        end = true;
        break;
      }
      blobs[n].offset = offset;
      offset += *got;
      ++n;
    }
    at = 0;
    sync.arrive_and_wait();
    run();
    sync.arrive_and_wait();
    for (size_t i = 0; i < n; ++i) {
      if (errs[i]) return std::unexpected(atBlob(*errs[i], blobs[i].offset));
      if (auto r = done(blobs[i], i); !r) return r;
    }
    file.releaseBefore(first);
    if (progress && std::chrono::steady_clock::now() - clock > std::chrono::seconds(5)) {
      std::fprintf(stderr, "pbf-shift: %s %lld %%\n", label,
                   static_cast<long long>(file.size() > 0 ? offset * 100 / file.size() : 0));
      clock = std::chrono::steady_clock::now();
    }
  }
  if (file.changed()) return std::unexpected(rail::changedWhileRead(path));
  return {};
}

Error malformedAt() { return Error{std::string(rail::malformedText)}; }

}  // namespace

Result<summary> shiftFile(const std::string& in, const std::string& out, const options& opt) {
  std::error_code ec;
  if (std::filesystem::exists(out, ec) && std::filesystem::equivalent(in, out, ec))
    return fail(format("%s: Ein- und Ausgabe sind dieselbe Datei", out));
  const int threads = opt.threads > 0 ? opt.threads : std::max(1u, std::thread::hardware_concurrency());

  // First pass: the ids in the file and those referred to.
  numbering num;
  idSet refer[3];
  // The first negative id of each blob in the batch, and of the file.
  int64_t negative = 0;
  std::vector<int64_t> negatives(static_cast<size_t>(threads) * 4);
  auto r = eachBatch(
      in, threads, opt.progress, "Durchlauf 1 von 2:",
      [&](const rail::pbfBlob& b, size_t i) -> std::optional<Error> {
        if (b.kind != "OSMData") return std::nullopt;
        std::vector<char> buf;
        auto bytes = b.decode(buf);
        if (!bytes) return bytes.error();
        collector c{{idSet::adder(num.have[0]), idSet::adder(num.have[1]), idSet::adder(num.have[2])},
                    {idSet::adder(refer[0]), idSet::adder(refer[1]), idSet::adder(refer[2])}};
        if (!collectBlock(*bytes, c)) return malformedAt();
        negatives[i] = c.negative;
        return std::nullopt;
      },
      [&](const rail::pbfBlob& b, size_t i) -> Result<void> {
        if (b.kind == "OSMHeader") {
          if (auto h = rail::checkHeader(b); !h) return std::unexpected(atBlob(h.error(), b.offset));
          return {};
        }
        if (b.kind == "OSMData" && negatives[i] < 0 && negative == 0) negative = negatives[i];
        return {};
      });
  if (!r) return std::unexpected(r.error());
  if (negative < 0)
    return fail(format("%s: negative ID %d – nur Dateien mit positiven IDs werden umnummeriert", in, negative));

  summary sum;
  int64_t largest = 0;
  for (int t = 0; t < 3; ++t) {
    num.have[t].index();
    num.missing[t] = refer[t].minus(num.have[t]);
    num.missing[t].index();
    largest = std::max(largest, num.have[t].max());
  }
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  if (opt.next > 0) {
    num.next = opt.next;
  } else if (largest == top) {
    return fail(format("%s: die größte ID ist schon %d – neue IDs gingen über 2^63−1 hinaus", in, largest));
  } else {
    num.next = largest + 1;
  }
  for (int t = 0; t < 3; ++t) {
    const int64_t count = num.have[t].count() + num.missing[t].count();
    if (count > 0 && num.next - 1 > top - count)
      return fail(format("%s: %d %s-IDs ab %d gingen über 2^63−1 hinaus – die Datei wird nicht umnummeriert", in, count,
                         typeNames[t], num.next));
  }
  sum.next = num.next;
  sum.nodes = num.have[node].count();
  sum.ways = num.have[way].count();
  sum.relations = num.have[relation].count();

  // Second pass: rewrite, a batch of blocks at a time, written in file order.
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return fail(format("%s kann nicht geschrieben werden", out));
  std::vector<char> wbuf(1 << 22);
  std::setvbuf(f, wbuf.data(), _IOFBF, wbuf.size());
  auto failed = [&](Error e) -> Result<summary> {
    std::fclose(f);
    std::filesystem::remove(out, ec);
    return std::unexpected(std::move(e));
  };
  std::vector<std::string> outs(static_cast<size_t>(threads) * 4);
  r = eachBatch(
      in, threads, opt.progress, "Durchlauf 2 von 2:",
      [&](const rail::pbfBlob& b, size_t i) -> std::optional<Error> {
        if (b.kind != "OSMData") {
          outs[i] = frame(b.kind, b.message());
          return std::nullopt;
        }
        std::vector<char> buf;
        auto bytes = b.decode(buf);
        if (!bytes) return bytes.error();
        std::string block;
        renumber map(num);
        switch (rewriteBlock(*bytes, map, block)) {
          case rewrite::ok: break;
          case rewrite::malformed: return malformedAt();
          case rewrite::unseen: return Error{format("%s wurde zwischen den Durchläufen verändert", in)};
        }
        std::string blob;
        if (b.zlib) {
          auto z = deflate(block, opt.level);
          if (!z) return z.error();
          putKey(blob, 2, wireVarint);
          putVarint(blob, block.size());
          putBytes(blob, 3, *z);
        } else {
          putBytes(blob, 1, block);
        }
        outs[i] = frame(b.kind, blob);
        return std::nullopt;
      },
      [&](const rail::pbfBlob&, size_t i) -> Result<void> {
        const std::string o = std::exchange(outs[i], {});
        if (std::fwrite(o.data(), 1, o.size(), f) != o.size())
          return fail(format("%s kann nicht geschrieben werden", out));
        ++sum.blobs;
        return {};
      });
  if (!r) return failed(r.error());
  if (std::fclose(f) != 0) {
    std::filesystem::remove(out, ec);
    return fail(format("%s kann nicht geschrieben werden", out));
  }
  return sum;
}

}  // namespace pbfshift
