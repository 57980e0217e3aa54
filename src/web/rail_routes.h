// The two rail routes: "/rail" (the ways of a small box, as JSON for the
// page's rail graph) and "/rail/info" (the loading status). Both are plain
// functions from request to response, called by the HTTP server from any
// number of tasks at once; both answer every method alike.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/result.h"
#include "web/http.h"

namespace web {

// A box in degrees.
struct Box {
  double west, south, east, north;
};

// The "bbox" parameter of a query: four finite decimal numbers, west, south,
// east, north. Fails with "bbox=west,süd,ost,nord erwartet" (not exactly four
// parts, or no bbox), "bbox ungültig" (a part is no finite decimal number) or
// "bbox zu groß (max. 0,3°)" (wider or taller than 0.3°, or reversed).
Result<Box> parseBox(std::string_view query);

// The largest "/rail" body in bytes. The densest tiles the page asks for
// (0.02° × 0.03°) answer about 170 KB in the middle of Baltimore and 55 KB in
// central Helsinki; even a tile over one of the largest marshalling yards
// should stay near 1 MB. A 0.3° box over a dense country extract, on the
// other hand, answers gigabytes. Building an answer holds its body and a few
// MB of way and node lists, so the two workers stay far below memory trouble.
inline constexpr size_t maxRailAnswer = size_t{16} << 20;

// The refusal of an answer longer than maxRailAnswer (status 413).
inline constexpr std::string_view railAnswerTooLarge =
    "Antwort zu groß (max. 16 MB) – bitte eine kleinere bbox anfragen";

// "/rail?bbox=west,south,east,north" (degrees). Without published rail data:
// 503 "keine OSM-Daten", before the box is looked at. Then 400 with
// parseBox's message when the box is refused. Otherwise 200, application/json:
// {"w":[[id,kind,life,flags,service,maxspeed,name,ref,trackRef,usage,[nodes]],...],
//  "n":[[node,lat,lon],...]} with every way of the grid cells the box touches
// once, in ascending way index, and every node those ways use once (in the
// order of first use) -- or, when that body would be longer than
// maxRailAnswer, 413 railAnswerTooLarge, never a part of it. The length is
// counted while the ways and nodes are collected, so a refused answer costs
// no more memory than one of maxRailAnswer. Takes the published data and grid
// once (rail::currentRail) and works on them without a lock. The answer
// depends only on the data and the range of cells the box touches: the last
// 64 answers (at most 64 MB together) are kept by data and cell range and
// served again as they stand, and the last 16 refused cell ranges are kept
// without a body. Errors, kept answers and kept refusals are returned at once;
// any other answer is returned as Response::later, to be built off the I/O
// threads (settle() builds it in place).
Response handleRail(const Request& req);

// "/rail/info": 200, application/json, one object and a line feed with
// "available", "building", "file", "progress" (per mille / 10) and "error";
// with data also "ways", "dataTime" and "source"; last the program's
// "version" (the build's project version, "1.0.0"). Takes the status once
// (rail::railStatus).
Response handleRailInfo(const Request& req);

}  // namespace web
