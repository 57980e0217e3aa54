#include "rail/pbf_file.h"

#include <zlib.h>

#if RELAY_LIBDEFLATE
#include <libdeflate.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "console/clock.h"
#include "console/format.h"
#include "console/log.h"
#include "platform/platform.h"

namespace rail {

std::atomic<int64_t> railProgress{0};
std::atomic<int64_t> headerTime{0};

namespace {

const unsigned processorsAtStart = std::thread::hardware_concurrency();

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string baseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string reasonText(int err) {
  switch (err) {
    case ENOENT: return "Datei nicht gefunden";
    case EACCES:
    case EPERM: return "Zugriff verweigert";
    case EISDIR: return "ist ein Ordner";
    default: return std::generic_category().message(err);
  }
}

Error unexpectedEnd() { return Error{"PBF: unerwartetes Dateiende"}; }

// Reads until n bytes are there or the data ends; returns the count read.
Result<size_t> readFull(byteSource& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = in.read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace

int workerCount() { return static_cast<int>(std::clamp(processorsAtStart, 1u, 8u)); }

// ---- byte sources ---------------------------------------------------------

fileStamp stampOf(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p;
  try {
    p = fsPath(path);
  } catch (const std::exception&) {
    return {};
  }
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return {};
  const auto time = std::filesystem::last_write_time(p, ec);
  if (ec) return {};
  return {static_cast<int64_t>(size), static_cast<int64_t>(time.time_since_epoch().count())};
}

Error changedWhileRead(const std::string& path) {
  return Error{format(
      "%s wurde während des Lesens verändert (gekürzt, ersetzt oder neu geschrieben) – bitte erst danach austauschen",
      baseName(path))};
}

struct fileSource::impl {
  std::ifstream f;
  std::unique_ptr<platform::mappedFile> map;  // when mapped, read from here
  size_t pos = 0;                             // in map
  std::string path;
  fileStamp stamp;  // at opening
};

fileSource::fileSource(std::unique_ptr<impl> i, int64_t size, std::string name)
    : impl_(std::move(i)), size_(size), name_(std::move(name)) {}

fileSource::~fileSource() = default;

Result<std::unique_ptr<fileSource>> fileSource::open(const std::string& path) {
  std::filesystem::path p;
  try {
    p = fsPath(path);  // throws on Windows for a name that is not UTF-8
  } catch (const std::exception&) {
    return fail(format("%s kann nicht geöffnet werden: %s", baseName(path), "ungültiger Dateiname"));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec))
    return fail(format("%s kann nicht geöffnet werden: %s", baseName(path), reasonText(EISDIR)));
  auto i = std::make_unique<impl>();
  i->path = path;
  i->stamp = stampOf(path);
  errno = 0;
  i->f.open(p, std::ios::binary);
  if (!i->f.is_open()) {
    int err = errno ? errno : ENOENT;
    return fail(format("%s kann nicht geöffnet werden: %s", baseName(path), reasonText(err)));
  }
  auto size = std::filesystem::file_size(p, ec);
  if (auto map = platform::mappedFile::open(path)) i->map = std::move(*map);  // else read through the stream
  return std::unique_ptr<fileSource>(new fileSource(std::move(i), ec ? 0 : static_cast<int64_t>(size), baseName(path)));
}

std::optional<std::string_view> fileSource::view(size_t n) {
  if (!impl_->map) return std::nullopt;
  std::string_view v = impl_->map->bytes().substr(impl_->pos, n);
  impl_->pos += v.size();
  return v;
}

bool fileSource::changed() const { return (impl_->map && impl_->map->lost()) || stampOf(impl_->path) != impl_->stamp; }

void fileSource::releaseBefore(int64_t offset) const {
  if (impl_->map && offset > 0) impl_->map->release(0, static_cast<size_t>(offset));
}

Result<size_t> fileSource::read(char* buf, size_t n) {
  if (impl_->map) {
    std::string_view v = *view(n);
    if (!v.empty()) std::memcpy(buf, v.data(), v.size());
    return v.size();
  }
  impl_->f.read(buf, static_cast<std::streamsize>(n));
  size_t got = static_cast<size_t>(impl_->f.gcount());
  if (impl_->f.bad()) return fail(format("Lesefehler in %s", name_));
  if (got < n) impl_->f.clear();  // end of file: a later read returns 0
  return got;
}

Result<size_t> memorySource::read(char* buf, size_t n) {
  size_t k = std::min(n, rest_.size());
  std::memcpy(buf, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

// ---- blobs ----------------------------------------------------------------

Result<int64_t> readBlob(byteSource& in, pbfBlob& out) {
  unsigned char len[4];
  auto got = readFull(in, reinterpret_cast<char*>(len), 4);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return 0;
  if (*got < 4) return std::unexpected(unexpectedEnd());
  uint32_t hlen = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  if (hlen > maxBlobHeader) return fail(format("PBF: BlobHeader zu groß (%d)", hlen));

  char header[maxBlobHeader];
  got = readFull(in, header, hlen);
  if (!got) return std::unexpected(got.error());
  if (*got < hlen) return std::unexpected(unexpectedEnd());
  out.kind.clear();
  int64_t datasize = 0;
  pbuf h(std::string_view(header, hlen));
  while (h.next()) {
    if (h.field() == 1 && h.wire() == wireBytes)
      out.kind = h.bytes();
    else if (h.field() == 3 && h.wire() == wireVarint)
      datasize = static_cast<int64_t>(h.varint());
    else
      h.skip();
  }
  if (!h.ok()) return malformed();
  if (datasize < 1 || datasize > maxBlobSize) return fail(format("PBF: ungültige Blob-Größe %d", datasize));

  const auto want = static_cast<size_t>(datasize);
  if (auto v = in.view(want)) {
    if (v->size() < want) return std::unexpected(unexpectedEnd());
    out.inPlace = *v;
    out.msg.clear();
  } else {
    out.inPlace = {};
    out.msg.resize(want);
    got = readFull(in, out.msg.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got < want) return std::unexpected(unexpectedEnd());
  }
  out.dataOff = out.dataLen = 0;
  out.zlib = false;
  out.raw = 0;
  std::string_view whole = out.message();
  pbuf b(whole);
  while (b.next()) {
    uint64_t f = b.field();
    if ((f == 1 || f == 3) && b.wire() == wireBytes) {
      std::string_view d = b.bytes();
      if (!b.ok()) break;
      out.dataOff = static_cast<size_t>(d.data() - whole.data());
      out.dataLen = d.size();
      if (f == 3) out.zlib = true;
    } else if (f == 2 && b.wire() == wireVarint) {
      out.raw = static_cast<int64_t>(b.varint());
    } else if (f >= 4 && f <= 7 && b.wire() == wireBytes) {
      return fail(
          "PBF: Kompression lzma/zstd wird nicht unterstützt – bitte eine zlib-komprimierte Datei verwenden "
          "(z. B. von Geofabrik)");
    } else {
      b.skip();
    }
  }
  if (!b.ok()) return malformed();
  return 4 + int64_t{hlen} + datasize;
}

// ---- the zlib checksum ----------------------------------------------------

namespace {

constexpr uint32_t adlerBase = 65521;

}  // namespace

uint32_t adler32Of(std::string_view bytes, uint32_t adler) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
#if defined(__SSE2__)
  // Sixteen bytes at a time, in runs short enough that no 32-bit lane can
  // overflow: s1 gains the bytes' sum, s2 gains 16 x s1 before each block
  // plus the bytes weighted 16 down to 1.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weightsHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    const size_t blocks = std::min<size_t>(n / 16, 5552 / 16);
    n -= blocks * 16;
    __m128i sum = zero, before = zero, weighted = zero;
    for (size_t b = 0; b < blocks; ++b, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      before = _mm_add_epi32(before, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHi));
    }
    auto lanes = [](__m128i x) {
      alignas(16) uint32_t l[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(l), x);
      return uint64_t{l[0]} + l[1] + l[2] + l[3];
    };
    s2 += 16 * blocks * s1 + 16 * lanes(before) + lanes(weighted);
    s1 += lanes(sum);
    s1 %= adlerBase;
    s2 %= adlerBase;
  }
#endif
  while (n > 0) {
    const size_t k = std::min<size_t>(n, 5552);
    for (size_t i = 0; i < k; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    p += k;
    n -= k;
    s1 %= adlerBase;
    s2 %= adlerBase;
  }
  return static_cast<uint32_t>(s2 << 16 | s1);
}

// ---- inflating ------------------------------------------------------------

// The zlib stream is read by hand around its deflate data: the two header
// bytes are checked here and the checksum of the trailer against the output
// (a checksum several times faster than zlib's own), with zlib's own texts
// for every fault.
struct inflater::state {
  z_stream z{};
  bool open = false;
};

namespace {

// The fault of a zlib stream's two header bytes, worded as zlib words it, or
// nothing for a header that starts deflate data without a preset dictionary.
std::optional<Error> streamHeader(std::string_view in) {
  if (in.size() < 2) return Error{"PBF: zlib: Daten enden unerwartet"};
  const auto cmf = static_cast<uint8_t>(in[0]), flg = static_cast<uint8_t>(in[1]);
  if ((cmf * 256u + flg) % 31 != 0) return Error{"PBF: zlib: incorrect header check"};
  if ((cmf & 0x0F) != Z_DEFLATED) return Error{"PBF: zlib: unknown compression method"};
  if ((cmf >> 4) + 8 > 15) return Error{"PBF: zlib: invalid window size"};
  if (flg & 0x20) {  // a preset dictionary, which no block has
    if (in.size() < 6) return Error{"PBF: zlib: Daten enden unerwartet"};
    return Error{format("PBF: zlib: Fehler %d", Z_NEED_DICT)};
  }
  return std::nullopt;
}

}  // namespace

inflater::inflater(const pbfBlob& blob, std::vector<char>& buf) : blob_(blob), buf_(buf) {}

#if RELAY_LIBDEFLATE
namespace {

// The whole block at once where libdeflate is there (several times faster
// than zlib's inflate): into `buf`, sized by the declared raw_size. True when
// the stream ended within that size and its checksum holds, with the size
// inflated in `used`; any other outcome is left to zlib, which reads the
// stream again and words the fault.
bool inflateWhole(const pbfBlob& blob, std::vector<char>& buf, size_t& used) {
  if (blob.raw <= 0 || blob.raw > maxBlockSize) return false;
  const std::string_view in = blob.data();
  if (streamHeader(in)) return false;
  const auto want = static_cast<size_t>(blob.raw);
  if (buf.size() < want) buf.resize(want);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  size_t read = 0, out = 0;
  const libdeflate_result r =
      libdeflate_deflate_decompress_ex(d, in.data() + 2, in.size() - 2, buf.data(), want, &read, &out);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS || in.size() - 2 - read < 4) return false;
  const auto* t = reinterpret_cast<const uint8_t*>(in.data() + 2 + read);
  if (adler32Of({buf.data(), out}) != (uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3]))
    return false;
  used = out;
  return true;
}

}  // namespace
#endif

inflater::~inflater() {
  if (z_ && z_->open) inflateEnd(&z_->z);
}

Result<std::string_view> inflater::upTo(size_t n) {
  if (!blob_.zlib) return blob_.data();
#if RELAY_LIBDEFLATE
  // The rest of the block: inflated anew from its start (what was inflated
  // comes out the same).
  if (n == SIZE_MAX && !ended_ && !err_ && inflateWhole(blob_, buf_, used_)) ended_ = true;
#endif
  if (!z_ && !err_) {
    z_ = std::make_unique<state>();
    if (blob_.raw < 0 || blob_.raw > maxBlockSize) {
      err_ = Error{format("PBF: ungültige entpackte Blob-Größe %d", blob_.raw)};
    } else if (auto bad = streamHeader(blob_.data())) {
      err_ = std::move(*bad);
    } else if (inflateInit2(&z_->z, -15) != Z_OK) {  // the deflate data alone
      err_ = Error{"PBF: zlib: Initialisierung fehlgeschlagen"};
    } else {
      z_->open = true;
      std::string_view in = blob_.data();
      z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + 2));
      z_->z.avail_in = static_cast<uInt>(in.size() - 2);
      // Sized from raw_size; a block without one starts at four times its stored size.
      size_t want = blob_.raw > 0 ? static_cast<size_t>(blob_.raw)
                                  : std::clamp<size_t>(in.size() * 4, 64 * 1024, static_cast<size_t>(maxBlockSize));
      if (buf_.size() < want) buf_.resize(want);
    }
  }
  const size_t limit = static_cast<size_t>(maxBlockSize) + 1;
  z_stream& z = z_->z;
  while (!err_ && !ended_ && used_ < n) {
    if (used_ > static_cast<size_t>(maxBlockSize)) {
      err_ = Error{format("PBF: entpackter Block größer als %d Bytes", maxBlockSize)};
      break;
    }
    if (used_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, limit));
    const bool finish = n == SIZE_MAX;
    size_t room = std::min(buf_.size(), limit) - used_;
    if (!finish) room = std::min(room, n - used_);
    z.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
    z.avail_out = static_cast<uInt>(room);
    int ret = inflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    used_ += room - z.avail_out;
    if (ret == Z_STREAM_END) {
      ended_ = true;
      // The trailer: the checksum of the output, 4 bytes big-endian.
      const auto* t = reinterpret_cast<const uint8_t*>(z.next_in);
      if (z.avail_in < 4)
        err_ = Error{"PBF: zlib: Daten enden unerwartet"};
      else if (adler32Of({buf_.data(), used_}) !=
               (uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3]))
        err_ = Error{"PBF: zlib: incorrect data check"};
    } else if (ret == Z_OK || (ret == Z_BUF_ERROR && z.avail_out == 0))
      continue;
    else if (ret == Z_BUF_ERROR)
      err_ = Error{"PBF: zlib: Daten enden unerwartet"};
    else
      err_ = Error{std::string("PBF: zlib: ") + (z.msg ? z.msg : "Fehler " + std::to_string(ret))};
  }
  if (!err_ && used_ > static_cast<size_t>(maxBlockSize))
    err_ = Error{format("PBF: entpackter Block größer als %d Bytes", maxBlockSize)};
  if (err_) return std::unexpected(*err_);
  return std::string_view(buf_.data(), used_);
}

Result<std::string_view> pbfBlob::decode(std::vector<char>& buf) const {
  inflater f(*this, buf);
  return f.all();
}

Result<void> checkHeader(const pbfBlob& blob) {
  std::vector<char> buf;
  auto bytes = blob.decode(buf);
  if (!bytes) return std::unexpected(bytes.error());
  pbuf h(*bytes);
  while (h.next()) {
    if (h.field() == 4 && h.wire() == wireBytes) {
      std::string_view f = h.bytes();
      if (!h.ok()) break;
      if (f != "OsmSchema-V0.6" && f != "DenseNodes" && f != "HistoricalInformation" && f != "Sort.Type_then_ID")
        return fail(format("PBF: nicht unterstütztes Merkmal %q", f));
    } else if (h.field() == 32 && h.wire() == wireVarint) {
      int64_t t = static_cast<int64_t>(h.varint());
      if (h.ok()) headerTime.store(t);
    } else {
      h.skip();
    }
  }
  return h.status();
}

// ---- the parallel walk ----------------------------------------------------

namespace {

// The hand-over between the reading task and the workers: a bounded queue of
// blobs, a one-slot error queue and a pool of spent blobs whose buffers the
// reading task fills again.
class blobQueue {
 public:
  explicit blobQueue(size_t cap) : cap_(cap) {}

  void push(pbfBlob&& b) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(b));
    notEmpty_.notify_one();
  }
  // False once the queue is closed and empty.
  bool pop(pbfBlob& b) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    b = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  // A spent blob to fill, or a fresh one.
  pbfBlob take() {
    std::lock_guard lk(mu_);
    if (spent_.empty()) return {};
    pbfBlob b = std::move(spent_.back());
    spent_.pop_back();
    return b;
  }
  void giveBack(pbfBlob&& b) {
    std::lock_guard lk(mu_);
    if (spent_.size() < cap_ && b.msg.capacity() <= 4 * 1024 * 1024) spent_.push_back(std::move(b));
  }

  // Offers an error without waiting; dropped when the slot is taken.
  void offer(Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<Error> takeError() {
    std::lock_guard lk(mu_);
    std::optional<Error> e = std::move(err_);
    err_.reset();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<pbfBlob> q_;
  std::vector<pbfBlob> spent_;
  size_t cap_;
  bool closed_ = false;
  std::optional<Error> err_;
};

// A failure met in the blob at `offset`, saying where.
Error atBlob(const Error& e, int64_t offset) { return Error{format("%s (Block bei Byte %d)", e.msg, offset)}; }

void work(blobQueue& q, const blobFn& fn) {
  workerScratch w;
  pbfBlob blob;
  while (q.pop(blob)) {
    if (auto r = fn(blob, w); !r) q.offer(atBlob(r.error(), blob.offset));
    q.giveBack(std::move(blob));
  }
}

}  // namespace

Result<void> forEachBlock(const std::string& path, std::string_view label, const blockFn& fn, const blobSkip& skip) {
  return forEachBlob(
      path, label,
      [&fn](const pbfBlob& blob, workerScratch& w) -> Result<void> {
        auto bytes = blob.decode(w.buf);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto r = parseBlock(*bytes, w.block); !r) return r;
        w.block.offset = blob.offset;
        return fn(w.block);
      },
      skip);
}

Result<void> forEachBlob(const std::string& path, std::string_view label, const blobFn& fn, const blobSkip& skip) {
  auto opened = fileSource::open(path);
  if (!opened) return std::unexpected(opened.error());
  fileSource& file = **opened;
  const int64_t size = file.size();
  const bool nodes = label == "nodes";
  const char* text = nodes ? "Koordinaten –" : "Gleise suchen –";

  blobQueue q(16);
  std::vector<std::thread> workers;
  for (int i = 0; i < workerCount(); ++i) workers.emplace_back(work, std::ref(q), std::cref(fn));

  int64_t clock = nowMs();
  int64_t offset = 0;
  // A mapped file's pages are let go some way behind the reading (the
  // workers' blobs lie within the last few MiB; one still touched there is
  // read again), so the walk holds little of the file at any time.
  constexpr int64_t keep = 8 << 20;
  int64_t released = 0;
  std::optional<Error> err;
  for (;;) {
    pbfBlob blob = q.take();
    auto n = readBlob(file, blob);
    if (!n) {
      err = atBlob(n.error(), offset);
      break;
    }
    if (*n == 0) break;
    blob.offset = offset;
    offset += *n;
    if (offset - released > 2 * keep) file.releaseBefore(released = offset - keep);
    if (blob.kind == "OSMHeader") {
      if (auto r = checkHeader(blob); !r) {
        err = atBlob(r.error(), blob.offset);
        break;
      }
    } else if (blob.kind == "OSMData") {
      if ((err = q.takeError())) break;
      if (skip && skip(blob.offset))
        q.giveBack(std::move(blob));
      else
        q.push(std::move(blob));
      railProgress.store((size > 0 ? offset * 500 / size : 0) + (nodes ? 500 : 0));
      if (nowMs() - clock > 3000) {
        logf("OSM-Daten: %s %d %% gelesen", text, size > 0 ? offset * 100 / size : 0);
        clock = nowMs();
      }
    } else {
      q.giveBack(std::move(blob));
    }
  }
  q.close();
  for (auto& w : workers) w.join();
  if (file.changed()) return std::unexpected(changedWhileRead(path));
  if (err) return std::unexpected(*err);
  if (auto e = q.takeError()) return std::unexpected(*e);
  return {};
}

}  // namespace rail
