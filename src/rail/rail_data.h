// The extracted rail data: the one record of the rail subsystem, produced by
// the extraction, stored in the rail file and served by bounding box.
//
// In memory it is laid out compactly: a railWay is a small fixed record; its
// texts are ids into one table of distinct texts and its nodes a range of one
// shared array of node indexes, so the data is a handful of large arrays and
// no allocation per way. The rail file still holds each way with its texts
// and its Nodes array (rail/railfile.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rail {

// Codes of railWay::Kind.
enum : uint8_t {
  kindRail = 0,
  kindLightRail = 1,
  kindSubway = 2,
  kindNarrowGauge = 3,
  kindTram = 4,
  kindFunicular = 5
};
// Codes of railWay::Life.
enum : uint8_t {
  lifeInUse = 0,
  lifePreserved = 1,
  lifeDisused = 2,
  lifeConstruction = 3,
  lifeAbandoned = 4,
  lifeProposed = 5,
  lifeRazed = 6
};
// Bits of railWay::Flags.
enum : uint8_t { flagTunnel = 1, flagBridge = 2 };
// Codes of railWay::Service.
enum : uint8_t { serviceNone = 0, serviceSiding = 1, serviceYard = 2, serviceSpur = 3, serviceCrossover = 4 };

// One railway piece. The pieces of a way split at missing nodes share its ID.
// Name, Ref, TrackRef and Usage are ids into RailData::Texts (0 = empty); its
// nodes are NodeRefs[NodeFirst, NodeFirst + NodeCount) of its RailData.
struct railWay {
  int64_t ID = 0;
  uint8_t Kind = 0;
  uint8_t Life = 0;
  uint8_t Flags = 0;
  uint8_t Service = 0;
  uint16_t MaxSpeed = 0;  // km/h; 0 = absent or not parsable
  uint32_t Name = 0;
  uint32_t Ref = 0;
  uint32_t TrackRef = 0;
  uint32_t Usage = 0;
  uint32_t NodeFirst = 0;
  uint32_t NodeCount = 0;  // at least 2
};
static_assert(sizeof(railWay) == 40);

// The complete rail data of one source. Invariants: Lat and Lon have the same
// length; Texts[0] is ""; every text id of a way is below Texts.size(); every
// way's node range lies in NodeRefs and holds at least 2 node indexes, each
// below Lat.size(). NodeRefs may hold entries no way refers to. Never changed
// once published; any number of tasks may read it then.
struct RailData {
  int64_t Version = 1;
  std::string Source;        // file name of the .osm.pbf, without folder
  int64_t SrcSize = 0;       // its size at extraction, bytes
  int64_t SrcMod = 0;        // its modification time at extraction, s since epoch
  int64_t DataTime = 0;      // header replication time, or SrcMod
  std::vector<int32_t> Lat;  // 1e-7 degree, by node index
  std::vector<int32_t> Lon;
  std::vector<railWay> Ways;                                     // ordered by OSM way id
  std::vector<uint32_t> NodeRefs;                                // node indexes of all ways, a range per way
  std::vector<std::string> Texts = std::vector<std::string>(1);  // the distinct texts of the ways

  // The node indexes of `w` (a way of this data), in path order.
  std::span<const uint32_t> nodes(const railWay& w) const {
    return std::span<const uint32_t>(NodeRefs).subspan(w.NodeFirst, w.NodeCount);
  }
  // The text with id `id` (one of a way's text fields).
  const std::string& text(uint32_t id) const { return Texts[id]; }
};

// Fills the ways of a RailData: each distinct text is stored once in Texts,
// the node indexes of each added way are appended to NodeRefs. Indexes the
// texts already in the data when made. A builder must be the only writer of
// its RailData while in use; one task at a time.
class railBuilder {
 public:
  explicit railBuilder(RailData& d);

  // The id of `s` in Texts; added when new. "" is always 0.
  uint32_t text(std::string_view s);

  // Appends `w` with the given nodes and texts; w's own text ids and node
  // range are replaced. Returns the appended way (valid until Ways grows).
  // The caller keeps NodeRefs below 2^32 entries.
  railWay& add(railWay w, std::span<const uint32_t> nodes, std::string_view name = {}, std::string_view ref = {},
               std::string_view trackRef = {}, std::string_view usage = {});
  railWay& add(railWay w, std::initializer_list<uint32_t> nodes, std::string_view name = {}, std::string_view ref = {},
               std::string_view trackRef = {}, std::string_view usage = {}) {
    return add(w, std::span<const uint32_t>(nodes.begin(), nodes.size()), name, ref, trackRef, usage);
  }

  // Gives `w` (a way of the data) a fresh node range holding `nodes`.
  void setNodes(railWay& w, std::span<const uint32_t> nodes);

 private:
  void rehash(size_t slots);
  RailData& d_;
  std::vector<uint32_t> slots_;  // open addressing: text id + 1; 0 = free
};

}  // namespace rail
