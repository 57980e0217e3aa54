// The extracted rail data: the one record of the rail subsystem, produced by
// the extraction, stored in the rail file and served by bounding box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rail {

// Codes of railWay::Kind.
enum : uint8_t { kindRail = 0, kindLightRail = 1, kindSubway = 2, kindNarrowGauge = 3, kindTram = 4, kindFunicular = 5 };
// Codes of railWay::Life.
enum : uint8_t { lifeInUse = 0, lifePreserved = 1, lifeDisused = 2, lifeConstruction = 3, lifeAbandoned = 4, lifeProposed = 5, lifeRazed = 6 };
// Bits of railWay::Flags.
enum : uint8_t { flagTunnel = 1, flagBridge = 2 };
// Codes of railWay::Service.
enum : uint8_t { serviceNone = 0, serviceSiding = 1, serviceYard = 2, serviceSpur = 3, serviceCrossover = 4 };

// One railway piece. The pieces of a way split at missing nodes share its ID.
struct railWay {
  int64_t ID = 0;
  uint8_t Kind = 0;
  uint8_t Life = 0;
  uint8_t Flags = 0;
  uint8_t Service = 0;
  uint16_t MaxSpeed = 0;  // km/h; 0 = absent or not parsable
  std::string Name;
  std::string Ref;
  std::string TrackRef;
  std::string Usage;
  std::vector<uint32_t> Nodes;  // node indexes into Lat/Lon, path order, at least 2
};

// The complete rail data of one source. Invariants: Lat and Lon have the same
// length; every node index is smaller than it. Never changed once published.
struct RailData {
  int64_t Version = 1;
  std::string Source;     // file name of the .osm.pbf, without folder
  int64_t SrcSize = 0;    // its size at extraction, bytes
  int64_t SrcMod = 0;     // its modification time at extraction, s since epoch
  int64_t DataTime = 0;   // header replication time, or SrcMod
  std::vector<int32_t> Lat;  // 1e-7 degree, by node index
  std::vector<int32_t> Lon;
  std::vector<railWay> Ways;  // ordered by OSM way id
};

} // namespace rail
