// The rail file encoding: primitives, the documented example value, round
// trips, reading by field name, and every way a file can be broken.
#include "rail/railfile.h"
#include "rail_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "console/format.h"

namespace rail {
namespace {

// Checks the encoding of a RailData in both directions, mostly by comparing bytes and error texts.
// hex and messages take the writer's output apart, while Rec and the functions built on it put
// streams together by hand, so that the reader also meets other layouts and faulty data. These
// builders rest on putUint, putInt, putString and putMessage, whose number forms the integer test
// pins down. A stream is a run of counted messages: definitions carry a negative type number, the
// value that ends the file a positive one. Round trips go through encodeRailData and a reader and
// end in expectSame.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Splits a stream into its messages (count prefix included).
std::vector<std::string> messages(std::string_view s) {
  // Each turn reads one count, copies that many bytes with the count in front and drops them from
  // s. The count is taken as it stands, so s has to hold whole messages.
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t n, head;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 128) {
      n = b, head = 1;
    } else {
      // A first byte of 128 or more is 256 minus the number of bytes that follow, highest first:
      // FE 01 2C has k = 2 and n = 0x012C = 300, so head is 3.
      size_t k = 256 - b;
      n = 0;
      for (size_t i = 0; i < k; ++i) n = n << 8 | static_cast<unsigned char>(s[1 + i]);
      head = 1 + k;
    }
    out.emplace_back(s.substr(0, head + n));
    s.remove_prefix(head + n);
  }
  return out;
}

// ---- builders for hand-made streams (mirror the byte format, not the writer)

struct Rec {
  std::string out;
  // Position of the last field written. Starting at -1 makes the first step at least 1, which
  // leaves a step of 0 free as the end mark.
  int prev = -1;
  // Writes the step from the previous field, not the position itself: f(0) and then f(10) give 01
  // and 0A. Positions must rise within a record, since a negative step would wrap in the cast to
  // uint64_t.
  Rec& f(int pos) {
    putUint(out, static_cast<uint64_t>(pos - prev));
    prev = pos;
    return *this;
  }
  Rec& u(uint64_t v) {
    putUint(out, v);
    return *this;
  }
  Rec& i(int64_t v) {
    putInt(out, v);
    return *this;
  }
  Rec& s(std::string_view v) {
    putString(out, v);
    return *this;
  }
  // Appends finished bytes without a count: nested records, field lists, or numbers broken on
  // purpose.
  Rec& raw(std::string_view v) {
    out += v;
    return *this;
  }
  // Closes the record with a 0 byte and returns a copy. Pieces that must stay open are taken from
  // out instead.
  std::string end() {
    out.push_back(0);
    return out;
  }
};

std::string common(std::string_view name, int64_t id) { return Rec().f(0).s(name).f(1).i(id).end(); }

// A definition message around a complete wire record.
std::string rawDef(int64_t id, const std::string& wire) {
  std::string body;
  // The sign tells a definition from a value: type 64 is defined under -64, which putInt writes as
  // 7F.
  putInt(body, -id);
  body += wire;
  std::string m;
  putMessage(m, body);
  return m;
}

// kindPos picks the kind of type by the one field that is set: 1 for arrays, 2 for records, 3 for
// maps.
std::string defMsg(int64_t id, int kindPos, const std::string& inner) {
  return rawDef(id, Rec().f(kindPos).raw(inner).end());
}

// Field 0 is the nested common record with its own closing 0, field 1 the element type.
// arrayDef(65, 2) takes 18 bytes: the count byte 11 and a body of 17.
std::string arrayDef(int64_t id, int64_t elem) {
  return defMsg(id, 1, Rec().f(0).raw(common("arr", id)).f(1).i(elem).end());
}

std::string recordDef(int64_t id, std::string_view name, std::vector<std::pair<std::string, int64_t>> fields) {
  // The field list is a count and then one closed record of name and type number per field. The
  // list itself has no closing 0, so fs.out goes in as it is. A field's place in this list is the
  // position that values refer to.
  Rec fs;
  fs.u(fields.size());
  for (auto& [n, t] : fields) fs.raw(Rec().f(0).s(n).f(1).i(t).end());
  return defMsg(id, 2, Rec().f(0).raw(common(name, id)).f(1).raw(fs.out).end());
}

std::string mapDef(int64_t id, int64_t key, int64_t elem) {
  return defMsg(id, 3, Rec().f(0).raw(common("map", id)).f(1).i(key).f(2).i(elem).end());
}

// The positive type number marks a value: 64 is doubled to 128 and goes out as FF 80. The record
// is not closed here, so the caller passes it closed, or open to build a value that breaks off.
std::string valueMsg(int64_t type, const std::string& record) {
  std::string body;
  putInt(body, type);
  body += record;
  std::string m;
  putMessage(m, body);
  return m;
}

// The definitions every rail file carries, built by hand.
std::string standardDefs() {
  // A type may be used before its definition follows, as 68 is here. The order of the fields sets
  // the positions used by the tests, such as 5 for Lat, 6 for Lon and 7 for Ways. Type 2 is a
  // signed number, 3 an unsigned one, 6 a string.
  return recordDef(64, "RailData",
                   {{"Version", 2},
                    {"Source", 6},
                    {"SrcSize", 2},
                    {"SrcMod", 2},
                    {"DataTime", 2},
                    {"Lat", 65},
                    {"Lon", 65},
                    {"Ways", 68}}) +
         arrayDef(65, 2) + arrayDef(68, 66) +
         recordDef(66, "railWay",
                   {{"ID", 2},
                    {"Kind", 3},
                    {"Life", 3},
                    {"Flags", 3},
                    {"Service", 3},
                    {"MaxSpeed", 3},
                    {"Name", 6},
                    {"Ref", 6},
                    {"TrackRef", 6},
                    {"Usage", 6},
                    {"Nodes", 67}}) +
         arrayDef(67, 3);
}

// A way record of the standard layout with the given nodes.
std::string wayRec(int64_t id, std::vector<uint64_t> nodes) {
  // ID is position 0 and Nodes position 10, so a step of 10 passes over the fields between them,
  // which stay unset.
  Rec r;
  r.f(0).i(id).f(10).u(nodes.size());
  for (uint64_t n : nodes) r.u(n);
  return r.end();
}

RailData example() {
  RailData d;
  d.Version = 1;
  d.Source = "a.osm.pbf";
  d.SrcSize = 1000;
  d.SrcMod = 1700000000;
  d.Lat = {525000000, 525001000};
  d.Lon = {134000000, 134002000};
  railWay w;
  w.ID = 4242;
  w.Kind = 4;
  w.MaxSpeed = 50;
  // The node numbers index Lat and Lon, so 0 and 1 need the two points set above. DataTime, Life,
  // Flags and Service are left alone, which gives the expected bytes steps larger than 1.
  railBuilder(d).add(w, {0, 1});
  return d;
}

void expectSame(const RailData& a, const RailData& b) {
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.Source, b.Source);
  EXPECT_EQ(a.SrcSize, b.SrcSize);
  EXPECT_EQ(a.SrcMod, b.SrcMod);
  EXPECT_EQ(a.DataTime, b.DataTime);
  EXPECT_EQ(a.Lat, b.Lat);
  EXPECT_EQ(a.Lon, b.Lon);
  // Leaves the function when the sizes differ, because the loop below indexes both lists with the
  // size of a.
  ASSERT_EQ(a.Ways.size(), b.Ways.size());
  for (size_t i = 0; i < a.Ways.size(); ++i) {
    const railWay &x = a.Ways[i], &y = b.Ways[i];
    EXPECT_EQ(std::tie(x.ID, x.Kind, x.Life, x.Flags, x.Service, x.MaxSpeed),
              std::tie(y.ID, y.Kind, y.Life, y.Flags, y.Service, y.MaxSpeed))
        << "way " << i;
    // Texts, like the nodes below, are looked up in the RailData they belong to, so the two sides
    // may store them at different places and still be equal.
    EXPECT_EQ(std::tie(a.text(x.Name), a.text(x.Ref), a.text(x.TrackRef), a.text(x.Usage)),
              std::tie(b.text(y.Name), b.text(y.Ref), b.text(y.TrackRef), b.text(y.Usage)))
        << "way " << i;
    EXPECT_EQ(nodeList(a, x), nodeList(b, y)) << "way " << i;
  }
}

// An accepted file yields a text that matches none of the expected errors, so a missing refusal
// shows up as a plain difference.
std::string readError(const std::string& bytes) {
  auto r = readRailData(bytes);
  return r ? std::string("(gelesen)") : r.error().msg;
}

// ------------------------------------------------------------------ tests

TEST(RailFileIntegers, EncodeAsDocumented) {
  // isSigned picks the encoder and which of s and u counts. Signed values are doubled, and for
  // negative ones the bits are then inverted: 64 gives 128 and needs FF 80, while -64 gives 127
  // and still fits into 7F.
  struct Case {
    bool isSigned;
    int64_t s;
    uint64_t u;
    const char* bytes;
  } cases[] = {
      {false, 0, 5, "05"},
      {false, 0, 127, "7F"},
      {false, 0, 128, "FF 80"},
      {false, 0, 300, "FE 01 2C"},
      {false, 0, 0x10000, "FD 01 00 00"},
      {false, 0, std::numeric_limits<uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
      {true, 1, 0, "02"},
      {true, -1, 0, "01"},
      {true, 64, 0, "FF 80"},
      {true, -64, 0, "7F"},
      {true, -67, 0, "FF 85"},
      {true, std::numeric_limits<int64_t>::max(), 0, "F8 FF FF FF FF FF FF FF FE"},
      {true, std::numeric_limits<int64_t>::min(), 0, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    std::string out;
    if (c.isSigned)
      putInt(out, c.s);
    else
      putUint(out, c.u);
    EXPECT_EQ(hex(out), c.bytes) << (c.isSigned ? c.s : static_cast<int64_t>(c.u));
  }
}

TEST(RailFileWriter, ExampleValueIsItsSixtySixBytes) {
  auto msgs = messages(encodeRailData(example()));
  ASSERT_EQ(msgs.size(), 6u);
  // 41 counts 65 bytes, 66 with itself. FF 80 is type 64, and 01 02 is a step to Version with 1
  // doubled. FE 07 D0 is 2000 for SrcSize 1000. The first 02 after SrcMod steps over DataTime to
  // Lat, the second is the number of its elements. In the way, 04 32 steps from Kind to MaxSpeed
  // 50, and 05 goes on to Nodes. The last two zeros close the way and RailData.
  EXPECT_EQ(hex(msgs[5]),
            "41 FF 80 01 02 01 09 61 2E 6F 73 6D 2E 70 62 66 01 FE 07 D0 01 FC CA A7 E2 00 02 02 FC 3E 95 BA 80 FC "
            "3E 95 C2 50 01 02 FC 0F F9 5B 00 FC 0F F9 6A A0 01 01 01 FE 21 24 01 04 04 32 05 02 00 01 00 00");
}

TEST(RailFileWriter, DefinitionsComeInTheirOrderOneWritePerMessage) {
  std::vector<std::string> writes;
  auto r = writeRailData(example(), [&](std::string_view m) -> Result<void> {
    writes.emplace_back(m);
    return {};
  });
  ASSERT_TRUE(r);
  auto expected = messages(standardDefs());
  ASSERT_EQ(writes.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(messages(writes[i]).size(), 1u) << "write " << i << " is one message";
  // The record definitions carry fixed names and must match byte for byte;
  // the array types' names are free.
  EXPECT_EQ(hex(writes[0]), hex(expected[0]));
  EXPECT_EQ(hex(writes[3]), hex(expected[3]));
  // The first bytes after the count name the defined type: -64 -65 -68 -66 -67.
  const char* types[] = {"7F", "FF 81", "FF 87", "FF 83", "FF 85"};
  for (size_t i = 0; i < 5; ++i) {
    // Drops the count, which is one byte below 128 and otherwise taken as two, FF and the number.
    // That holds for bodies of up to 255 bytes.
    std::string body = writes[i].substr(static_cast<unsigned char>(writes[i][0]) < 128 ? 1 : 2);
    EXPECT_EQ(hex(body).substr(0, std::string_view(types[i]).size()), types[i]) << i;
  }
}

TEST(RailFileWriter, StopsAtTheFirstSinkError) {
  int calls = 0;
  auto r = writeRailData(example(), [&](std::string_view) -> Result<void> {
    // The third write is still a definition. A writer that went on after the error would push
    // calls past 3.
    if (++calls == 3) return fail("Platte voll");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Platte voll");
  EXPECT_EQ(calls, 3);
}

// The value message handed over in pieces (as the loader writes a large rail
// file) is the same bytes as in one piece, whatever the piece size, with the
// byte count in front; a failing piece ends the writing.
TEST(RailFileWriter, ValueMessageInPiecesIsTheSameBytes) {
  RailData d = example();
  railBuilder build(d);
  for (int i = 0; i < 40; ++i) {
    // Two points exist already and this adds point i + 2, so the node numbers i + 2, i and 0 used
    // below are in range from the first turn on.
    d.Lat.push_back(-i * 1000003), d.Lon.push_back(i * 77777);
    build.add({.ID = 5000 + i * 300, .Kind = static_cast<uint8_t>(i % 6), .MaxSpeed = static_cast<uint16_t>(i * 9)},
              {static_cast<uint32_t>(i + 2), static_cast<uint32_t>(i), 0}, i % 3 ? "Südbahn" : "", "",
              std::string(static_cast<size_t>(i * 5), 'x'));
  }
  const std::string whole = encodeRailData(d);
  const size_t valueSize = messages(whole).back().size();
  // The value has to be larger than the piece size 999, or the check for more than 6 writes below
  // would not hold for it.
  ASSERT_GT(valueSize, 1000u);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{999}, valueSize, size_t{1} << 20}) {
    std::vector<std::string> writes;
    ASSERT_TRUE(writeRailData(
        d,
        [&](std::string_view m) -> Result<void> {
          writes.emplace_back(m);
          return {};
        },
        piece));
    std::string joined;
    for (const std::string& w : writes) joined += w;
    EXPECT_EQ(joined, whole) << "pieces of " << piece;
    ASSERT_GE(writes.size(), 6u);
    // Index 5 is the first piece of the value, after five definitions. The last piece is left out
    // because it holds the remainder and may be shorter.
    for (size_t i = 5; i + 1 < writes.size(); ++i) EXPECT_GE(writes[i].size(), piece) << "piece " << i;
    if (piece >= valueSize)
      EXPECT_EQ(writes.size(), 6u);
    else
      EXPECT_GT(writes.size(), 6u) << "pieces of " << piece;
  }
  int calls = 0;
  auto r = writeRailData(
      d,
      [&](std::string_view) -> Result<void> {
        // Call 8 is the third piece of the value, after five definitions, so the failure falls
        // inside the value message.
        if (++calls == 8) return fail("Platte voll");
        return {};
      },
      100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Platte voll");
  EXPECT_EQ(calls, 8);
}

TEST(RailFileRoundTrip, KeepsEveryFieldAndZeroValues) {
  RailData d;
  d.Version = 1;
  d.Source = "grüße-€.osm.pbf";
  d.SrcSize = std::numeric_limits<int64_t>::max();
  d.SrcMod = -1;
  d.DataTime = 0;  // carried by no field, reads back as 0
  d.Lat = {0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1, 900000000};
  // The number of bytes changes around here: 127 doubles to 254 and takes two bytes, 128 doubles
  // to 256 and takes three.
  d.Lon = {1, -1800000000, 1800000000, 127, 128};
  railWay a;
  a.ID = std::numeric_limits<int64_t>::min();
  a.Kind = 5, a.Life = 6, a.Flags = 3, a.Service = 4, a.MaxSpeed = 65535;
  railBuilder build(d);
  // Node index 0 is written as a 00 byte, never left out.
  build.add(a, {0, 4, 0}, "S-Bahn \"Nord\"\n", "S1", "3", "main");
  build.add({.ID = 7}, {2, 3});  // all attributes empty
  auto r = readRailData(encodeRailData(d));
  ASSERT_TRUE(r) << r.error().msg;
  expectSame(*r, d);
}

TEST(RailFileRoundTrip, EmptyDataReadsAsVersionOnly) {
  RailData d;  // Version 1, nothing else
  auto r = readRailData(encodeRailData(d));
  ASSERT_TRUE(r) << r.error().msg;
  expectSame(*r, d);
}

TEST(RailFileReader, MatchesFieldsByNameWhateverTheirOrder) {
  // RailData with the fields reversed and the way record reordered as well.
  std::string defs = recordDef(70, "Other", {{"Ways", 71}, {"Lon", 72}, {"Lat", 72}, {"Source", 6}, {"Version", 2}}) +
                     arrayDef(71, 73) + arrayDef(72, 2) +
                     recordDef(73, "w", {{"Nodes", 74}, {"Name", 6}, {"Kind", 3}, {"ID", 2}}) + arrayDef(74, 3);
  Rec way;
  // Positions follow the definition above: 0 is Nodes with the count 2 and the numbers 1 and 0,
  // then come Name, Kind and ID.
  way.f(0).u(2).u(1).u(0).f(1).s("Ringbahn").f(2).u(4).f(3).i(99);
  Rec v;
  v.f(0).u(1).raw(way.end());
  // Lon is position 1 and Lat position 2 here, and both have type 72, so the names alone tell them
  // apart. Different values make a swap visible.
  v.f(1).u(2).i(10).i(11).f(2).u(2).i(20).i(21).f(3).s("x.osm.pbf").f(4).i(1);
  auto r = readRailData(defs + valueMsg(70, v.end()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->Source, "x.osm.pbf");
  EXPECT_EQ(r->Lat, (std::vector<int32_t>{20, 21}));
  EXPECT_EQ(r->Lon, (std::vector<int32_t>{10, 11}));
  ASSERT_EQ(r->Ways.size(), 1u);
  EXPECT_EQ(r->Ways[0].ID, 99);
  EXPECT_EQ(r->Ways[0].Kind, 4);
  EXPECT_EQ(r->text(r->Ways[0].Name), "Ringbahn");
  EXPECT_EQ(nodeList(*r, r->Ways[0]), (std::vector<uint32_t>{1, 0}));
}

TEST(RailFileReader, SkipsFieldsTheRecordDoesNotHave) {
  // Extra fields of every kind a writer might add: bool, float, bytes, a
  // nested record, an array of records, a map; definitions may come after
  // the types that use them.
  std::string defs = recordDef(64, "RailData",
                               {{"Flag", 1},
                                {"Version", 2},
                                {"Score", 4},
                                {"Blob", 5},
                                {"Meta", 80},
                                {"Lat", 65},
                                {"Lon", 65},
                                {"Tags", 82},
                                {"Ways", 68},
                                {"Hist", 81}}) +
                     recordDef(80, "meta", {{"Who", 6}, {"When", 2}}) + arrayDef(81, 80) + mapDef(82, 6, 3) +
                     arrayDef(65, 2) + arrayDef(68, 66) +
                     recordDef(66, "railWay", {{"ID", 2}, {"Extra", 81}, {"Nodes", 67}}) + arrayDef(67, 3);
  std::string meta = Rec().f(0).s("osmium").f(1).i(-5).end();
  Rec way;
  way.f(0).i(5).f(1).u(2).raw(meta).raw(meta).f(2).u(2).u(0).u(1);
  Rec v;
  // Skipping has to use up exactly the bytes of an unwanted value, or the fields after it would be
  // misread. The float goes out as an unsigned number, F8 and eight bytes. The string needs an
  // explicit length because its first byte is 0.
  v.f(0).u(1).f(1).i(1).f(2).u(0x3FF0000000000000ull).f(3).s(std::string("\0\1\2", 3)).f(4).raw(meta);
  v.f(5).u(2).i(1).i(2).f(6).u(2).i(3).i(4);
  // A map is a count and then keys and values in turn, without field steps: two pairs, a with 1
  // and b with 300.
  v.f(7).u(2).s("a").u(1).s("b").u(300);
  v.f(8).u(1).raw(way.end());
  v.f(9).u(1).raw(meta);
  auto r = readRailData(defs + valueMsg(64, v.end()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->Lat, (std::vector<int32_t>{1, 2}));
  ASSERT_EQ(r->Ways.size(), 1u);
  EXPECT_EQ(r->Ways[0].ID, 5);
  EXPECT_EQ(nodeList(*r, r->Ways[0]), (std::vector<uint32_t>{0, 1}));
}

TEST(RailFileReader, MissingFieldsStayZero) {
  // No Version at all: reads with Version 0 (the loader rejects it).
  std::string defs = recordDef(64, "RailData", {{"Source", 6}, {"Lat", 65}, {"Lon", 65}}) + arrayDef(65, 2);
  auto r = readRailData(defs + valueMsg(64, Rec().f(0).s("b.osm.pbf").end()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Version, 0);
  EXPECT_EQ(r->Source, "b.osm.pbf");
  EXPECT_TRUE(r->Lat.empty());
  EXPECT_TRUE(r->Ways.empty());
}

TEST(RailFileReader, ReadsOtherVersionsForTheLoaderToJudge) {
  auto r = readRailData(standardDefs() + valueMsg(64, Rec().f(0).i(2).end()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Version, 2);
}

TEST(RailFileReader, RefusesBrokenFiles) {
  const std::string defs = standardDefs();
  // Adds two points at positions 5 and 6. Since positions must rise, Version goes in before the
  // call and Ways after it, which the returned reference allows in one chain.
  auto twoNodes = [](Rec& r) -> Rec& { return r.f(5).u(2).i(1).i(2).f(6).u(2).i(3).i(4); };
  Rec oneNodeWay;
  twoNodes(oneNodeWay.f(0).i(1)).f(7).u(1).raw(wayRec(1, {0}));
  // Two points allow the node numbers 0 and 1, so 2 is the first one out of range.
  Rec badIndex;
  twoNodes(badIndex.f(0).i(1)).f(7).u(1).raw(wayRec(1, {0, 2}));
  Rec unequal;
  unequal.f(0).i(1).f(5).u(2).i(1).i(2).f(6).u(1).i(3);
  Rec kindTooBig;
  twoNodes(kindTooBig.f(0).i(1)).f(7).u(1).raw(Rec().f(1).u(300).f(10).u(2).u(0).u(1).end());
  Rec latTooBig;
  // One more than the largest int32_t. The node number 2^32 below is likewise one more than the
  // largest uint32_t.
  latTooBig.f(5).u(1).i(int64_t{1} << 31);
  Rec nodeTooBig;
  twoNodes(nodeTooBig.f(0).i(1)).f(7).u(1).raw(wayRec(1, {0, uint64_t{1} << 32}));
  Rec hugeCount;
  // Just the closing 0 follows, so the reader has to notice that the bytes left cannot hold so
  // many elements.
  hugeCount.f(5).u(uint64_t{1} << 60);
  Rec hugeString;
  hugeString.f(1).u(uint64_t{1} << 40);
  Rec fieldPastEnd;
  // Writes a step of 9 from -1, while RailData ends at position 7.
  fieldPastEnd.f(8);

  // Type 90 is an array of itself, so the definitions set no limit to the depth and the reader has
  // to. Nest matches no field of RailData, so the limit is met while skipping.
  std::string deep = recordDef(64, "RailData", {{"Version", 2}, {"Nest", 90}}) + arrayDef(90, 90);
  Rec nest;
  nest.f(0).i(1).f(1);
  // A hundred arrays of one element around an empty one: the numbers are well formed, and the
  // depth is the reason for the refusal.
  for (int i = 0; i < 100; ++i) nest.u(1);
  nest.u(0);

  // Each case: the messages before the faulty one, the faulty one (or the
  // rest of the file), and the reason; the error names the faulty message's
  // offset.
  struct Case {
    const char* what;
    // Joined to form the file. In the plain text, the letter D is 68 and is read as a count, but
    // 36 bytes follow it. In the case of the count byte, F7 announces 256 - 247 = 9 bytes where 8
    // are the most.
    std::string before, faulty;
    const char* error;
  } cases[] = {
      {"empty file", "", "", "Datei endet vorzeitig"},
      {"text file", "", "Dies ist keine Gleisdatei, nur Text.\n", "Datei endet vorzeitig"},
      {"only definitions", defs, "", "Datei endet vorzeitig"},
      {"empty message", "", std::string(1, '\0'), "leere Nachricht"},
      {"count byte beyond 8", "", std::string("\x02\xF7\x01", 3), "fehlerhafte Zahl"},
      {"type number 0", "", std::string("\x01\x00", 2), "ungültige Typnummer 0"},
      {"value of an undefined type", "", valueMsg(64, Rec().end()), "unbekannter Typ 64"},
      {"value of an array type", arrayDef(65, 2), valueMsg(65, "\x00"), "der erste Wert ist kein Datensatz"},
      {"no field name matches", recordDef(64, "Fremd", {{"Name", 6}}), valueMsg(64, Rec().end()),
       "kein Feldname passt zu RailData"},
      {"way record matches nothing",
       recordDef(64, "RailData", {{"Ways", 65}}) + arrayDef(65, 66) + recordDef(66, "x", {{"Foo", 2}}),
       valueMsg(64, Rec().end()), "kein Feldname passt zu railWay"},
      {"Version as string", recordDef(64, "RailData", {{"Version", 6}}), valueMsg(64, Rec().end()),
       "Feld Version hat einen unpassenden Typ"},
      {"Kind signed", recordDef(64, "RailData", {{"Ways", 65}}) + arrayDef(65, 66) + recordDef(66, "w", {{"Kind", 2}}),
       valueMsg(64, Rec().end()), "Feld Kind hat einen unpassenden Typ"},
      {"Lat unsigned", recordDef(64, "RailData", {{"Lat", 65}}) + arrayDef(65, 3), valueMsg(64, Rec().end()),
       "Feld Lat hat einen unpassenden Typ"},
      {"Ways of strings", recordDef(64, "RailData", {{"Ways", 65}}) + arrayDef(65, 6), valueMsg(64, Rec().end()),
       "Feld Ways hat einen unpassenden Typ"},
      {"Kind 300", defs, valueMsg(64, kindTooBig.end()), "Wert zu groß für Feld Kind"},
      {"Lat beyond 32 bits", defs, valueMsg(64, latTooBig.end()), "Wert zu groß für Feld Lat"},
      {"node index beyond 32 bits", defs, valueMsg(64, nodeTooBig.end()), "Wert zu groß für Feld Nodes"},
      {"way with one node", defs, valueMsg(64, oneNodeWay.end()), "Gleisabschnitt mit weniger als 2 Punkten"},
      {"node index out of range", defs, valueMsg(64, badIndex.end()), "Knotennummer 2 außerhalb der Koordinaten"},
      {"Lat and Lon of unequal length", defs, valueMsg(64, unequal.end()), "Lat und Lon sind verschieden lang"},
      {"count of 2^60 elements", defs, valueMsg(64, hugeCount.end()), "Datei endet vorzeitig"},
      {"string of 2^40 bytes", defs, valueMsg(64, hugeString.end()), "Datei endet vorzeitig"},
      {"field beyond the record", defs, valueMsg(64, fieldPastEnd.end()), "Feldnummer außerhalb des Datensatzes"},
      {"bytes after the value", defs, valueMsg(64, Rec().f(0).i(1).end() + "x"), "überzählige Daten nach dem Wert"},
      {"definition of two kinds", "", rawDef(64, Rec().f(1).raw(Rec().f(1).i(2).end()).f(2).raw(Rec().end()).end()),
       "fehlerhafte Typdefinition"},
      {"definition of no kind", "", rawDef(64, Rec().end()), "fehlerhafte Typdefinition"},
      {"definition kind beyond 6", "", rawDef(64, Rec().f(7).end()), "Feldnummer außerhalb des Datensatzes"},
      {"type defined twice", arrayDef(65, 2), arrayDef(65, 3), "Typ 65 doppelt definiert"},
      {"reserved type number", "", arrayDef(6, 2), "Typnummer 6 ist reserviert"},
      {"extra field of an interface type", recordDef(64, "RailData", {{"Version", 2}, {"X", 8}}),
       valueMsg(64, Rec().f(0).i(1).f(1).u(0).end()), "Typ 8 wird nicht unterstützt"},
      {"nesting without end", deep, valueMsg(64, nest.end()), "zu tief verschachtelt"},
  };
  // The length of before is the offset the error must name. For the type defined twice, the first
  // definition takes 18 bytes, so the second is reported at byte 18.
  for (const Case& c : cases)
    EXPECT_EQ(readError(c.before + c.faulty), format("%s (Nachricht bei Byte %d)", c.error, c.before.size())) << c.what;
}

TEST(RailFileReader, StreamReadsAcrossItsWindow) {
  // Far more than the reader's 1 MiB window: values and strings, one longer
  // than the window itself, straddle its refills.
  RailData d;
  for (int i = 0; i < 300000; ++i) {
    // The product passes the int range, hence the LL. The result lies between -900000000 and
    // 899999999 and fits an int32_t.
    d.Lat.push_back(static_cast<int32_t>(i * 7919LL % 1800000000 - 900000000));
    d.Lon.push_back(static_cast<int32_t>(-(i * 104729LL % 1800000000)));
  }
  railBuilder build(d);
  // The highest node number, 299999, is the last of the 300000 points. Names of 0 to 96 characters
  // shift the following values against the window.
  for (int i = 0; i < 20000; ++i)
    build.add({.ID = i * 1000003LL}, {static_cast<uint32_t>(i), static_cast<uint32_t>(i * 13 % 300000), 299999},
              std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
  // Three windows long, so this string cannot be held by a single filling.
  d.Ways[12345].Usage = build.text(std::string(3 << 20, 'u'));
  const std::string bytes = encodeRailData(d);
  ASSERT_GT(bytes.size(), 6u << 20);
  std::istringstream in(bytes);
  auto r = readRailData(in);
  ASSERT_TRUE(r) << r.error().msg;
  expectSame(*r, d);

  // Cut anywhere, the stream is an error as well.
  for (size_t cut : {bytes.size() - 1, bytes.size() / 2, size_t{1} << 20, size_t{(1 << 20) + 1}, size_t{10}}) {
    std::istringstream part(bytes.substr(0, cut));
    auto p = readRailData(part);
    ASSERT_FALSE(p) << cut;
    EXPECT_TRUE(p.error().msg.starts_with("Datei endet vorzeitig (Nachricht bei Byte "))
        << cut << ": " << p.error().msg;
  }
}

TEST(RailFileReader, LargeArraysReadTheSame) {
  // Coordinate arrays many MiB long, and node lists of one-byte indexes that
  // outgrow the room reserved for them while they are read: the pages of the
  // arrays are faulted in ahead of the filling, and the arrays move.
  RailData d;
  const int points = 5'000'000;
  for (int i = 0; i < points; ++i) {
    d.Lat.push_back(static_cast<int32_t>(i * 7919LL % 1800000000 - 900000000));
    // Mixes short and long numbers in one array, so their width changes all along it. The largest
    // product, about 505 million, still fits an int.
    d.Lon.push_back(i % 3 == 0 ? i % 100 : -i * 101);
  }
  railBuilder build(d);
  std::vector<uint32_t> nodes(3'000'000);
  // Numbers below 128 take one byte, the smallest form a node number can have.
  for (size_t k = 0; k < nodes.size(); ++k) nodes[k] = static_cast<uint32_t>(k % 120);
  for (int w = 0; w < 4; ++w) build.add({.ID = w + 1}, nodes);
  // Node numbers of one, two and three bytes next to each other; the largest, 4999999, is the last
  // point.
  build.add({.ID = 9}, {0, static_cast<uint32_t>(points - 1), 300, 1u << 16, 1u << 22});
  auto r = readRailData(encodeRailData(d));
  ASSERT_TRUE(r) << r.error().msg;
  expectSame(*r, d);
}

TEST(RailFileReader, FaultsInsideLongArrays) {
  // A fault among many well-formed values: the array's fast path hands it on
  // to the checked reading, whatever the window.
  auto coords = [](Rec& r, int field, size_t n, std::string_view at500) -> Rec& {
    r.f(field).u(n);
    // Element 500 is replaced by the given bytes; the others reach 999 * 1000003 = 999002997 and
    // stay within 32 bits.
    for (size_t k = 0; k < n; ++k) k == 500 ? r.raw(at500) : r.i(static_cast<int64_t>(k * 1000003));
    return r;
  };
  Rec badNumber;
  // F7 announces nine bytes, which no number may have. The count of 1000 elements stays right, so
  // the fault is in the element itself.
  coords(badNumber.f(0).i(1), 5, 1000, "\xF7\x01");
  Rec latTooBig;
  coords(latTooBig.f(0).i(1), 5, 1000, Rec().i(int64_t{1} << 40).out);
  Rec nodeTooBig;
  // With a plain 7 at element 500 both arrays are valid, so the reader gets past them to the one
  // way opened here, whose nodes hold the fault.
  coords(coords(nodeTooBig.f(0).i(1), 5, 1000, Rec().i(7).out), 6, 1000, Rec().i(7).out).f(7).u(1);
  {
    std::vector<uint64_t> nodes(1000, 3);
    nodes[500] = uint64_t{1} << 33;
    nodeTooBig.raw(wayRec(1, nodes));
  }
  Rec cutInNodes;
  coords(coords(cutInNodes.f(0).i(1), 5, 1000, Rec().i(7).out), 6, 1000, Rec().i(7).out).f(7).u(1);
  {
    // 600 two-byte indexes where 1000 are counted: the count fits the bytes
    // left, the values run out.
    std::string twoByte;
    for (int k = 0; k < 600; ++k) twoByte += "\xFF\x85";
    // Taken from out without closing zeros, so the message ends right after a node number. Its own
    // byte count is correct; what falls short is the list inside it.
    cutInNodes.raw(Rec().f(10).u(1000).raw(twoByte).out);
  }

  const std::string defs = standardDefs();
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"count byte beyond 8 in Lat", defs + valueMsg(64, badNumber.end()), "fehlerhafte Zahl"},
      {"Lat beyond 32 bits", defs + valueMsg(64, latTooBig.end()), "Wert zu groß für Feld Lat"},
      {"node index beyond 32 bits", defs + valueMsg(64, nodeTooBig.end()), "Wert zu groß für Feld Nodes"},
      {"message ends inside Nodes", defs + valueMsg(64, cutInNodes.out), "Datei endet vorzeitig"},
  };
  for (const Case& c : cases) {
    const std::string want = format("%s (Nachricht bei Byte %d)", c.error, defs.size());  // the value's
    EXPECT_EQ(readError(c.bytes), want) << c.what;
    // The error must not depend on how the bytes are cut into windows: with 16 or 29 bytes the
    // fault comes after many refills.
    for (size_t window : {16, 29, 4096}) {
      auto r = readRailDataWindowed(c.bytes, window);
      EXPECT_EQ(r ? std::string("(gelesen)") : r.error().msg, want) << c.what << ", window " << window;
    }
  }
}

TEST(RailFileReader, EveryCutOfAFileIsAnError) {
  RailData d = example();
  d.Ways.push_back(d.Ways[0]);
  // The second way is a copy that shares the nodes of the first; the new name is stored in d, and
  // the way refers to it.
  d.Ways[1].Name = railBuilder(d).text("Linie 4");
  const std::string full = encodeRailData(d);
  // The whole file has to be readable, or the failures in the loop would prove nothing. A cut
  // right after the definitions is an error too, because the value is missing.
  ASSERT_TRUE(readRailData(full));
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(readRailData(full.substr(0, n))) << "cut at " << n;
    EXPECT_FALSE(readRailDataWindowed(full.substr(0, n), 16)) << "cut at " << n;
  }
}

TEST(RailFileReader, TinyWindowReadsTheSame) {
  RailData d = example();
  d.Source = std::string(100, 's');  // longer than the window
  d.Ways.push_back(d.Ways[0]);
  d.Ways[1].Name = railBuilder(d).text("Linie 4");
  // The uneven sizes 17 and 23 move the refills to other places within the numbers and strings.
  for (size_t window : {16, 17, 23, 64}) {
    auto r = readRailDataWindowed(encodeRailData(d), window);
    ASSERT_TRUE(r) << window << ": " << r.error().msg;
    expectSame(*r, d);
  }
}

}  // namespace
}  // namespace rail
