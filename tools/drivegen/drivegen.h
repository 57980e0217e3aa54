// drivegen: synthetic drives along real railway track, with the game's
// position error put on top, for measuring the page's matcher against a known
// truth.
//
// A drive is a random route along connected track of a TrackGraph (turns of
// at most maxTurnDeg where a route passes from one way to another or takes a
// switch, occasionally a diverging track such as a crossover to the parallel
// line), driven with a speed profile (the way's MaxSpeed or defaultKmh,
// acceleration, braking, stops, reversal at the end of a track), sampled every
// sampleS seconds. Turn-backs on open track may be asked for: the train
// stops, drives back the way it came for a few hundred metres, stops again and
// either drives forward again over the same track or carries on the other way.
// A sample's dist is the odometer: metres driven since the start, growing in
// either direction of travel, so a place passed twice has two distances. The sampled game position is the true position
// plus an offset field (a constant part plus a drift proportional to the distance from the start, like a slightly
// rotated and scaled map) plus noise that depends on the distance driven (so a standing train stands still). A lead-in
// puts a run with gentle bends where OSM has no track before the route.
//
// Everything random comes from the seed alone: the same options and data give
// the same drive, byte for byte. The route, the offset and the noise have
// random streams of their own, so changing the noise keeps the route.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "console/result.h"
#include "track.h"

namespace drivegen {

enum class StartAt { any, main, yard, point, straight, dense };

struct Options {
  uint64_t seed = 1;
  double lengthM = 5000;                    // driven along the track, without the lead-in
  double offsetMinM = 0, offsetMaxM = 500;  // constant offset: length uniform in this range, any direction
  bool fixedOffset = false;                 // use offE/offN instead
  double offE = 0, offN = 0;                // m east/north (game minus real)
  double driftPerKm = 2.5;                  // m of offset change per km away from the start
  double noiseSigmaM = 2;                   // per axis
  double noiseLenM = 10;                    // the noise takes a fresh value every this many metres driven
  StartAt start = StartAt::any;
  double startLat = 0, startLon = 0;  // for StartAt::point
  double straightM = 2000;            // StartAt::straight: metres of straight track wanted ahead of the start
  double straightDeg = 10;            // the largest spread of the direction of travel over them
  int denseWays = 4;                  // StartAt::dense: distinct ways within 30 m of the start (any service)
  double switchProb = 0.2;            // chance of taking a diverging track at a facing switch
  double stopEveryM = 4000;           // mean spacing of intermediate stops; 0 = none
  double accel = 0.5, brake = 0.7;    // m/s²
  double defaultKmh = 80;             // ways without MaxSpeed
  double maxTurnDeg = 30;             // between ways and at switches
  double maxBendDeg = 30;             // along one way
  double leadInM = 0;                 // run without track before the route (a line missing in OSM)
  int turnBacks = 0;                  // changes of direction on open track, spread over the drive
  double sampleS = 0.25;
  std::string loco = "Drivegen.:.Messzug";
};

struct Sample {
  double time = 0;          // s
  double lat = 0, lon = 0;  // game position, degrees
  double kmh = 0;
  double heading = 0;  // radians, clockwise from north, [0, 2π)
  bool tunnel = false;
  double trueLat = 0, trueLon = 0;
  int64_t way = 0;            // OSM id of the true way; 0 on the lead-in
  double dist = 0;            // m driven since the start
  double offE = 0, offN = 0;  // the offset field at the true position, without noise
};

struct Drive {
  std::vector<Sample> samples;
  double offE0 = 0, offN0 = 0;  // constant part of the offset
  double driftAngle = 0;        // rotation of the drift field, radians
  int stops = 0;                // intermediate stops
  int reversals = 0;            // changes of direction: at ends of track and turn-backs
  int turnBacks = 0;            // of which turn-backs on open track (each one or two changes)
  double straightM = 0;         // StartAt::straight: the straight run ahead of the start (shorter than
                                // asked when the data hold none that long: the longest there is)
  int denseWays = 0;            // StartAt::dense: the ways within 30 m of the start (fewer than asked
                                // when no place has that many: the most found)
  int wayChanges = 0;           // passages from one way to another
};

// Makes one drive on `g`. Fails when no drivable track is there or the start
// point lies off it.
Result<Drive> generate(const TrackGraph& g, const Options& o);

// Writes the drive as JSON lines that tsc-sim replays ("time", "lat", "lon",
// "speed", "heading", "tunnel", "gradient", "loco" on the first line), with the
// truth in extra keys ("trueLat", "trueLon", "trueWay", "dist", "offE",
// "offN"). `header` becomes a first comment line ("# " + header) when not empty.
void writeDrive(std::ostream& out, const Drive& d, const std::string& loco, const std::string& header);

}  // namespace drivegen
