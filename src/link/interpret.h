// Reading TSConductor's messages into the live state.
//
// Message handling runs on the task that delivers a connection's messages (the
// reader task or the framer's timer task), one message at a time, with the
// framer's lock held. It never sends a command. pickSpeed and applyValue are
// also used by the pull cycles of the session, so push and pull fill the state
// the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simlink {

class conn;

// One controller as read from a polling message.
struct entry {
  int id = -1;
  std::string name;
  std::string cur;
  bool hasName = false;
  bool hasCur = false;
};

// A speedometer candidate: a controller id and its name.
struct pair {
  int id = -1;
  std::string name;
};

// The framer's consumer for connection `c`: an empty message is an
// acknowledgement; "...<ERR>" answers the pending request as an error or is
// logged as "TSConductor-Fehler: ..."; "...<MSG>" is a notice ("1;..." a
// locomotive change: locoChangedAt = now, pollStart = 0); "{..." is a polling
// message; anything else is offered to the pending request, else written as a
// hint "Nicht zugeordnete Nachricht".
void onMessage(conn& c, const std::string& msg);

// Reads one polling message: controllers under the key "controller" (any
// case, one object or an array), each with "id", "name", "current" (keys in
// any case). Sets lastPoll first; chooses the speedometer when names are
// present; applies every readable value; publishes once (LastData = now and
// publishState) when at least one value was applied. Takes stateMu itself.
void handlePoll(std::string_view msg);

// Chooses the speedometer among the pairs: "TachoKmh", then "SpeedometerKPH",
// then "SpeedometerMPH" (names trimmed, any case; the first pair of the best
// name wins). Sets speedID and speedFactor, or speedID = -1 when none matches
// (the factor stays). Takes stateMu; must not be called with it held.
void pickSpeed(const std::vector<pair>& pairs);

// Reads a decimal number, the first "," taken as the decimal point, white space
// around it (any Unicode white space) ignored, an optional sign, fraction and
// exponent. Gives nothing for anything else, for a value too large for the
// 64-bit range, and for infinity and not-a-number (which the state could not
// carry). A value too small to hold reads as zero with its sign.
std::optional<double> num(std::string_view text);

// Stores one controller value: 400/401 latitude/longitude (and lastPos = now),
// 403 tunnel (>= 0.5), 404 gradient, 405 heading, 406-408 game clock, the
// chosen speedometer's id as |x| times its factor; other ids are ignored. Takes
// stateMu; must not be called with it held. Does not publish.
void applyValue(int id, double x);
// applyValue with stateMu already held by the caller.
void applyValueLocked(int id, double x);

}  // namespace simlink
