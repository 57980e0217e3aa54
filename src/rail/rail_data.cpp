/*
 * Stores ways in a RailData with each distinct text held once. Adding a way turns its texts into
 * ids through a hash table and copies its nodes to the end of the shared array.
 */
#include "rail/rail_data.h"

#include <functional>

namespace rail {

namespace {

size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

railBuilder::railBuilder(RailData& d) : d_(d) {
  if (d_.Texts.empty()) d_.Texts.emplace_back();
  rehash(64);
}

// Slot counts stay a power of two so that `mask` can stand in for a modulo. At least two slots per
// text leave free ones, which end every probe.
void railBuilder::rehash(size_t slots) {
  while (slots < 2 * d_.Texts.size()) slots *= 2;
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t id = 1; id < d_.Texts.size(); ++id) {
    size_t s = hashOf(d_.Texts[id]) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(id + 1);
  }
}

uint32_t railBuilder::text(std::string_view s) {
  if (s.empty()) return 0;
  const size_t mask = slots_.size() - 1;
  size_t at = hashOf(s) & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask)
    if (d_.Texts[slots_[at] - 1] == s) return slots_[at] - 1;
  const auto id = static_cast<uint32_t>(d_.Texts.size());
  d_.Texts.emplace_back(s);
  slots_[at] = id + 1;
  // With 64 slots, the 33rd entry of Texts makes 66 > 64 and doubles the table.
  if (d_.Texts.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
  return id;
}

railWay& railBuilder::add(railWay w, std::span<const uint32_t> nodes, std::string_view name, std::string_view ref,
                          std::string_view trackRef, std::string_view usage) {
  w.Name = text(name);
  w.Ref = text(ref);
  w.TrackRef = text(trackRef);
  w.Usage = text(usage);
  setNodes(w, nodes);
  return d_.Ways.emplace_back(w);
}

void railBuilder::setNodes(railWay& w, std::span<const uint32_t> nodes) {
  // A way given nodes again leaves its old range behind in NodeRefs, unused.
  w.NodeFirst = static_cast<uint32_t>(d_.NodeRefs.size());
  w.NodeCount = static_cast<uint32_t>(nodes.size());
  d_.NodeRefs.insert(d_.NodeRefs.end(), nodes.begin(), nodes.end());
}

}  // namespace rail
