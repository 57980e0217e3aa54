// Test helper: a way's nodes of a RailData as a vector, for comparing.
#pragma once

#include <cstdint>
#include <vector>

#include "rail/rail_data.h"

namespace rail {

inline std::vector<uint32_t> nodeList(const RailData& d, const railWay& w) {
  auto n = d.nodes(w);
  return {n.begin(), n.end()};
}

}  // namespace rail
