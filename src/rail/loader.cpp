#include "rail/loader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "console/clock.h"
#include "console/format.h"
#include "console/log.h"
#include "platform/platform.h"
#include "rail/extract.h"
#include "rail/pbf_file.h"
#include "rail/railfile.h"

namespace fs = std::filesystem;

namespace rail {

std::shared_mutex railMu;
std::string railFile;
bool railBuilding = false;
std::string railErr;
std::shared_ptr<const RailData> railData;
std::shared_ptr<const RailGrid> railGrid;

RailView currentRail() {
  std::shared_lock lock(railMu);
  return {railData, railGrid};
}

RailStatus railStatus() {
  std::shared_lock lock(railMu);
  return {railFile, railBuilding, railErr, railProgress.load(), railData};
}

void publishRail(std::shared_ptr<const RailData> data, std::shared_ptr<const RailGrid> grid) {
  std::unique_lock lock(railMu);
  railData = std::move(data);
  railGrid = std::move(grid);
}

void resetRailStatus() {
  std::unique_lock lock(railMu);
  railFile.clear();
  railBuilding = false;
  railErr.clear();
  railData.reset();
  railGrid.reset();
}

namespace {

// Paths are UTF-8 throughout the relay.
fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string extension(std::string_view path) {
  size_t dot = path.find_last_of('.');
  size_t cut = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (cut != std::string_view::npos && dot < cut)) return "";
  return std::string(path.substr(dot));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

Error fileError(const std::string& path, int err) {
  return Error{format("%s: %s", path, std::generic_category().message(err))};
}

// The open error of a data file, worded as the PBF reader words its own.
Error openError(const std::string& path, const std::string& reason) {
  return Error{format("%s kann nicht geöffnet werden: %s", baseName(path), reason)};
}

struct SourceStat {
  int64_t size = 0;
  int64_t mod = 0;  // whole seconds since the Unix epoch
};

Result<SourceStat> statSource(const std::string& path) {
  std::error_code ec;
  fs::path p = fsPath(path);
  auto size = fs::file_size(p, ec);
  if (ec) return std::unexpected(openError(path, ec.message()));
  auto mod = fs::last_write_time(p, ec);
  if (ec) return std::unexpected(openError(path, ec.message()));
  auto sys = std::chrono::file_clock::to_sys(mod);
  return SourceStat{static_cast<int64_t>(size),
                    std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count()};
}

// Rail files being written (or about to be), for awaitRailWrite.
std::mutex writesMu;
std::condition_variable writesDone;
int writes = 0;
std::function<void()> beforeRename;  // test seam, under writesMu

// Counts a rail file write from its construction to its destruction.
class WriteMark {
 public:
  WriteMark() {
    std::lock_guard lock(writesMu);
    ++writes;
  }
  ~WriteMark() {
    std::lock_guard lock(writesMu);
    --writes;
    writesDone.notify_all();
  }
  WriteMark(const WriteMark&) = delete;
  WriteMark& operator=(const WriteMark&) = delete;
};

// Writes the rail file for `d` at `path`: into "<path>.tmp" first, which is
// renamed into place once complete, so a rail file is never found half
// written, however the process ends; on a failure the temporary file is
// removed and an older rail file stays as it was. The failures to create or
// place the file log differently from a failed write.
void writeCache(const std::string& path, const RailData& d) {
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  std::ofstream f(fsPath(tmp), std::ios::out | std::ios::trunc | std::ios::binary);
  if (!f) {
    logf("OSM-Daten: Cache konnte nicht angelegt werden (%v) – beim nächsten Start wird erneut ausgewertet.",
         fileError(tmp, errno));
    return;
  }
  // In pieces of 4 MiB: the encoded data is never held whole beside the data.
  auto written = writeRailData(
      d,
      [&](std::string_view msg) -> Result<void> {
        if (!f.write(msg.data(), static_cast<std::streamsize>(msg.size())))
          return std::unexpected(fileError(tmp, errno ? errno : EIO));
        return {};
      },
      4 << 20);
  if (written) {
    f.flush();
    if (!f) written = std::unexpected(fileError(tmp, errno ? errno : EIO));
  }
  f.close();
  if (written && f.fail()) written = std::unexpected(fileError(tmp, errno ? errno : EIO));
  if (!written) {
    fs::remove(fsPath(tmp), ec);
    logf("OSM-Daten: Cache konnte nicht geschrieben werden: %v", written.error());
    return;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(writesMu);
    hook = beforeRename;
  }
  if (hook) hook();
  if (auto placed = platform::replaceFile(tmp, path); !placed) {
    fs::remove(fsPath(tmp), ec);
    logf("OSM-Daten: Cache konnte nicht angelegt werden (%s: %v) – beim nächsten Start wird erneut ausgewertet.", path,
         placed.error());
  }
}

}  // namespace

std::string cachePath(std::string_view path) {
  std::string p(path);
  if (p.size() >= 4 && p.ends_with(".pbf")) p.resize(p.size() - 4);
  if (p.size() >= 4 && p.ends_with(".osm")) p.resize(p.size() - 4);
  return p + ".orvekrail";
}

std::string dataStand(const RailData& d) {
  int64_t t = d.DataTime != 0 ? d.DataTime : d.SrcMod;
  if (t == 0) return "Datenstand unbekannt";
  std::tm tm = platform::localTime(static_cast<std::time_t>(t));
  return format("Datenstand %02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

std::string findDataFile(const std::string& osm, const std::vector<std::string>& folders) {
  if (!osm.empty()) return osm;
  auto search = [&](std::string_view suffix, size_t& distinct) {
    std::set<fs::path> seen;
    std::string best;
    uintmax_t bestSize = 0;
    for (const std::string& folder : folders) {
      std::error_code ec;
      fs::path dir = fs::weakly_canonical(fsPath(folder), ec);
      if (ec) dir = fsPath(folder);
      std::vector<fs::path> names;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path name = it->path().filename();
        if (utf8(name).ends_with(suffix)) names.push_back(name);
      }
      std::ranges::sort(names, [](const fs::path& a, const fs::path& b) { return utf8(a) < utf8(b); });
      for (const fs::path& name : names) {
        fs::path p = dir / name;
        if (!seen.insert(p).second) continue;
        ++distinct;
        uintmax_t size = fs::file_size(p, ec);
        if (ec) continue;
        if (best.empty() || size > bestSize) best = utf8(p), bestSize = size;
      }
    }
    return best;
  };
  size_t pbfs = 0, rails = 0;
  std::string best = search(".osm.pbf", pbfs);
  if (pbfs > 1 && !best.empty()) logf("OSM-Daten: mehrere .osm.pbf gefunden, verwende die größte: %s", baseName(best));
  if (!best.empty()) return best;
  return search(".orvekrail", rails);
}

std::string findPBF(const std::string& osm) {
  std::vector<std::string> folders;
  if (auto prog = platform::programPath()) folders.push_back(utf8(fsPath(*prog).parent_path()));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) folders.push_back(utf8(cwd));
  return findDataFile(osm, folders);
}

Result<RailData> loadRailCache(const std::string& path) {
  std::string name = baseName(path);
  std::ifstream f(fsPath(path), std::ios::binary);
  if (!f) return std::unexpected(openError(path, std::generic_category().message(errno ? errno : ENOENT)));
  auto d = readRailData(f);
  if (!d) return fail(format("%s ist keine gültige Gleisdatei: %v", name, d.error()));
  if (d->Version != 1) return fail(format("%s passt nicht zu dieser Programmversion – bitte neu erzeugen", name));
  logf("OSM-Daten: %s geladen (%d Gleisabschnitte, %s, erzeugt aus %s).", name, d->Ways.size(), dataStand(*d),
       d->Source);
  return d;
}

namespace {

// loadRail up to the rail file: the data from its valid rail file, or
// extracted with its source fields set, in which case `fresh` is set and the
// rail file is still to be written.
Result<RailData> loadSource(const std::string& path, bool& fresh) {
  fresh = false;
  auto st = statSource(path);
  if (!st) return std::unexpected(st.error());
  std::string cache = cachePath(path);
  if (std::ifstream f(fsPath(cache), std::ios::binary); f) {
    auto d = readRailData(f);
    f.close();
    if (d && d->Version == 1 && d->SrcSize == st->size && d->SrcMod == st->mod) {
      logf("OSM-Daten: Cache %s geladen (%d Gleisabschnitte, %s).", baseName(cache), d->Ways.size(), dataStand(*d));
      return d;
    }
    logf("OSM-Daten: Cache veraltet, wird neu erstellt.");
  }
  logf("OSM-Daten: werte %s aus (einmalig, je nach Größe einige Minuten) ...", baseName(path));
  auto d = extractRail(path);
  if (!d) return d;
  d->Source = baseName(path);
  d->SrcSize = st->size;
  d->SrcMod = st->mod;
  int64_t ht = headerTime.load();
  d->DataTime = ht != 0 ? ht : st->mod;
  fresh = true;
  return d;
}

// Writes the rail file of the source at `path`; whatever fails is logged.
void writeCacheOf(const std::string& path, const RailData& d) {
  try {
    const int64_t start = nowMs();
    writeCache(cachePath(path), d);
    dbg("OSM-Daten: Cache geschrieben in %d ms", nowMs() - start);
  } catch (const std::exception& e) {  // out of memory
    logf("OSM-Daten: Cache konnte nicht geschrieben werden: %s", e.what());
  }
}

}  // namespace

Result<RailData> loadRail(const std::string& path) {
  bool fresh = false;
  auto d = loadSource(path, fresh);
  if (d && fresh) {
    WriteMark writing;
    writeCacheOf(path, *d);
  }
  return d;
}

bool awaitRailWrite(std::chrono::milliseconds limit) {
  std::unique_lock lock(writesMu);
  if (writes == 0) return true;
  logf("OSM-Daten: die Gleisdatei wird noch geschrieben – das Relay endet, sobald sie fertig ist (höchstens %d s).",
       std::chrono::ceil<std::chrono::seconds>(limit).count());
  if (writesDone.wait_for(lock, limit, [] { return writes == 0; })) return true;
  logf("OSM-Daten: die Gleisdatei wurde nicht rechtzeitig fertig – beim nächsten Start wird erneut ausgewertet.");
  return false;
}

void setRailWriteHook(std::function<void()> hook) {
  std::lock_guard lock(writesMu);
  beforeRename = std::move(hook);
}

void runLoader(const std::string& path) {
  // The data and its grid are made without the lock, so requests meanwhile
  // never wait; they are published in one step, then the rail file of fresh
  // data is written while the data is already served.
  std::shared_ptr<const RailData> data;
  std::shared_ptr<const RailGrid> grid;
  bool fresh = false;
  Result<void> r;
  try {
    auto d = equalsIgnoringCase(extension(path), ".orvekrail") ? loadRailCache(path) : loadSource(path, fresh);
    if (d) {
      data = std::make_shared<const RailData>(std::move(*d));
      const int64_t start = nowMs();
      grid = std::make_shared<const RailGrid>(buildGrid(*data));
      dbg("OSM-Daten: Gitter mit %d Zellen gebaut in %d ms", grid->cells(), nowMs() - start);
    } else {
      r = std::unexpected(d.error());
    }
  } catch (const std::exception& e) {  // out of memory, or a path the system cannot take
    r = fail(format("OSM-Daten konnten nicht geladen werden: %s", e.what()));
  }
  // A shutdown from the moment the data is served waits for its rail file.
  std::optional<WriteMark> writing;
  if (r && fresh) writing.emplace();
  {
    std::unique_lock lock(railMu);
    railBuilding = false;
    if (r) {
      railData = data;
      railGrid = std::move(grid);
    } else {
      railErr = r.error().msg;
    }
  }
  // Logged after the lock is let go: the log takes a lock of its own.
  if (!r) {
    logf("OSM-Daten: Fehler – %v", r.error());
    return;
  }
  if (fresh) writeCacheOf(path, *data);
}

void startRail(const std::string& osm) {
  std::string path = findPBF(osm);
  if (path.empty()) {
    logf("OSM-Daten: keine .osm.pbf oder .orvekrail gefunden – Gleiszuordnung nicht verfügbar.");
    return;
  }
  {
    std::unique_lock lock(railMu);
    railFile = baseName(path);
    railBuilding = true;
  }
  std::thread(runLoader, path).detach();
}

}  // namespace rail
