// The railway tag tables and the decision which OSM ways are railway pieces,
// with their kind, life-cycle state and properties.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rail/rail_data.h"

namespace rail {

// Codes of the tag keys classify reads (0: any other key).
enum : uint8_t {
  keyOther = 0,
  keyRailway = 1,       // "railway"
  keyLife = 2,          // a life-cycle-prefixed railway key ("disused:railway", ...)
  keyConstruction = 3,  // "construction"
  keyArea = 4,
  keyTunnel = 5,
  keyBridge = 6,
  keyService = 7,
  keyMaxspeed = 8,
  keyName = 9,
  keyRef = 10,
  keyTrackRef = 11,  // "railway:track_ref"
  keyUsage = 12,
};

// The code of a key string; exact and case-sensitive. Any task may call it.
uint8_t tagKey(std::string_view key);

// Kind of a railway value ("rail" 0 ... "funicular" 5), or -1 for any other.
int railKind(std::string_view value);

// Life of a life-cycle value of "railway" ("preserved" 1 ... "dismantled" 6), or 0.
int lifeValue(std::string_view value);

// Life of a life-cycle-prefixed railway key ("preserved:railway" 1 ...), or 0.
int lifeKey(std::string_view key);

// Service code of a "service" value ("siding" 1 ... "crossover" 4), or 0.
int serviceValue(std::string_view value);

// A maxspeed value in km/h: an optional " km/h" suffix is dropped, white space
// trimmed, and the rest must be a decimal integer (optional sign) from 1 to
// 999. Anything else (mph, lists, decimals, words) gives nothing.
std::optional<uint16_t> parseMaxSpeed(std::string_view value);

// A way as classify sees it: its codes, and its texts as views into the
// block's string table (empty when absent).
struct wayTags {
  uint8_t Kind = 0;
  uint8_t Life = 0;
  uint8_t Flags = 0;
  uint8_t Service = 0;
  uint16_t MaxSpeed = 0;
  std::string_view Name, Ref, TrackRef, Usage;
};

// Decides whether a way with the tags keys[i]=vals[i] (string-table indexes of
// a block) is a railway piece. keyCodes holds the tagKey of every entry of
// strings. Tags without a matching value, with an index outside the table or
// with key code 0 are passed over. Returns the classified way's codes and
// texts when kept, nothing otherwise. Any task may call it.
std::optional<wayTags> classify(std::span<const std::string> strings, const uint8_t* keyCodes,
                                std::span<const uint32_t> keys, std::span<const uint32_t> vals);

}  // namespace rail
