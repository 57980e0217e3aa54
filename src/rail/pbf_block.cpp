/*
 * Reads one inflated block in a single pass into strings, coordinate scaling and raw group views;
 * all entry points share that pass and differ in whether strings are kept.
 */
#include "rail/pbf_block.h"

namespace rail {

namespace {

Result<void> parse(std::string_view bytes, pbfBlock& out, bool strings) {
  out.strings.clear();
  out.groups.clear();
  // Reset because a reused `out` still holds the last block's scaling, and a block may omit these
  // fields. With them a stored 525000000 gives (0 + 100 x 525000000) / 100 = 525000000, or 52.5
  // degrees.
  out.gran = 100;
  out.latOff = 0;
  out.lonOff = 0;
  pbuf m(bytes);
  while (m.next()) {
    switch (m.field()) {
      case 1:
        if (m.wire() != wireBytes) {
          m.skip();
          break;
        } else {
          pbuf st(m.bytes());
          while (st.next()) {
            if (st.field() == 1 && st.wire() == wireBytes) {
              std::string_view str = st.bytes();
              // Empty and repeated entries are kept too, since ways refer to strings by position.
              if (strings) out.strings.emplace_back(str);
            } else
              st.skip();
          }
          // The nested reader has its own error state, which the final status of `m` would not
          // show.
          if (!st.ok()) return malformed();
        }
        break;
      case 2:
        if (m.wire() == wireBytes)
          out.groups.push_back(m.bytes());
        else
          m.skip();
        break;
      case 17:
        if (m.wire() == wireVarint)
          out.gran = static_cast<int64_t>(m.varint());
        else
          m.skip();
        break;
      case 19:
        if (m.wire() == wireVarint)
          out.latOff = static_cast<int64_t>(m.varint());
        else
          m.skip();
        break;
      case 20:
        if (m.wire() == wireVarint)
          out.lonOff = static_cast<int64_t>(m.varint());
        else
          m.skip();
        break;
      default: m.skip();
    }
  }
  return m.status();
}

}  // namespace

Result<void> parseBlock(std::string_view bytes, pbfBlock& out) { return parse(bytes, out, true); }

Result<void> parseBlockNodes(std::string_view bytes, pbfBlock& out) { return parse(bytes, out, false); }

Result<pbfBlock> parseBlock(std::string_view bytes) {
  pbfBlock b;
  if (auto r = parseBlock(bytes, b); !r) return std::unexpected(r.error());
  return b;
}

}  // namespace rail
