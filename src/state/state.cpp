/*
 * Holds the process-wide train state with its mutex and turns it into JSON. The accessors lock and
 * return copies, while toJSON itself takes no lock, so it also works on a private record.
 */
#include "state/state.h"

#include <cmath>

#include "console/format.h"
#include "console/json.h"

std::mutex stateMu;
State state;
SessionBook book;

std::string loco() {
  std::lock_guard lock(stateMu);
  return state.Loco.value_or("");
}

std::string mode() {
  std::lock_guard lock(stateMu);
  return state.Mode;
}

std::string stateJSON() {
  std::lock_guard lock(stateMu);
  // The lock spans the whole serialization, so the text never mixes two updates. The mutex is not
  // recursive: toJSON must not call loco or mode.
  return toJSON(state);
}

namespace {

void appendNumber(std::string& out, const std::optional<double>& v) {
  // JSON has no notation for NaN or infinity.
  if (v && std::isfinite(*v))
    out += shortestDouble(*v);
  else
    out += "null";
}

void appendText(std::string& out, const std::optional<std::string>& v) {
  if (v)
    appendJsonString(out, *v);
  else
    out += "null";
}

}  // namespace

std::string toJSON(const State& s) {
  std::string out;
  out.reserve(256);
  out += "{\"relay\":";
  appendJsonString(out, s.Relay);
  out += ",\"tsc\":";
  appendJsonString(out, s.Tsc);
  out += ",\"mode\":";
  appendJsonString(out, s.Mode);
  out += ",\"loco\":";
  appendText(out, s.Loco);
  out += ",\"lat\":";
  appendNumber(out, s.Lat);
  out += ",\"lon\":";
  appendNumber(out, s.Lon);
  out += ",\"heading\":";
  appendNumber(out, s.Heading);
  out += ",\"gradient\":";
  appendNumber(out, s.Gradient);
  out += ",\"tunnel\":";
  // Three outcomes: an absent value is null, not false.
  out += s.Tunnel ? (*s.Tunnel ? "true" : "false") : "null";
  out += ",\"speed\":";
  appendNumber(out, s.Speed);
  out += ",\"gameTime\":";
  appendText(out, s.GameTime);
  out += ",\"lastData\":";
  out += std::to_string(s.LastData);
  out += '}';
  return out;
}
