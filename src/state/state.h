// The live train state: one record for the whole process, written by the
// simulator link, read by the web server as JSON.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Field order is the JSON key order.
struct State {
  std::string Relay = "ok";
  std::string Tsc = "disconnected";     // "connecting", "connected", "disconnected"
  std::string Mode = "push";            // "push" or "pull"; never back to push once pull
  std::optional<std::string> Loco;      // parts joined by ".:."
  std::optional<double> Lat;            // degrees (controller 400)
  std::optional<double> Lon;            // degrees (controller 401)
  std::optional<double> Heading;        // controller 405 as received
  std::optional<double> Gradient;       // controller 404 as received
  std::optional<bool> Tunnel;           // controller 403 >= 0.5
  std::optional<double> Speed;          // km/h, never negative
  std::optional<std::string> GameTime;  // "HH:MM:SS"
  int64_t LastData = 0;                 // ms since epoch of the last applied data; 0 = none
};

// The simulator link's own bookkeeping, guarded by stateMu like the record.
struct SessionBook {
  int64_t pollStart = 0;                                   // push polling started at; 0 = not running
  int64_t lastPos = 0;                                     // last latitude or longitude applied at
  int64_t lastPoll = 0;                                    // last polling message ("{...") arrived at
  int64_t locoChangedAt = 0;                               // locomotive change announced at; 0 = none pending
  int speedID = -1;                                        // speedometer controller id; -1 = none chosen
  double speedFactor = 1.0;                                // speedometer unit to km/h
  std::optional<double> gameHour, gameMinute, gameSecond;  // controllers 406-408
};

// Guards `state` and `book`. Held only for reads and writes, never while
// calling broadcast.
extern std::mutex stateMu;
extern State state;
extern SessionBook book;

// The locomotive name, empty when none is active. Takes stateMu.
std::string loco();

// "push" or "pull". Takes stateMu.
std::string mode();

// The live state as compact JSON. Takes and releases stateMu.
std::string stateJSON();

// The compact JSON of one record: the twelve keys in field order, null for an
// absent value, shortest round-trip numbers, no white space. A non-finite
// number is written as null and texts as writeJsonString writes them, so the
// text always stays valid JSON.
std::string toJSON(const State& s);
