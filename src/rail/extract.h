// Rail extraction: the railway ways of an OSM PBF file and the coordinates of
// their nodes, in two parallel walks over the file.
#pragma once

#include <cstdint>
#include <string>

#include "console/result.h"
#include "rail/rail_data.h"

namespace rail {

// Extracts the rail data of the .osm.pbf file at `path`. The result has
// Version 1, Lat/Lon/Ways filled and the source fields (Source, SrcSize,
// SrcMod, DataTime) left at zero for the caller to set. Logs its progress and
// result lines; errors ("PBF: ..." and file errors) are returned, not logged.
// The header's replication time is left in `headerTime` (rail/pbf_file.h).
Result<RailData> extractRail(const std::string& path);

// An elapsed time in milliseconds, rounded to whole seconds, as the log lines
// write it: "0s", "45s", "2m5s", "1h2m3s" (leading zero units left out).
std::string durationText(int64_t ms);

}  // namespace rail
