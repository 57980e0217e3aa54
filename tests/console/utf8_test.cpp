// The Unicode white-space trim shared by typed values, TSConductor's messages
// and the rail data's tag values.
#include <gtest/gtest.h>

#include <string>

#include "console/utf8.h"

namespace {

TEST(TrimUnicodeSpace, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a b ", "a b"},                                            // inner white space stays
      {"\u00a0\u0085x\u00a0", "x"},                                // the two from ISO 8859-1
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x", "x"},  // the rest of White_Space
      {"x\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
      {"\ufeffx\u180e", "\ufeffx\u180e"},  // nor byte-order mark and Mongolian vowel separator
      {"\u2000\u00e4\u2000", "\u00e4"},    // a two-byte letter at both ends stays whole
      {"\xA0x\xA0", "\xA0x\xA0"},          // a raw ISO 8859-1 byte is not UTF-8: text
      {" \xC2x\xC2 ", "\xC2x\xC2"},        // a cut sequence stops the trimming
      {"\u00a0\xE2\x80", "\xE2\x80"},      // also when it ends the text
      {"\xC0\xA0 x", "\xC0\xA0 x"},        // an overlong blank is no blank
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
