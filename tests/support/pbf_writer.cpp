/*
 * Builds OSM PBF data in layers, from single protobuf fields up to complete file blobs. msg
 * appends encoded fields to a string, and block turns nodes and ways into groups while collecting
 * their texts in one shared string table. block::bytes() joins the table and the groups, and
 * blob() wraps the result with its header and length. Groups refer to strings by index, so
 * hand-made groups must take their indices from str() of the same block. networkBlocks and tempDir
 * supply larger data and a place to write it.
 */
#include "support/pbf_writer.h"

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace pbfw {

// Small values of either sign become small numbers: 0, -1, 1, -2 map to 0, 1, 2, 3. The right
// shift gives all ones for a negative value and so flips the bits.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

std::string varintBytes(uint64_t v) {
  std::string s;
  // Seven bits go out at a time, lowest first, with the top bit set while more follow. 300 becomes
  // AC 02: 300 & 127 = 44, plus 128 is 172, then 300 >> 7 = 2. Zero still yields one byte.
  while (v >= 0x80) {
    s += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}

msg& msg::key(uint64_t field, uint32_t wire) {
  // The wire type fills the low three bits: field 1 with type 2 gives 0A. From field 16 on, the
  // key needs two bytes.
  out += varintBytes(field << 3 | wire);
  return *this;
}

msg& msg::varint(uint64_t field, uint64_t v) {
  key(field, 0);
  out += varintBytes(v);
  return *this;
}

msg& msg::bytes(uint64_t field, std::string_view b) {
  key(field, 2);
  out += varintBytes(b.size());
  out.append(b);
  return *this;
}

msg& msg::fixed32(uint64_t field, uint32_t v) {
  key(field, 5);
  // Lowest byte first, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return *this;
}

msg& msg::fixed64(uint64_t field, uint64_t v) {
  key(field, 1);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return *this;
}

// An empty list leaves no trace when unpacked, but packed it writes a key with length 0.
msg& msg::repeated(uint64_t field, const std::vector<uint64_t>& vs, bool packed) {
  if (!packed) {
    for (uint64_t v : vs) varint(field, v);
    return *this;
  }
  std::string run;
  for (uint64_t v : vs) run += varintBytes(v);
  return bytes(field, run);
}

// Entry 0 is taken up front because index 0 marks the end of a node's tags in a dense run.
block::block() : strings_{""} {}

uint32_t block::str(const std::string& s) {
  // Equal texts share one index. The search is linear, which suits small tables.
  for (size_t i = 0; i < strings_.size(); ++i)
    if (strings_[i] == s) return static_cast<uint32_t>(i);
  strings_.push_back(s);
  return static_cast<uint32_t>(strings_.size() - 1);
}

msg block::denseRun(const std::vector<node>& nodes) {
  std::vector<uint64_t> ids, lats, lons, kv;
  // Ids and coordinates are stored as differences from the previous node, starting at 0. Ids 5 and
  // 7 become 5 and 2, which zigzag turns into 10 and 4.
  int64_t pid = 0, plat = 0, plon = 0;
  bool tagged = false;
  for (const node& n : nodes) {
    ids.push_back(zigzag(n.id - pid));
    lats.push_back(zigzag(n.lat - plat));
    lons.push_back(zigzag(n.lon - plon));
    pid = n.id;
    plat = n.lat;
    plon = n.lon;
    for (auto& [k, v] : n.t) {
      kv.push_back(str(k));
      kv.push_back(str(v));
      tagged = true;
    }
    // The 0 is written for untagged nodes too, since the reader counts nodes by these end marks.
    // If no node has tags, the whole list is left out below.
    kv.push_back(0);
  }
  msg d;
  d.repeated(1, ids).repeated(8, lats).repeated(9, lons);
  if (tagged) d.repeated(10, kv);
  return d;
}

block& block::dense(const std::vector<node>& nodes) {
  groups_.push_back(msg().sub(2, denseRun(nodes)));
  return *this;
}

block& block::denseAndWays(const std::vector<node>& nodes, const std::vector<way>& ways) {
  msg g;
  // Nodes and ways share one msg here, whereas dense() followed by ways() would make two groups.
  g.sub(2, denseRun(nodes));
  addWays(g, ways, true);
  groups_.push_back(g);
  return *this;
}

block& block::plain(const std::vector<node>& nodes) {
  msg g;
  for (const node& n : nodes) {
    msg m;
    // Unlike in a dense run, the id and coordinates are full values here, without differences.
    m.sint(1, n.id);
    std::vector<uint64_t> keys, vals;
    for (auto& [k, v] : n.t) {
      keys.push_back(str(k));
      vals.push_back(str(v));
    }
    // Keys and values are parallel lists: entry i of one belongs to entry i of the other.
    if (!keys.empty()) m.repeated(2, keys).repeated(3, vals);
    m.sint(8, n.lat).sint(9, n.lon);
    g.sub(1, m);
  }
  groups_.push_back(g);
  return *this;
}

void block::addWays(msg& g, const std::vector<way>& ways, bool packed) {
  for (const way& w : ways) {
    msg m;
    // Way ids go out as plain varints without zigzag, so a negative id would take ten bytes.
    m.varint(1, static_cast<uint64_t>(w.id));
    std::vector<uint64_t> keys, vals, refs;
    for (auto& [k, v] : w.t) {
      keys.push_back(str(k));
      vals.push_back(str(v));
    }
    // Differences start again from 0 for each way: refs 5, 6, 7 become 5, 1, 1 and are written as
    // 10, 2, 2.
    int64_t prev = 0;
    for (int64_t r : w.refs) {
      refs.push_back(zigzag(r - prev));
      prev = r;
    }
    if (!keys.empty()) m.repeated(2, keys, packed).repeated(3, vals, packed);
    if (!refs.empty()) m.repeated(8, refs, packed);
    g.sub(3, m);
  }
}

block& block::ways(const std::vector<way>& ways, bool packed) {
  msg g;
  addWays(g, ways, packed);
  groups_.push_back(g);
  return *this;
}

block& block::relations() {
  groups_.push_back(msg().sub(4, msg().varint(1, 1)));
  return *this;
}

block& block::group(const msg& g) {
  groups_.push_back(g);
  return *this;
}

std::string block::bytes() const {
  msg st;
  // The table comes first in the message but grew while the groups were built, so it is written
  // here at the end. Entries are only ever appended, which keeps the indices in groups_ valid.
  for (const std::string& s : strings_) st.bytes(1, s);
  msg b;
  b.sub(1, st);
  for (const msg& g : groups_) b.sub(2, g);
  // Unset values are omitted, so the reader has to apply its defaults. A value set to 0 is still
  // written.
  if (gran_) b.varint(17, static_cast<uint64_t>(*gran_));
  if (latOff_) b.varint(19, static_cast<uint64_t>(*latOff_));
  if (lonOff_) b.varint(20, static_cast<uint64_t>(*lonOff_));
  return b.out;
}

std::string headerBlock(const std::vector<std::string>& required, std::optional<int64_t> timestamp) {
  msg h;
  for (const std::string& f : required) h.bytes(4, f);
  h.bytes(16, "pbf_writer");
  if (timestamp) h.varint(32, static_cast<uint64_t>(*timestamp));
  return h.out;
}

std::string zlibCompress(std::string_view data) {
  // compressBound gives the worst-case size. compress then sets len to the real one, and the
  // buffer is cut to it.
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uLong>(data.size())) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  out.resize(len);
  return out;
}

std::string framed(std::string_view blobHeader, std::string_view blobMsg) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(blobHeader.size());
  // The length is written highest byte first, unlike the protobuf fixed fields, and covers the
  // BlobHeader alone.
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(n >> s);
  out.append(blobHeader);
  out.append(blobMsg);
  return out;
}

// The Blob is built first because its header must state the encoded size in field 3, not the size
// of the payload.
std::string blob(std::string_view kind, std::string_view payload, bool zlib) {
  msg b;
  if (zlib)
    b.varint(2, payload.size()).bytes(3, zlibCompress(payload));
  else
    b.bytes(1, payload);
  msg h;
  h.bytes(1, kind).varint(3, b.out.size());
  return framed(h.out, b.out);
}

std::vector<std::string> networkBlocks(int runs, int64_t perRun, bool mixed) {
  std::vector<std::string> out, wayBlocks;
  for (int r = 0; r < runs; ++r) {
    // Runs are numbered without gaps: with perRun = 100, run 0 holds nodes 1 to 100 and run 1
    // starts at 101.
    const int64_t first = r * perRun + 1;
    std::vector<node> nodes;
    for (int64_t id = first; id < first + perRun; ++id) nodes.push_back({id, id * 1000, -id * 1000});
    std::vector<way> ways;
    for (int64_t i = 0; i < 20; ++i) {
      // Way starts are spread evenly. With perRun = 100 they are 5 apart, and the last way of run
      // 0 starts at 96. Below 20 the division gives 0, and all ways start at the first node.
      const int64_t from = first + i * (perRun / 20);
      std::vector<int64_t> refs{from, from + 1, from + 2};
      // With perRun = 100 the last way of run 0 also names node 106, which lies in run 1. The
      // final run has no successor and gets no such ref.
      if (r + 1 < runs && i == 19) refs.push_back(first + perRun + 5);
      tags t = i % 3 == 0 ? tags{{"highway", "track"}}
                          : tags{{"railway", i % 2 ? "rail" : "tram"}, {"name", "Strecke " + std::to_string(r)}};
      // Ids step by 100 per run, more than its 20 ways, so they stay unique.
      ways.push_back({r * 100 + i + 1, t, refs});
    }
    if (mixed) {
      out.push_back(block().dense(nodes).ways(ways).bytes());
    } else {
      out.push_back(block().dense(nodes).bytes());
      wayBlocks.push_back(block().ways(ways).bytes());
    }
  }
  out.insert(out.end(), wayBlocks.begin(), wayBlocks.end());
  return out;
}

tempDir::tempDir() {
  // The process id separates test programs running at once, and the counter separates objects
  // within one program.
  static std::atomic<int> n{0};
  auto p =
      std::filesystem::temp_directory_path() / ("relay-pbf-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  // An ended process with the same id may have left a folder behind, so it is emptied first.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  path_ = p.string();
}

tempDir::~tempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tempDir::write(const std::string& name, std::string_view bytes) const {
  std::string p = path_ + "/" + name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p);
  return p;
}

}  // namespace pbfw
