// Where the rail data comes from, and its loading in the background: an
// .osm.pbf file is extracted once and cached as a rail file (.orvekrail)
// beside it; a rail file alone is loaded directly. The result and the loading
// status are published under railMu for the "/rail" routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"
#include "rail/grid.h"
#include "rail/rail_data.h"

namespace rail {

// The rail status. railMu guards all five: startRail and the loader task write
// under its write lock (the loader once, when the data and its grid are
// ready, or on failure), the routes read under its read lock. railData and railGrid are published together and never
// changed afterwards, so a reader copies the two references and uses them
// without the lock.
extern std::shared_mutex railMu;
extern std::string railFile;                      // chosen data file, without folder; "" = none found
extern bool railBuilding;                         // the background load is running
extern std::string railErr;                       // error that ended the load; "" otherwise
extern std::shared_ptr<const RailData> railData;  // null until loaded
extern std::shared_ptr<const RailGrid> railGrid;  // the grid of railData

// The published data and its grid, both null until loaded. Copied under
// railMu's read lock; the two are used without it.
struct RailView {
  std::shared_ptr<const RailData> data;
  std::shared_ptr<const RailGrid> grid;
};
RailView currentRail();

// The loading status as "/rail/info" shows it, copied under railMu's read
// lock: the chosen file, whether the load runs, its error, its progress (per
// mille) and the published data (null until loaded).
struct RailStatus {
  std::string file;
  bool building = false;
  std::string error;
  int64_t progress = 0;
  std::shared_ptr<const RailData> data;
};
RailStatus railStatus();

// Test seam: publishes `data` with `grid` as the loader does.
void publishRail(std::shared_ptr<const RailData> data, std::shared_ptr<const RailGrid> grid);

// Test seam: back to "nothing found". Only while no loader task runs.
void resetRailStatus();

// The rail file that caches the .osm.pbf file at `path`: a trailing ".pbf",
// then a trailing ".osm" (both case-sensitive) dropped, ".orvekrail" added.
// "a/germany-latest.osm.pbf" gives "a/germany-latest.orvekrail".
std::string cachePath(std::string_view path);

// "Datenstand DD.MM.YYYY" (local time) of DataTime, or of SrcMod when
// DataTime is 0; "Datenstand unbekannt" when both are 0.
std::string dataStand(const RailData& d);

// The data file to use: `osm` itself when not empty (unchecked); otherwise the
// largest *.osm.pbf in the program's folder and then the working directory
// (on equal sizes the first found, names in sorted order), logging
// "mehrere .osm.pbf gefunden" when more than one was seen; without any, the
// largest *.orvekrail; "" when there is none.
std::string findPBF(const std::string& osm);

// findPBF over the given folders, in order. Test seam.
std::string findDataFile(const std::string& osm, const std::vector<std::string>& folders);

// Called once by start-up with the -osm value ("" when not given). Finds the
// data file; without one logs that rail matching is unavailable and returns.
// Otherwise sets railFile and railBuilding and starts the loader task. Returns
// at once.
void startRail(const std::string& osm);

// The loader task's work for `path`, run to its end on the calling task: a
// rail file (extension .orvekrail, any case) is loaded directly, anything
// else extracted or taken from its cache, and the grid built, all without
// railMu; then, in one write-locked section, railBuilding is cleared and
// either railErr set (logged right after the section) or railData and its
// grid published. Fresh
// extracted data is written to its rail file after that, while it is already
// served (a failure to write is only logged).
void runLoader(const std::string& path);

// For a shutdown: when a rail file is being written (or its data was just
// published and its writing is about to start), logs that the relay waits
// for it and waits up to `limit` for it to be in place; logs when it was not.
// Returns whether no rail file is being written any more. A rail file is
// written under a temporary name and renamed into place when complete, so one
// cut short by the end of the process is never taken for whole. Any task.
bool awaitRailWrite(std::chrono::milliseconds limit);

// Test seam: called on the writing task when a rail file is complete under
// its temporary name, before it is renamed into place. An empty function
// removes it.
void setRailWriteHook(std::function<void()> hook);

// The rail data of the .osm.pbf file at `path`: from its rail file when that
// holds version 1 and the source's current size and modification time (whole
// seconds), else by extraction, after which the rail file is written before
// returning (a failure to write is only logged). Logs its lines; returns file and
// extraction errors unchanged.
Result<RailData> loadRail(const std::string& path);

// Loads a rail file on its own. Errors: the open error; "<name> ist keine
// gültige Gleisdatei: <reason>"; "<name> passt nicht zu dieser
// Programmversion – bitte neu erzeugen" for a Version other than 1.
Result<RailData> loadRailCache(const std::string& path);

}  // namespace rail
