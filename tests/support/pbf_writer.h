// A small OSM PBF writer for test fixtures (and demo networks): protobuf
// fields, primitive blocks with dense or plain nodes and ways (packed or
// unpacked), header blocks, and blobs raw or zlib-compressed. Every edge case
// of the reader is a few lines of fixture.
//
//   pbfw::block b;
//   b.dense({{1, 525000000, 134000000}, {2, 525000100, 134000100}});
//   std::string file = pbfw::headerBlob() + pbfw::dataBlob(b.bytes());
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbfw {

uint64_t zigzag(int64_t v);

// One protobuf message, written field by field.
class msg {
 public:
  msg& key(uint64_t field, uint32_t wire);
  msg& varint(uint64_t field, uint64_t v);  // wire type 0
  msg& sint(uint64_t field, int64_t v) { return varint(field, zigzag(v)); }
  msg& bytes(uint64_t field, std::string_view b);  // wire type 2
  msg& sub(uint64_t field, const msg& m) { return bytes(field, m.out); }
  msg& fixed32(uint64_t field, uint32_t v);
  msg& fixed64(uint64_t field, uint64_t v);
  // A repeated varint field: packed (one length-delimited run) or unpacked
  // (one key per element).
  msg& repeated(uint64_t field, const std::vector<uint64_t>& vs, bool packed = true);
  msg& raw(std::string_view b) {
    out.append(b);
    return *this;
  }
  std::string out;
};

// The bare varint bytes of v.
std::string varintBytes(uint64_t v);

using tags = std::vector<std::pair<std::string, std::string>>;

// A node as stored: id and the stored lat/lon values (with granularity 100 and
// no offsets these are 1e-7 degree).
struct node {
  int64_t id;
  int64_t lat;
  int64_t lon;
  tags t = {};
};

struct way {
  int64_t id;
  tags t;
  std::vector<int64_t> refs;
};

// A PrimitiveBlock under construction. Strings are interned into its table
// (entry 0 is ""); groups are added in call order.
class block {
 public:
  block();
  uint32_t str(const std::string& s);
  block& dense(const std::vector<node>& nodes);
  block& plain(const std::vector<node>& nodes);
  block& ways(const std::vector<way>& ways, bool packed = true);
  // One group holding dense nodes and then ways, as no writer should.
  block& denseAndWays(const std::vector<node>& nodes, const std::vector<way>& ways);
  block& relations();          // a group with one empty relation
  block& group(const msg& g);  // any hand-made group
  block& gran(int64_t g) {
    gran_ = g;
    return *this;
  }
  block& offsets(int64_t lat, int64_t lon) {
    latOff_ = lat;
    lonOff_ = lon;
    return *this;
  }
  std::string bytes() const;  // the PrimitiveBlock message

 private:
  msg denseRun(const std::vector<node>& nodes);
  void addWays(msg& g, const std::vector<way>& ways, bool packed);
  std::vector<std::string> strings_;
  std::vector<msg> groups_;
  std::optional<int64_t> gran_, latOff_, lonOff_;
};

// A HeaderBlock message with these required features and, when given, the
// replication timestamp.
std::string headerBlock(const std::vector<std::string>& required = {"OsmSchema-V0.6", "DenseNodes"},
                        std::optional<int64_t> timestamp = std::nullopt);

std::string zlibCompress(std::string_view data);

// One file blob: the 4-byte length, the BlobHeader of `kind` and the Blob with
// the payload as zlib_data (with raw_size) or raw.
std::string blob(std::string_view kind, std::string_view payload, bool zlib = true);
inline std::string dataBlob(std::string_view block, bool zlib = true) { return blob("OSMData", block, zlib); }
inline std::string headerBlob(std::optional<int64_t> timestamp = std::nullopt) {
  return blob("OSMHeader", headerBlock({"OsmSchema-V0.6", "DenseNodes"}, timestamp));
}

// A file blob from a hand-made BlobHeader and Blob message.
std::string framed(std::string_view blobHeader, std::string_view blobMsg);

// The data blocks of a drawn network over `runs` runs of `perRun` nodes
// (node i at lat = i * 1000, lon = -i * 1000), with 20 ways to a run: 13
// railways named "Strecke <run>", the last of them reaching into the next
// run, and 7 tracks. With `mixed` each block holds its run's nodes and then
// its ways, as older writers wrote them; otherwise all node blocks come
// first, then the way blocks.
std::vector<std::string> networkBlocks(int runs, int64_t perRun, bool mixed);

// A fresh empty folder under the system's temporary folder, removed with the
// object.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes bytes to a file in the folder; returns its full path.
  std::string write(const std::string& name, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace pbfw
