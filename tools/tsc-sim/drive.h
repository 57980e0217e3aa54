// A drive for the TSConductor stand-in: where the train is at each moment.
#pragma once

#include <string>
#include <vector>

#include "console/result.h"

namespace tscsim {

struct Sample {
  double time = 0;     // seconds from the start of the drive
  double lat = 0;      // degrees
  double lon = 0;      // degrees
  double speed = 0;    // km/h
  double heading = 0;  // radians, clockwise from north
  bool tunnel = false;
  double gradient = 0;  // as TSConductor gives it (per mille)
  std::string loco;     // parts joined by ".:."; empty = in the menu
};

struct Drive {
  std::vector<Sample> samples;  // ordered by time, at least one

  double duration() const { return samples.empty() ? 0 : samples.back().time; }

  // The state at `t` seconds: position, speed and gradient interpolated
  // between the two samples around it; heading, tunnel and locomotive from the
  // earlier one. With `loop` the drive starts again after its last sample,
  // otherwise it stays there.
  Sample at(double t, bool loop) const;
};

// Reads a drive from JSON lines, one sample per line: {"time":0,"lat":50.94,
// "lon":6.96,"speed":80,"heading":3.1,"tunnel":false,"gradient":2.5,
// "loco":"DB.:.BR 218"} ("locomotive" is taken for "loco"; missing keys keep
// the previous sample's value). Blank lines and lines starting with "#" are
// skipped. Times must not go backwards. At most 10 MiB.
Result<Drive> loadDrive(const std::string& path);

// Parses the text of such a file (for tests).
Result<Drive> parseDrive(const std::string& text);

// A built-in ten-minute drive south from Köln Hbf with one tunnel, one
// locomotive throughout.
Drive builtinDrive();

}  // namespace tscsim
