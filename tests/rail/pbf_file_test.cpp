// PBF files: reading blobs with their limits and messages, inflating them,
// the header check and the parallel walk.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include <zlib.h>

#include "rail/pbf_file.h"
#include "support/pbf_writer.h"

using namespace rail;

namespace {

// Reads every blob of `bytes`; returns the error text, or "" after a clean end.
std::string readAll(const std::string& bytes, std::vector<pbfBlob>* blobs = nullptr, int64_t* consumed = nullptr) {
  memorySource in(bytes);
  int64_t total = 0;
  for (;;) {
    pbfBlob b;
    auto n = readBlob(in, b);
    if (!n) return n.error().msg;
    if (*n == 0) break;
    total += *n;
    if (blobs) blobs->push_back(std::move(b));
  }
  if (consumed) *consumed = total;
  return "";
}

TEST(ReadBlob, ReadsKindPayloadAndSizes) {
  std::string file = pbfw::blob("OSMHeader", "head", false) + pbfw::blob("OSMData", "block bytes", true) +
                     pbfw::blob("Other", "x", false);
  std::vector<pbfBlob> blobs;
  int64_t consumed = 0;
  ASSERT_EQ(readAll(file, &blobs, &consumed), "");
  EXPECT_EQ(consumed, static_cast<int64_t>(file.size()));
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0].kind, "OSMHeader");
  EXPECT_EQ(blobs[0].data(), "head");
  EXPECT_FALSE(blobs[0].zlib);
  EXPECT_EQ(blobs[1].kind, "OSMData");
  EXPECT_TRUE(blobs[1].zlib);
  EXPECT_EQ(blobs[1].raw, 11);
  EXPECT_EQ(blobs[1].data(), pbfw::zlibCompress("block bytes"));
  EXPECT_EQ(blobs[2].kind, "Other");

  // indexdata (field 2) and unknown fields of both messages are skipped.
  std::string blobMsg = pbfw::msg().fixed32(9, 1).bytes(1, "abc").varint(2, 3).out;
  std::string header = pbfw::msg().bytes(2, "index").bytes(1, "OSMData").fixed64(7, 1).varint(3, blobMsg.size()).out;
  blobs.clear();
  ASSERT_EQ(readAll(pbfw::framed(header, blobMsg), &blobs), "");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].data(), "abc");
  EXPECT_EQ(blobs[0].raw, 3);
}

TEST(ReadBlob, LimitsAndMessages) {
  const std::string ok = pbfw::blob("OSMData", "x", false);
  auto withHeader = [](const pbfw::msg& h, std::string_view blobMsg) { return pbfw::framed(h.out, blobMsg); };
  // A BlobHeader padded to an exact length with a skipped bytes field.
  auto paddedHeader = [](size_t len) {
    std::string base = pbfw::msg().bytes(1, "OSMData").varint(3, 3).out;
    for (size_t p = 0;; ++p) {
      std::string h = pbfw::msg().raw(base).bytes(15, std::string(len - base.size() - 4 - p, 'p')).out;
      if (h.size() == len) return h;
    }
  };
  std::string h65536 = paddedHeader(65536);
  std::string h65537 = paddedHeader(65537);
  ASSERT_EQ(h65536.size(), 65536u);
  ASSERT_EQ(h65537.size(), 65537u);
  std::string blobMsg = pbfw::msg().bytes(1, "a").out;  // 3 bytes

  struct tc {
    const char* what;
    std::string file;
    std::string err;
  } cases[] = {
      {"empty file", "", ""},
      {"XML extract", "<?xml version='1.0'?>", "PBF: BlobHeader zu groß (1010792557)"},
      {"header of 65,536 bytes", pbfw::framed(h65536, blobMsg), ""},
      {"header of 65,537 bytes", pbfw::framed(h65537, blobMsg), "PBF: BlobHeader zu groß (65537)"},
      {"datasize 0", withHeader(pbfw::msg().bytes(1, "OSMData").varint(3, 0), ""), "PBF: ungültige Blob-Größe 0"},
      {"no datasize", withHeader(pbfw::msg().bytes(1, "OSMData"), ""), "PBF: ungültige Blob-Größe 0"},
      {"negative datasize", withHeader(pbfw::msg().bytes(1, "OSMData").varint(3, uint64_t(-5)), ""),
       "PBF: ungültige Blob-Größe -5"},
      {"datasize above 64 MiB", withHeader(pbfw::msg().bytes(1, "OSMData").varint(3, 67108865), ""),
       "PBF: ungültige Blob-Größe 67108865"},
      {"length prefix cut after 2 bytes", ok.substr(0, 2), "PBF: unerwartetes Dateiende"},
      {"BlobHeader cut", ok.substr(0, 6), "PBF: unerwartetes Dateiende"},
      {"Blob cut", ok.substr(0, ok.size() - 1), "PBF: unerwartetes Dateiende"},
      {"second blob cut in its prefix", ok + ok.substr(0, 3), "PBF: unerwartetes Dateiende"},
      {"malformed BlobHeader", withHeader(pbfw::msg().key(1, 3), ""), "PBF: fehlerhafte Protobuf-Daten"},
      {"malformed Blob",
       withHeader(pbfw::msg().bytes(1, "OSMData").varint(3, 2), pbfw::msg().key(1, 2).raw("\x05").out),
       "PBF: fehlerhafte Protobuf-Daten"},
  };
  for (const tc& c : cases) EXPECT_EQ(readAll(c.file), c.err) << c.what;

  for (int field = 4; field <= 7; ++field) {
    std::string b = pbfw::msg().varint(2, 10).bytes(field, "compressed").out;
    EXPECT_EQ(readAll(withHeader(pbfw::msg().bytes(1, "OSMData").varint(3, b.size()), b)),
              "PBF: Kompression lzma/zstd wird nicht unterstützt – bitte eine zlib-komprimierte Datei verwenden "
              "(z. B. von Geofabrik)")
        << "field " << field;
  }
}

TEST(ReadBlob, DatasizeOfExactly64MiBIsRead) {
  std::string payload(67108864 - 1 - 4, 'z');  // after its key and 4-byte length
  std::string blobMsg = pbfw::msg().bytes(1, payload).out;
  ASSERT_EQ(blobMsg.size(), 67108864u);
  std::vector<pbfBlob> blobs;
  ASSERT_EQ(readAll(pbfw::framed(pbfw::msg().bytes(1, "OSMData").varint(3, blobMsg.size()).out, blobMsg), &blobs), "");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].data().size(), payload.size());
}

pbfBlob blobOf(std::string_view payload, bool zlib, int64_t raw) {
  pbfBlob b;
  std::string stored = zlib ? pbfw::zlibCompress(payload) : std::string(payload);
  b.msg.assign(stored.begin(), stored.end());
  b.dataLen = stored.size();
  b.zlib = zlib;
  b.raw = raw;
  return b;
}

TEST(Decode, RawBlobsAreUsedInPlaceAndZlibBlobsInflated) {
  std::vector<char> buf;
  pbfBlob raw = blobOf("plain block", false, 0);
  auto r = raw.decode(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data(), raw.msg.data()) << "not a copy";
  EXPECT_EQ(*r, "plain block");

  std::string text(100000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (int64_t declared : {int64_t{0}, int64_t{10}, static_cast<int64_t>(text.size())}) {
    auto z = blobOf(text, true, declared).decode(buf);
    ASSERT_TRUE(z) << declared;
    EXPECT_EQ(*z, text) << "raw_size " << declared << " only sizes the buffer";
  }
  // The largest block the format allows inflates; one byte more does not.
  std::string max(static_cast<size_t>(maxBlockSize), '\0');
  EXPECT_TRUE(blobOf(max, true, 0).decode(buf));
  max.push_back('\0');
  auto bomb = blobOf(max, true, 0).decode(buf);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().msg, "PBF: entpackter Block größer als 33554432 Bytes");
}

TEST(Decode, Errors) {
  std::vector<char> buf;
  std::string good = pbfw::zlibCompress("some block bytes");
  struct tc {
    const char* what;
    pbfBlob b;
    std::string prefix;
  } cases[] = {
      {"not a zlib stream", blobOf("this is not zlib", false, 0), "PBF: zlib: "},
      {"negative raw_size", blobOf("x", true, -1), "PBF: ungültige entpackte Blob-Größe -1"},
      {"raw_size above 32 MiB", blobOf("x", true, maxBlockSize + 1), "PBF: ungültige entpackte Blob-Größe 33554433"},
  };
  cases[0].b.zlib = true;
  for (tc& c : cases) {
    auto r = c.b.decode(buf);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().msg.substr(0, c.prefix.size()), c.prefix) << c.what << ": " << r.error().msg;
  }
  pbfBlob cut = blobOf("", false, 0);
  cut.msg.assign(good.begin(), good.end() - 3);
  cut.dataLen = cut.msg.size();
  cut.zlib = true;
  auto r = cut.decode(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "PBF: zlib: Daten enden unerwartet");
}

// The checksum against zlib's own, over lengths around the 16-byte steps and
// the runs of 5552 bytes it sums in, and over bytes of every value.
TEST(Decode, ChecksumIsZlibs) {
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251 + (i % 3 == 0 ? 5 : 0));
  std::string ones(70000, '\xFF');
  for (const std::string* data : {&bytes, &ones})
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 100, 5551, 5552, 5553, 5568, 11104, 11105, 65536, 70000}) {
      std::string_view v(data->data(), n);
      EXPECT_EQ(adler32Of(v), adler32(1, reinterpret_cast<const Bytef*>(v.data()), static_cast<uInt>(n))) << n;
      EXPECT_EQ(adler32Of(v.substr(n / 3), adler32Of(v.substr(0, n / 3))), adler32Of(v)) << "continued, " << n;
    }
}

// What zlib's own inflate says of a stream: "" when whole, else the text a
// blob's decode must give.
std::string zlibSays(std::string_view stream) {
  z_stream z{};
  inflateInit(&z);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int ret = inflate(&z, Z_FINISH);
  std::string said = ret == Z_STREAM_END ? ""
                     : ret == Z_BUF_ERROR
                         ? "PBF: zlib: Daten enden unerwartet"
                         : std::string("PBF: zlib: ") + (z.msg ? z.msg : "Fehler " + std::to_string(ret));
  inflateEnd(&z);
  return said;
}

// A stream broken in its header, its checksum or its end is refused as zlib
// refuses it, with zlib's words; a whole one inflates, also when it is only
// looked into first. Each with raw_size absent, exact and too small (a block
// inflated whole at once, where that is built in, must say the same).
TEST(Decode, BrokenStreamsAsZlibSays) {
  std::string text(20000, 'a');
  for (size_t i = 0; i < text.size(); i += 5) text[i] = static_cast<char>('a' + i % 23);
  const std::string good = pbfw::zlibCompress(text);
  auto edit = [&](size_t at, int by) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] + by);
    return s;
  };
  auto withHeader = [&](uint8_t cmf, uint8_t flg) {
    flg = static_cast<uint8_t>(flg - (cmf * 256u + flg) % 31);  // a valid header check
    return std::string{static_cast<char>(cmf), static_cast<char>(flg)} + good.substr(2);
  };
  const std::string cases[] = {
      good,
      edit(good.size() - 1, 1),  // checksum
      edit(good.size() - 4, 1),
      edit(1, 1),                           // header check
      withHeader(0x77, 0x80),               // window of 2^15: fine
      withHeader(0x87, 0x80),               // window too large
      withHeader(0x79, 0x80),               // not deflate
      withHeader(0x78, 0xA0),               // preset dictionary
      withHeader(0x78, 0xA0).substr(0, 4),  // ... cut before its id
      good.substr(0, good.size() - 1),      // checksum cut short
      good.substr(0, good.size() - 4),      // no checksum
      good.substr(0, good.size() / 2),      // data cut short
      good.substr(0, 1),
      "",
  };
  std::vector<char> buf;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string want = zlibSays(cases[i]);
    for (int64_t raw : {int64_t{0}, static_cast<int64_t>(text.size()), int64_t{10}})
      for (bool peek : {false, true}) {
        pbfBlob b;
        b.msg.assign(cases[i].begin(), cases[i].end());
        b.dataLen = cases[i].size();
        b.zlib = true;
        b.raw = raw;
        inflater in(b, buf);
        if (peek) (void)in.upTo(100);
        auto r = in.all();
        EXPECT_EQ(r ? "" : r.error().msg, want)
            << "case " << i << ", raw_size " << raw << (peek ? ", looked into first" : "");
        if (r) {
          EXPECT_EQ(*r, text) << "case " << i << ", raw_size " << raw;
        }
      }
  }
}

TEST(CheckHeader, FeaturesAndTimestamp) {
  struct tc {
    std::vector<std::string> features;
    std::string err;
  } cases[] = {
      {{"OsmSchema-V0.6", "DenseNodes", "HistoricalInformation", "Sort.Type_then_ID"}, ""},
      {{}, ""},
      {{"OsmSchema-V0.6", "LocationsOnWays"}, "PBF: nicht unterstütztes Merkmal \"LocationsOnWays\""},
      {{"densenodes"}, "PBF: nicht unterstütztes Merkmal \"densenodes\""},
      {{"DenseNodes "}, "PBF: nicht unterstütztes Merkmal \"DenseNodes \""},
      {{std::string("Dense\nNodes")}, "PBF: nicht unterstütztes Merkmal \"Dense\\nNodes\""},
  };
  for (const tc& c : cases) {
    for (bool zlib : {true, false}) {
      std::string file = pbfw::blob("OSMHeader", pbfw::headerBlock(c.features), zlib);
      memorySource in(file);
      pbfBlob b;
      ASSERT_TRUE(readBlob(in, b));
      auto r = checkHeader(b);
      EXPECT_EQ(r ? "" : r.error().msg, c.err);
    }
  }

  auto check = [](const std::string& headerMsg) {
    std::string file = pbfw::blob("OSMHeader", headerMsg);
    memorySource in(file);
    pbfBlob b;
    auto n = readBlob(in, b);
    EXPECT_TRUE(n) << n.error().msg;
    return checkHeader(b);
  };
  headerTime = 0;
  EXPECT_TRUE(check(pbfw::headerBlock({"DenseNodes"}, 1700000000)));
  EXPECT_EQ(headerTime.load(), 1700000000);
  EXPECT_TRUE(check(pbfw::headerBlock({"DenseNodes"})));
  EXPECT_EQ(headerTime.load(), 1700000000) << "a header without timestamp leaves it";
  // Optional features are not examined; a timestamp of another wire type is skipped.
  auto opt = check(pbfw::msg().bytes(5, "LocationsOnWays").fixed64(32, 5).out);
  EXPECT_TRUE(opt) << opt.error().msg;
  EXPECT_EQ(headerTime.load(), 1700000000);
  auto bad = check(pbfw::msg().bytes(4, "DenseNodes").key(5, 2).raw("\x09").out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "PBF: fehlerhafte Protobuf-Daten");
}

// A data block holding one dense node with the given id.
std::string nodeBlock(int64_t id) {
  pbfw::block b;
  b.dense({{id, 10, 20}});
  return b.bytes();
}

struct walkResult {
  std::string err;  // "" on success
  std::multiset<int64_t> ids;
};

walkResult walk(const std::string& path, std::string_view label, const blobSkip& skip = {},
                std::function<Result<void>(int64_t)> check = {}) {
  walkResult w;
  std::mutex mu;
  auto r = forEachBlock(
      path, label,
      [&](const pbfBlock& b) -> Result<void> {
        std::vector<int64_t> ids;
        auto n = b.nodes([&](int64_t id, int32_t, int32_t) { ids.push_back(id); });
        if (!n) return n;
        std::lock_guard lk(mu);
        for (int64_t id : ids) {
          w.ids.insert(id);
          if (check)
            if (auto c = check(id); !c) return c;
        }
        return {};
      },
      skip);
  if (!r) w.err = r.error().msg;
  return w;
}

// A file is read where it lies when it can be mapped: the bytes of a view are
// the file's, also once their memory was let go (they are read again); an
// empty file, which cannot be mapped, is read through the stream.
TEST(FileSource, ReadsInPlaceAndAgainAfterLettingGo) {
  pbfw::tempDir dir;
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
  auto f = fileSource::open(dir.write("a.osm.pbf", content));
  ASSERT_TRUE(f) << f.error().msg;
  char head[1000];
  ASSERT_EQ(*(*f)->read(head, sizeof head), sizeof head);
  EXPECT_EQ(std::string_view(head, sizeof head), content.substr(0, sizeof head));
  auto v = (*f)->view(content.size());
  ASSERT_TRUE(v) << "mapped";
  EXPECT_EQ(*v, std::string_view(content).substr(sizeof head));
  (*f)->releaseBefore(static_cast<int64_t>(content.size()));
  EXPECT_EQ(*v, std::string_view(content).substr(sizeof head)) << "read again after letting go";
  EXPECT_EQ((*f)->view(10)->size(), 0u) << "at the end";

  auto empty = fileSource::open(dir.write("empty.osm.pbf", ""));
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->view(10));
  EXPECT_EQ(*(*empty)->read(head, 10), 0u);
}

TEST(ForEachBlock, HandsEveryDataBlockToTheWorkersAndFillsItsHalfOfTheProgress) {
  pbfw::tempDir dir;
  std::string file = pbfw::headerBlob(1234) + pbfw::dataBlob(nodeBlock(1));
  for (int i = 2; i <= 60; ++i) file += pbfw::dataBlob(nodeBlock(i), i % 2 == 0);
  std::string path = dir.write("a.osm.pbf", file);

  headerTime = 0;
  railProgress = 0;
  walkResult w = walk(path, "ways");
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.ids.size(), 60u);
  EXPECT_EQ(*w.ids.begin(), 1);
  EXPECT_EQ(*w.ids.rbegin(), 60);
  EXPECT_EQ(railProgress.load(), 500);
  EXPECT_EQ(headerTime.load(), 1234);
  w = walk(path, "nodes");
  EXPECT_EQ(w.ids.size(), 60u);
  EXPECT_EQ(railProgress.load(), 1000);

  // Passed-over blobs are not handed on but still count for the progress.
  railProgress = 0;
  std::set<int64_t> seen;
  w = walk(path, "ways", [&](int64_t off) {
    seen.insert(off);
    return seen.size() % 2 == 0;
  });
  EXPECT_EQ(w.ids.size(), 30u);
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(railProgress.load(), 500);
}

TEST(ForEachBlock, FilesWithoutDataAndBlobsOfOtherKinds) {
  pbfw::tempDir dir;
  railProgress = 0;
  walkResult w = walk(dir.write("empty.osm.pbf", ""), "ways");
  EXPECT_EQ(w.err, "");
  EXPECT_TRUE(w.ids.empty());
  w = walk(dir.write("header.osm.pbf", pbfw::headerBlob()), "ways");
  EXPECT_EQ(w.err, "");
  EXPECT_TRUE(w.ids.empty());

  // A blob of another kind is not inflated (its payload is no zlib stream) and
  // leaves the progress where the last data blob put it.
  std::string other =
      pbfw::framed(pbfw::msg().bytes(1, "OSMIndex").varint(3, 7).out, pbfw::msg().bytes(3, "junk!").out);
  std::string data = pbfw::headerBlob() + pbfw::dataBlob(nodeBlock(5));
  w = walk(dir.write("other.osm.pbf", data + other), "ways");
  EXPECT_EQ(w.err, "");
  EXPECT_EQ(w.ids.size(), 1u);
  EXPECT_EQ(railProgress.load(), static_cast<int64_t>(data.size() * 500 / (data.size() + other.size())));
}

TEST(ForEachBlock, Errors) {
  pbfw::tempDir dir;
  walkResult w = walk(dir.path() + "/missing.osm.pbf", "ways");
  EXPECT_EQ(w.err, "missing.osm.pbf kann nicht geöffnet werden: Datei nicht gefunden");
  w = walk(dir.path(), "ways");
  EXPECT_NE(w.err.find("kann nicht geöffnet werden"), std::string::npos) << w.err;

  std::string bad = pbfw::blob("OSMHeader", pbfw::headerBlock({"LocationsOnWays"}));
  w = walk(dir.write("feature.osm.pbf", bad + pbfw::dataBlob(nodeBlock(1))), "ways");
  EXPECT_EQ(w.err, "PBF: nicht unterstütztes Merkmal \"LocationsOnWays\" (Block bei Byte 0)");
  EXPECT_TRUE(w.ids.empty()) << "the walk stops at the header";

  std::string good = pbfw::headerBlob() + pbfw::dataBlob(nodeBlock(1));
  w = walk(dir.write("cut.osm.pbf", good.substr(0, good.size() - 2)), "ways");
  EXPECT_EQ(w.err, "PBF: unerwartetes Dateiende (Block bei Byte " + std::to_string(pbfw::headerBlob().size()) + ")");

  // A block that does not parse: the worker's error ends the walk.
  std::string broken = pbfw::dataBlob(pbfw::msg().bytes(2, pbfw::msg().key(2, 2).raw("\x7f").out).out);
  std::string file = pbfw::headerBlob();
  size_t brokenAt = 0;
  for (int i = 0; i < 40; ++i) {
    if (i == 3) brokenAt = file.size();
    file += i == 3 ? broken : pbfw::dataBlob(nodeBlock(i));
  }
  w = walk(dir.write("broken.osm.pbf", file), "nodes");
  EXPECT_EQ(w.err, "PBF: fehlerhafte Protobuf-Daten (Block bei Byte " + std::to_string(brokenAt) + ")");

  // An error of fn itself travels the same way; only the first one is kept.
  file = pbfw::headerBlob();
  for (int i = 0; i < 200; ++i) file += pbfw::dataBlob(nodeBlock(i));
  std::atomic<int> calls{0};
  w = walk(dir.write("fn.osm.pbf", file), "nodes", {}, [&](int64_t id) -> Result<void> {
    ++calls;
    if (id >= 10) return fail("Fehler " + std::to_string(id));
    return {};
  });
  EXPECT_EQ(w.err.substr(0, 7), "Fehler ");
  EXPECT_NE(w.err.find(" (Block bei Byte "), std::string::npos) << w.err;
  EXPECT_LT(calls.load(), 200)
      << "the walk stops reading after the error; at most 16 queued blobs plus one per worker follow";
}

// A file cut short or written anew while it is walked (a user replacing the
// extract in place) fails the walk with a message naming the file, instead
// of ending the process: a mapped page beyond a new end faults when touched.
// The change comes from the first block handed to a worker, while later
// blobs are read, queued or being parsed (raw blocks, parsed where they lie
// in the mapping).
TEST(ForEachBlock, FileChangedWhileWalkedFailsNamingIt) {
  pbfw::tempDir dir;
  std::string file = pbfw::headerBlob();
  for (int i = 0; i < 200; ++i) {
    std::vector<pbfw::node> nodes;
    for (int k = 0; k < 5000; ++k) nodes.push_back({i * 5000 + k, (k * 7919) % 900000000, -(k * 104729) % 1800000000});
    pbfw::block b;
    b.dense(nodes);
    file += pbfw::dataBlob(b.bytes(), /*zlib=*/i % 2 == 0);
  }
  ASSERT_GT(file.size(), size_t{2} << 20);
  const struct {
    const char* what;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"cut to nothing", [](const std::string& p) { std::filesystem::resize_file(p, 0); }},
      {"cut in its first third", [&](const std::string& p) { std::filesystem::resize_file(p, file.size() / 3); }},
      {"cut by one byte", [&](const std::string& p) { std::filesystem::resize_file(p, file.size() - 1); }},
      {"written anew, as long", [&](const std::string&) { dir.write("a.osm.pbf", std::string(file.size(), 'x')); }},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("a.osm.pbf", file);
    std::once_flag once;
    auto r = forEachBlock(path, "nodes", [&](const pbfBlock&) -> Result<void> {
      std::call_once(once, [&] { c.change(path); });
      return {};
    });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().msg,
              "a.osm.pbf wurde während des Lesens verändert (gekürzt, ersetzt oder neu geschrieben) – bitte erst "
              "danach austauschen")
        << c.what;
  }
  // Unchanged, the same file walks to its end.
  std::atomic<int> blocks{0};
  auto r = forEachBlock(dir.write("a.osm.pbf", file), "nodes", [&](const pbfBlock&) -> Result<void> {
    ++blocks;
    return {};
  });
  EXPECT_TRUE(r) << r.error().msg;
  EXPECT_EQ(blocks.load(), 200);
}

}  // namespace
