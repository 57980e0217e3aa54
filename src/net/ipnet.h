// IP addresses and networks for the map's access control and the -lan list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

// An IPv4 (size 4) or IPv6 (size 16) address, bytes in network order.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;

  bool isV4() const { return size == 4; }
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// A network: an address whose bits outside the prefix are zero, and the
// prefix length (0..32 for IPv4, 0..128 for IPv6).
struct IpNet {
  IpAddr addr;
  int prefix = 0;
  friend bool operator==(const IpNet&, const IpNet&) = default;
};
