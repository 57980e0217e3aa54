// The relay's settings: filled once by the command-line parser on the main
// task before any other task starts, read without a lock afterwards.
#pragma once

#include <string>
#include <vector>

#include "net/ipnet.h"

struct Settings {
  std::string host = "127.0.0.1";  // TSConductor host
  int port = 47811;                // TSConductor port
  int http = 8080;                 // map port
  int interval = 250;              // polling interval, ms (50..10000)
  std::string mode = "push";       // "push" or "pull"
  bool noopen = false;             // do not open the browser
  bool debug = false;              // protocol log, no hint limit
  std::string osm;                 // OSM data source; empty = search
  bool lan = false;                // open the map to the home network
  std::vector<IpNet> lanNets;      // networks given with -lan=; empty = private networks
  bool extern_ = false;            // open the map to every address ("extern" is a keyword)
  bool hostGiven = false;          // host came from the command line
  bool portGiven = false;          // port came from the command line
};

extern Settings settings;
