// Rewrites an .osm.pbf file into blocks of nodes and then ways, as older
// writers wrote them: the k-th block of ways is merged into the k-th block of
// nodes (string tables joined, the ways' key and value indexes moved on), the
// remaining blocks are kept as they are. For timing the extraction on such
// files against the same data in blocks of one kind.
//
//   pbf_mix IN.osm.pbf OUT.osm.pbf
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "rail/pbf_file.h"
#include "rail/pbuf.h"

namespace {

using rail::pbuf;

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putBytes(std::string& out, uint64_t field, std::string_view b) {
  putVarint(out, field << 3 | rail::wireBytes);
  putVarint(out, b.size());
  out.append(b);
}

// The bytes of the field whose key `m` has just read, key included.
std::string_view fieldBytes(pbuf& m, const char* keyStart) {
  m.skip();
  return {keyStart, static_cast<size_t>(m.rest().data() - keyStart)};
}

struct block {
  std::string strings;  // the entries of the string table, each a field 1
  size_t count = 0;     // their number
  std::vector<std::string_view> groups;
  std::string other;  // every other field, as stored
  int kind = 0;       // first field of the first group: 1/2 nodes, 3 ways, 4 relations
};

bool parse(std::string_view bytes, block& b) {
  pbuf m(bytes);
  for (const char* at = bytes.data(); m.next(); at = m.rest().data()) {
    if (m.field() == 1 && m.wire() == rail::wireBytes) {
      pbuf st(m.bytes());
      for (const char* s = st.rest().data(); st.next(); s = st.rest().data()) {
        b.strings += fieldBytes(st, s);
        ++b.count;
      }
    } else if (m.field() == 2 && m.wire() == rail::wireBytes) {
      b.groups.push_back(m.bytes());
      if (b.groups.size() == 1) {
        pbuf g(b.groups[0]);
        if (g.next()) b.kind = static_cast<int>(g.field());
      }
    } else {
      b.other += fieldBytes(m, at);
    }
  }
  return m.ok();
}

// A group of ways with every key and value index moved on by `shift`.
std::string shifted(std::string_view group, uint64_t shift) {
  std::string out;
  pbuf g(group);
  for (const char* at = group.data(); g.next(); at = g.rest().data()) {
    if (g.field() != 3 || g.wire() != rail::wireBytes) {
      out += fieldBytes(g, at);
      continue;
    }
    std::string_view way = g.bytes();
    std::string w;
    pbuf m(way);
    for (const char* f = way.data(); m.next(); f = m.rest().data()) {
      if (m.field() == 2 || m.field() == 3) {
        std::string run;
        m.packed([&](uint64_t v) { putVarint(run, v + shift); });
        putBytes(w, m.field(), run);
      } else {
        w += fieldBytes(m, f);
      }
    }
    putBytes(out, 3, w);
  }
  return out;
}

std::string merged(const block& nodes, const block& ways) {
  std::string st = nodes.strings + ways.strings, out;
  putBytes(out, 1, st);
  for (std::string_view g : nodes.groups) putBytes(out, 2, g);
  for (std::string_view g : ways.groups) putBytes(out, 2, shifted(g, nodes.count));
  return out + nodes.other;
}

std::string blobOf(std::string_view kind, std::string_view raw) {
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(len);
  std::string blob, header, out;
  putVarint(blob, 2 << 3);
  putVarint(blob, raw.size());
  putBytes(blob, 3, z);
  putBytes(header, 1, kind);
  putVarint(header, 3 << 3);
  putVarint(header, blob.size());
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>(header.size() >> s);
  return out + header + blob;
}

// Calls fn(kind, bytes) for each blob of the file, inflated; false on an error.
template <class F>
bool eachBlob(const char* path, F&& fn) {
  auto in = rail::fileSource::open(path);
  if (!in) {
    std::fprintf(stderr, "%s\n", in.error().msg.c_str());
    return false;
  }
  rail::pbfBlob blob;
  std::vector<char> buf;
  for (;;) {
    auto n = rail::readBlob(**in, blob);
    if (n && *n == 0) return true;
    Result<std::string_view> bytes = n ? blob.decode(buf) : Result<std::string_view>(std::unexpected(n.error()));
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().msg.c_str());
      return false;
    }
    if (!fn(blob.kind, *bytes)) return false;
  }
}

int kindOf(std::string_view bytes) {
  block b;
  return parse(bytes, b) ? b.kind : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN.osm.pbf OUT.osm.pbf\n", argv[0]);
    return 2;
  }
  // First the blocks of ways, kept compressed; then the file again, each
  // block of nodes written with the next block of ways merged into it.
  std::vector<std::string> ways;
  size_t nodeBlocks = 0;
  bool ok = eachBlob(argv[1], [&](const std::string& kind, std::string_view bytes) {
    if (kind != "OSMData") return true;
    int k = kindOf(bytes);
    if (k < 0) return false;
    if (k == 3) ways.push_back(blobOf("OSMData", bytes));
    nodeBlocks += k == 1 || k == 2;
    return true;
  });
  if (!ok) return 1;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  size_t nodesSeen = 0, waysSeen = 0, mixed = 0;
  std::vector<char> buf;
  ok = eachBlob(argv[1], [&](const std::string& kind, std::string_view bytes) {
    int k = kind == "OSMData" ? kindOf(bytes) : 0;
    if (k == 1 || k == 2) {
      if (nodesSeen < ways.size()) {
        rail::pbfBlob w;
        std::string_view framed = ways[nodesSeen];
        rail::memorySource src(framed);
        Result<std::string_view> wayBytes = fail("");
        if (rail::readBlob(src, w)) wayBytes = w.decode(buf);
        block a, b;
        if (!wayBytes || !parse(bytes, a) || !parse(*wayBytes, b)) return false;
        out << blobOf("OSMData", merged(a, b));
        ++mixed;
      } else {
        out << blobOf("OSMData", bytes);
      }
      ++nodesSeen;
    } else if (k == 3) {
      if (waysSeen++ >= nodeBlocks) out << blobOf("OSMData", bytes);
    } else {
      out << blobOf(kind, bytes);
    }
    return true;
  });
  out.close();
  if (!ok || !out) {
    std::fprintf(stderr, "%s: failed\n", argv[2]);
    return 1;
  }
  std::printf("%zu blocks of nodes, %zu of ways; %zu blocks of nodes and ways written\n", nodeBlocks, ways.size(),
              mixed);
  return 0;
}
