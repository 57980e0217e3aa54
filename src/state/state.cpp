#include "state/state.h"

#include <cmath>

#include "console/format.h"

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
  return toJSON(state);
}

void appendJsonString(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

void appendNumber(std::string& out, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) out += shortestDouble(*v);
  else out += "null";
}

void appendText(std::string& out, const std::optional<std::string>& v) {
  if (v) appendJsonString(out, *v);
  else out += "null";
}

} // namespace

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
