// The protobuf cursor: varints, length-delimited values, skipping by wire
// type and repeated fields in both encodings.
#include <gtest/gtest.h>

#include <limits>

#include "rail/pbuf.h"
#include "support/pbf_writer.h"

using rail::pbuf;

namespace {

// Takes ints because a byte above 0x7f, such as 0x80, would be a narrowing error in a list of
// char; each value is cut to one byte by the cast. Zero bytes are kept, since the string grows by
// appending.
std::string hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Each step of seven bits adds a byte to a varint, so the lengths change right at powers of two:
// bit 7 gives 127 in one byte, then 128 and 129 in two.
TEST(Pbuf, VarintsRoundTripNearEveryPowerOfTwo) {
  for (int bit = 0; bit < 64; ++bit) {
    for (uint64_t v : {(uint64_t{1} << bit) - 1, uint64_t{1} << bit, (uint64_t{1} << bit) + 1}) {
      std::string b = pbfw::varintBytes(v);
      pbuf m(b);
      EXPECT_EQ(m.varint(), v) << "bit " << bit;
      EXPECT_TRUE(m.ok());
      EXPECT_FALSE(m.next()) << "the whole varint is consumed";
    }
  }
  // The loop ends at 2^63 + 1, so the largest value is tried here. Nine bytes carry 63 bits, and
  // the tenth holds the one bit left.
  std::string max = pbfw::varintBytes(std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(max.size(), 10u);
  pbuf m(max);
  EXPECT_EQ(m.varint(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(m.ok());
}

TEST(Pbuf, MalformedVarints) {
  struct tc {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"empty message", "", false},
      {"cut short after a continuation byte", hex({0x80}), false},
      {"cut short in the ninth byte", hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false},
      {"ten bytes, last high bit clear", hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), true},
      {"tenth byte with high bit set", hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01}), false},
  };
  for (const tc& c : cases) {
    pbuf m(c.bytes);
    uint64_t v = m.varint();
    EXPECT_EQ(m.ok(), c.ok) << c.what;
    if (!c.ok) {
      // A failed read returns 0, which is also a valid value, so a caller can tell the two apart
      // only through ok().
      EXPECT_EQ(v, 0u) << c.what;
      EXPECT_FALSE(m.next()) << c.what << ": a failed cursor stops";
      EXPECT_EQ(m.status().error().msg, "PBF: fehlerhafte Protobuf-Daten") << c.what;
    }
  }
}

// Even raw values are raw / 2 and odd ones -(raw + 1) / 2, so 3 gives -2. The last two rows are
// the ends of the 64-bit range, where raw + 1 would wrap to 0.
TEST(Pbuf, ZigzagDecoding) {
  struct tc {
    uint64_t raw;
    int64_t v;
  } cases[] = {{0, 0},
               {1, -1},
               {2, 1},
               {3, -2},
               {4294967294u, 2147483647},
               {4294967295u, -2147483648LL},
               {std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<int64_t>::max()},
               {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()}};
  for (const tc& c : cases) {
    EXPECT_EQ(rail::zigzag(c.raw), c.v) << c.raw;
    EXPECT_EQ(pbfw::zigzag(c.v), c.raw) << "the fixture writer agrees for " << c.v;
  }
}

TEST(Pbuf, BytesAndSkipByWireType) {
  struct tc {
    const char* what;
    std::string msg;  // one field, then a varint field 9 = 7 as a marker
    bool ok;
  } cases[] = {
      {"varint", pbfw::msg().varint(1, 300).varint(9, 7).out, true},
      {"fixed64", pbfw::msg().fixed64(1, 5).varint(9, 7).out, true},
      {"bytes", pbfw::msg().bytes(1, "abc").varint(9, 7).out, true},
      {"empty bytes", pbfw::msg().bytes(1, "").varint(9, 7).out, true},
      {"fixed32", pbfw::msg().fixed32(1, 5).varint(9, 7).out, true},
      {"group start (3)", pbfw::msg().key(1, 3).varint(9, 7).out, false},
      {"group end (4)", pbfw::msg().key(1, 4).varint(9, 7).out, false},
      {"wire type 6", pbfw::msg().key(1, 6).varint(9, 7).out, false},
      {"wire type 7", pbfw::msg().key(1, 7).varint(9, 7).out, false},
      {"fixed64 past the end", pbfw::msg().key(1, 1).raw("1234567").out, false},
      {"fixed32 past the end", pbfw::msg().key(1, 5).raw("123").out, false},
      {"length past the end", pbfw::msg().key(1, 2).raw(pbfw::varintBytes(4)).raw("abc").out, false},
      {"negative length", pbfw::msg().key(1, 2).raw(pbfw::varintBytes(uint64_t(-1))).raw("abc").out, false},
  };
  for (const tc& c : cases) {
    pbuf m(c.msg);
    // next() reads only the key, so it succeeds even for wire types 3, 4, 6 and 7 and for values
    // that run past the end. The fault arises in skip() and shows in the next() after it.
    ASSERT_TRUE(m.next()) << c.what;
    EXPECT_EQ(m.field(), 1u) << c.what;
    m.skip();
    if (c.ok) {
      // Reaching field 9 with value 7 proves that skip() consumed exactly the first field; one
      // byte more or less would misread the marker's key.
      ASSERT_TRUE(m.next()) << c.what;
      EXPECT_EQ(m.field(), 9u) << c.what;
      EXPECT_EQ(m.varint(), 7u) << c.what;
      EXPECT_FALSE(m.next()) << c.what;
      EXPECT_TRUE(m.ok()) << c.what;
    } else {
      EXPECT_FALSE(m.next()) << c.what;
      // next() returns false at a clean end as well as after a fault; ok() is what separates them.
      EXPECT_FALSE(m.ok()) << c.what;
    }
  }

  std::string two = pbfw::msg().bytes(1, "ab").bytes(2, "").out;
  pbuf m(two);
  ASSERT_TRUE(m.next());
  EXPECT_EQ(m.bytes(), "ab");
  ASSERT_TRUE(m.next());
  EXPECT_EQ(m.field(), 2u);
  EXPECT_EQ(m.wire(), 2u);
  // A zero-length value as the very last field leaves nothing after its length byte, and this must
  // not count as running past the end.
  EXPECT_EQ(m.bytes(), "");
  EXPECT_FALSE(m.next());
  EXPECT_TRUE(m.ok());
}

// Collects the values of field 4 over all its occurrences, in message order. After a fault it
// still returns what was read so far, so callers must look at ok. The countPacked test uses it as
// its reference.
std::vector<uint64_t> readRepeated(const std::string& bytes, bool* ok) {
  std::vector<uint64_t> got;
  pbuf m(bytes);
  while (m.next()) {
    if (m.field() == 4)
      m.packed([&](uint64_t v) { got.push_back(v); });
    else
      m.skip();
  }
  *ok = m.ok();
  return got;
}

TEST(Pbuf, RepeatedFieldsPackedAndUnpackedGiveTheSameValues) {
  const std::vector<uint64_t> values{0, 1, 127, 128, 300, std::numeric_limits<uint64_t>::max()};
  bool ok = false;
  for (bool packed : {true, false}) {
    // Packed, the values share one key and one length; unpacked, each has its own key, so packed()
    // is called once per value. The fields on either side show that the cursor enters and leaves
    // the run at the right byte.
    std::string m = pbfw::msg().varint(1, 5).repeated(4, values, packed).varint(2, 6).out;
    EXPECT_EQ(readRepeated(m, &ok), values) << (packed ? "packed" : "unpacked");
    EXPECT_TRUE(ok);
  }
  // Two packed runs of the same field continue one another.
  std::string split = pbfw::msg().repeated(4, {1, 2}).repeated(4, {3}).out;
  EXPECT_EQ(readRepeated(split, &ok), (std::vector<uint64_t>{1, 2, 3}));
  // Any wire type other than 0 is a length-delimited run.
  std::string odd = pbfw::msg().key(4, 5).raw(pbfw::varintBytes(2)).raw(hex({0x05, 0x06})).out;
  // Wire type 5 normally means four fixed bytes, but only three follow the key here: length 2,
  // then 5 and 6. Read as fixed32 this would be a fault.
  EXPECT_EQ(readRepeated(odd, &ok), (std::vector<uint64_t>{5, 6}));
  EXPECT_TRUE(ok);
}

TEST(Pbuf, PackedRunCutShortIsAFault) {
  // The run's last varint has its continuation bit set but the run ends.
  std::string m = pbfw::msg().bytes(4, hex({0x01, 0x02, 0x83})).varint(9, 7).out;
  // Starts as true so that the false expected below can only come from the reader.
  bool ok = true;
  auto got = readRepeated(m, &ok);
  EXPECT_FALSE(ok);
  // The run's end must bound the varint: reading on into the key of field 9 (0x48) would join 0x83
  // and 0x48 into a third value, 9219.
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2})) << "elements before the fault were handed on";
}

// countPacked against packed(): the same count and the same faults for runs
// of every shape, as the way walk counts refs it does not decode.
TEST(Pbuf, CountPackedAgreesWithPacked) {
  std::string tenBytes(9, '\x80'), elevenBytes(10, '\x80');
  tenBytes += '\x01', elevenBytes += '\x01';
  std::vector<std::string> cases = {
      pbfw::msg().repeated(4, {}).out,
      pbfw::msg().repeated(4, {0, 1, 127, 128, 300, std::numeric_limits<uint64_t>::max()}).out,
      pbfw::msg().repeated(4, {5, 6, 7}, false).varint(2, 1).out,
      pbfw::msg().repeated(4, {1, 2}).repeated(4, {3}).out,
      pbfw::msg().key(4, 5).raw(pbfw::varintBytes(2)).raw(hex({0x05, 0x06})).out,  // any wire type but 0 is a run
      pbfw::msg().bytes(4, hex({0x01, 0x02, 0x83})).varint(9, 7).out,              // cut short at the run's end
      pbfw::msg().bytes(4, tenBytes).out,                                          // the longest varint
      pbfw::msg().bytes(4, elevenBytes).out,                                       // one byte too long
      pbfw::msg().bytes(4, "\x01" + elevenBytes + "\x01").out,
      pbfw::msg().key(4, 2).raw(pbfw::varintBytes(9)).raw(hex({0x01})).out,  // the run's length beyond the message
      pbfw::msg().key(4, 0).raw(hex({0x81})).out,                            // an unpacked element cut short
  };
  // Long runs, read eight bytes at a time: the longest varint and one byte
  // too long at every place against the word borders, and a run cut short.
  std::vector<uint64_t> values;
  // Gives 1, 4, 13, 40, 121, 364 and so on, with encoded lengths from one to nine bytes mixed into
  // one run. Stopping below 2^60 keeps v * 3 + 1 from overflowing.
  for (uint64_t v = 1; v < (uint64_t{1} << 60); v = v * 3 + 1) values.push_back(v);
  cases.push_back(pbfw::msg().repeated(4, values).out);
  // The one-byte varints in front shift the odd one by a byte each round, and the filler behind
  // shrinks to match, so the run stays 30 or 31 bytes long. With tenBytes it always counts 21
  // elements.
  for (size_t at = 0; at < 17; ++at)
    for (const std::string* odd : {&tenBytes, &elevenBytes})
      cases.push_back(pbfw::msg().bytes(4, std::string(at, '\x05') + *odd + std::string(20 - at, '\x7f')).out);
  // 30 whole varints and two continuation bytes make 32 bytes, so the unfinished varint sits at
  // the end of the last full group of eight.
  cases.push_back(pbfw::msg().bytes(4, std::string(30, '\x01') + "\x81\x82").out);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& bytes = cases[i];
    bool ok = false;
    const size_t want = readRepeated(bytes, &ok).size();
    pbuf m(bytes);
    size_t n = 0;
    while (m.next()) {
      // Adds up because one field can arrive in pieces: the unpacked {5, 6, 7} takes three calls,
      // and {1, 2} followed by {3} takes two.
      if (m.field() == 4)
        n += m.countPacked();
      else
        m.skip();
    }
    EXPECT_EQ(m.ok(), ok) << "case " << i;
    // After a fault only the failure itself has to agree; the partial count is left open.
    if (ok) {
      EXPECT_EQ(n, want) << "case " << i;
    }
  }
}

}  // namespace
