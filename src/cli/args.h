// The command line: option names and aliases, the forgiving parser and the
// usage text. The relay reads no configuration file and no environment
// variable; this is its only configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"
#include "console/result.h"
#include "net/hostport.h"

namespace cli {

// What the parse asks for: run the relay, or print the usage and end.
enum class ArgsAction { run, help };

// Parses the arguments after the program name into `out`.
//
// Options begin with any number of "-" or "/"; names are case-insensitive,
// "-" and "_" in them are ignored, and German and English aliases are known.
// A value follows "=", ":" (when the text before it is an option name) or
// stands in the next argument (value options only). Values are cleaned
// (cleanValue). Up to two bare values give the TSConductor host and port.
//
// Returns run (with `out` filled), help (with `out` untouched), or the first
// failure as a German message (with `out` untouched). Runs on the main task
// before any other task exists.
Result<ArgsAction> parseArgs(const std::vector<std::string>& args, Settings& out);

// Reads the process's command line into the global `settings` and acts on
// the outcome: on help writes the usage and a line feed to standard output
// and ends the process with status 0; on a failure writes
// "Fehler in den Startparametern: <message>", an empty line, the usage and an
// empty line, then ends through the fatal stop ("Relay wurde nicht
// gestartet.", status 1). Returns only on success, with the debug log
// setting switched to match. Main task, start-up only.
void initArgs(int argc, char** argv);

// The usage text (22 lines, no line feed after the last) with the running
// program's file name, or "Orvek_TSC_Trassenblick.exe" when the program's
// path is unknown.
std::string usage();

// The usage text for the given program file name.
std::string usageFor(std::string_view programName);

// Cleans a typed value: white space (Unicode spaces included) and straight or
// typographic quotes off both ends, repeated until nothing changes.
using net::cleanValue;

// An option name in the form the alias table uses: cleaned, lower case
// (ASCII letters; no alias has others), every "-" and "_" removed.
std::string normKey(std::string_view name);

// A port number 1..65535 from a text: white space off both ends, then a
// decimal integer with an optional sign. Nothing when it is no such number.
std::optional<int> parsePort(std::string_view text);

}  // namespace cli
