// Choosing the data file, loading rail files, the cache rules of loadRail and
// the status the loader task publishes.
#include "rail/loader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include "console/format.h"
#include "console/log.h"
#include "rail/pbf_file.h"
#include "web/rail_routes.h"
#include "rail/railfile.h"
#include "support/http_client.h"
#include "support/pbf_writer.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace rail {
namespace {

using namespace std::chrono_literals;

// A fresh, empty folder for one test, removed afterwards.
class TempDir {
 public:
  // The process id keeps test programs running side by side apart, and the counter keeps apart the
  // folders of one process, as in tests that hold two at once. Anything left under the same name
  // by an earlier run is removed first.
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() / ("relay-loader-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code does not throw when the folder cannot be removed; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Replaces the whole content of an existing file. The length comes from the view, so encoded data
// with zero bytes in it is written in full.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes (sparse where the file system allows).
std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string. On a pipe the call blocks until a
  // writer has opened it and closed it again, which the relay test below relies on.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The file has to exist before it can be resized, hence the empty write first. A size of 0 leaves
// an empty file.
void sizedFile(const std::string& path, uintmax_t size) {
  writeFile(path, "");
  fs::resize_file(path, size);
}

// Collects the log lines, without their time, while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object and may be called from the loader's thread, so the
  // lines are guarded by the mutex and the destructor takes the sink away before the members go.
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The time prefix "HH:MM:SS " is 9 characters long; a line no longer than that is kept
      // whole.
      std::string s(line.size() > 9 ? line.substr(9) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  ~LogCapture() { setLogSink({}); }
  // Returns a copy made under the lock, so a test can go through it while other threads still log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A small valid rail file: two ways over the same three nodes. Both ways therefore lie in the grid
// cell of the first node, and the node numbers that may be used are 0 to 2.
RailData sample() {
  RailData d;
  d.Source = "bayern.osm.pbf";
  d.SrcSize = 4;
  d.SrcMod = 1709640000;  // 05.03.2024 12:00 UTC
  d.Lat = {480000000, 480010000, 480020000};
  d.Lon = {115000000, 115010000, 115020000};
  railBuilder build(d);
  build.add({.ID = 11}, {0, 1, 2});
  build.add({.ID = 12}, {0, 1, 2});
  return d;
}

// Whole seconds since 1970, the unit in which SrcMod is kept. The file clock may count from
// another epoch, so the time is converted to the system clock before it is rounded down.
int64_t modSeconds(const std::string& path) {
  auto t = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Exactly one known ending is replaced, and only in lower case: "a.osm.pbf.pbf" loses just its
// last ".pbf", while "X.OSM.PBF" keeps its whole name and gets the new ending behind it. "pbf"
// without a dot is a name, not an ending.
TEST(RailCachePath, NamesTheRailFileBesideItsSource) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"germany-latest.osm.pbf", "germany-latest.orvekrail"},
      {"C:\\Karten\\germany-latest.osm.pbf", "C:\\Karten\\germany-latest.orvekrail"},
      {"/data/bayern.pbf", "/data/bayern.orvekrail"},
      {"X.OSM.PBF", "X.OSM.PBF.orvekrail"},
      {"x.osm", "x.orvekrail"},
      {".pbf", ".orvekrail"},
      {"pbf", "pbf.orvekrail"},
      {"a.osm.pbf.pbf", "a.osm.pbf.orvekrail"},
      {"", ".orvekrail"},
  };
  for (const Case& c : cases) EXPECT_EQ(cachePath(c.in), c.out) << c.in;
}

// The time of the data itself goes before the modification time of the source, and with neither
// set the text says so. Both times are at noon UTC, so the expected day is the same in time zones
// up to almost twelve hours away.
TEST(RailDataStand, DateOfDataTimeOrSrcMod) {
  RailData d;
  EXPECT_EQ(dataStand(d), "Datenstand unbekannt");
  d.SrcMod = 1709640000;
  EXPECT_EQ(dataStand(d), "Datenstand 05.03.2024");
  d.DataTime = 1609502400;  // 01.01.2021 12:00 UTC
  EXPECT_EQ(dataStand(d), "Datenstand 01.01.2021");
}

// The kind of file decides before its size: a source of 1 byte beats a rail file of 1 MiB. Within
// a kind the larger file wins, then the earlier folder, then the earlier name. Only several
// sources cause a log line; several rail files are chosen from silently.
TEST(RailFindPBF, ChoosesTheLargestSourceFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uintmax_t>> first, second;  // files in the two folders
    std::string chosen;                                            // "" for none; else "1/name" or "2/name"
    bool manyLine;
  } cases[] = {
      {"nothing", {}, {}, "", false},
      {"two sources, larger wins", {{"a.osm.pbf", 10 << 20}, {"b.osm.pbf", 20 << 20}}, {}, "1/b.osm.pbf", true},
      {"source before rail file", {{"a.osm.pbf", 1}, {"big.orvekrail", 1 << 20}}, {}, "1/a.osm.pbf", false},
      {"only rail files, larger wins", {{"x.orvekrail", 5}, {"y.orvekrail", 7}}, {}, "1/y.orvekrail", false},
      {"equal sizes, first by name", {{"b.osm.pbf", 9}, {"a.osm.pbf", 9}}, {}, "1/a.osm.pbf", true},
      {"program folder before working folder on equal size",
       {{"p.osm.pbf", 9}},
       {{"a.osm.pbf", 9}},
       "1/p.osm.pbf",
       true},
      {"working folder when larger", {{"p.osm.pbf", 9}}, {{"w.osm.pbf", 10}}, "2/w.osm.pbf", true},
      {"other names ignored",
       {{"a.osm", 50}, {"a.pbf", 50}, {"a.osm.pbf.bak", 50}, {"c.osm.pbf", 1}},
       {},
       "1/c.osm.pbf",
       false},
      {"case matters", {{"A.OSM.PBF", 50}, {"r.ORVEKRAIL", 50}}, {}, "", false},
  };
  for (const Case& c : cases) {
    TempDir one, two;
    for (auto& [name, size] : c.first) sizedFile(one / name, size);
    for (auto& [name, size] : c.second) sizedFile(two / name, size);
    LogCapture log;
    std::string got = findDataFile("", {one.str(), two.str()});
    // The first character of the expected value picks the folder and the name starts after the
    // slash: "2/w.osm.pbf" becomes w.osm.pbf in the second folder.
    std::string want = c.chosen.empty() ? "" : (c.chosen[0] == '1' ? one : two) / c.chosen.substr(2);
    EXPECT_EQ(got, want) << c.what;
    std::vector<std::string> lines;
    if (c.manyLine) lines.push_back("OSM-Daten: mehrere .osm.pbf gefunden, verwende die größte: " + c.chosen.substr(2));
    EXPECT_EQ(log.lines(), lines) << c.what;
  }
}

TEST(RailFindPBF, OptionWinsAndSameFolderCountsOnce) {
  TempDir dir;
  sizedFile(dir / "a.osm.pbf", 3);
  LogCapture log;
  // A path given as the option is returned as it is, although no such file exists; that it cannot
  // be opened shows only when it is loaded.
  EXPECT_EQ(findDataFile("/nirgends/x.osm.pbf", {dir.str()}), "/nirgends/x.osm.pbf");
  // Three spellings of one folder. Were they counted separately, a.osm.pbf would be found three
  // times and the line about several sources would be logged.
  EXPECT_EQ(findDataFile("", {dir.str(), dir.str() + "/.", dir.str()}), dir / "a.osm.pbf");
  EXPECT_TRUE(log.lines().empty());  // one path seen, no "mehrere" line
}

TEST(RailLoadRailCache, LoadsAndLogs) {
  TempDir dir;
  writeFile(dir / "bayern.orvekrail", encodeRailData(sample()));
  LogCapture log;
  auto d = loadRailCache(dir / "bayern.orvekrail");
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->Ways.size(), 2u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"OSM-Daten: bayern.orvekrail geladen (2 Gleisabschnitte, "
                                                  "Datenstand 05.03.2024, erzeugt aus bayern.osm.pbf)."});
}

TEST(RailLoadRailCache, RefusesWhatIsNoValidRailFile) {
  TempDir dir;
  RailData v2 = sample();
  v2.Version = 2;
  RailData broken = sample();
  // The sample has three coordinates, so 3 is the first node number out of range. The file can be
  // decoded without trouble and is refused only when its content is checked.
  railBuilder(broken).setNodes(broken.Ways[0], std::vector<uint32_t>{0, 3});
  writeFile(dir / "v2.orvekrail", encodeRailData(v2));
  writeFile(dir / "text.orvekrail", "Hallo, dies ist Text.\n");
  writeFile(dir / "broken.orvekrail", encodeRailData(broken));
  std::string cut = encodeRailData(sample());
  writeFile(dir / "cut.orvekrail", cut.substr(0, cut.size() - 3));
  fs::create_directory(dir / "ordner.orvekrail");
  // The faults lie in the value message, after the type definitions (the
  // same in every rail file): the writer hands over one message at a time.
  size_t valueAt = 0, last = 0;
  // Adding the length of the previous message before noting the current one leaves the start of
  // the last message in valueAt. Messages of 100, 50 and 200 bytes would give 0, 100 and finally
  // 150.
  ASSERT_TRUE(writeRailData(sample(), [&](std::string_view m) -> Result<void> {
    valueAt += last;
    last = m.size();
    return {};
  }));
  const std::string brokenAt = format(
      "broken.orvekrail ist keine gültige Gleisdatei: Knotennummer 3 außerhalb der "
      "Koordinaten (Nachricht bei Byte %d)",
      valueAt);
  const std::string cutAt =
      format("cut.orvekrail ist keine gültige Gleisdatei: Datei endet vorzeitig (Nachricht bei Byte %d)", valueAt);
  // The table holds plain pointers, two of them into brokenAt and cutAt, so those strings have to
  // live as long as the table does.
  struct Case {
    const char* name;
    const char* error;  // exact, or the start when it ends in "..."
  } cases[] = {
      {"v2.orvekrail", "v2.orvekrail passt nicht zu dieser Programmversion – bitte neu erzeugen"},
      {"text.orvekrail", "text.orvekrail ist keine gültige Gleisdatei: Datei endet vorzeitig (Nachricht bei Byte 0)"},
      {"broken.orvekrail", brokenAt.c_str()},
      {"cut.orvekrail", cutAt.c_str()},
      {"fehlt.orvekrail", "..."},
      {"ordner.orvekrail", "..."},
  };
  LogCapture log;
  for (const Case& c : cases) {
    auto d = loadRailCache(dir / c.name);
    ASSERT_FALSE(d) << c.name;
    // For the missing file and the folder only the file name is looked for in the message, because
    // the rest of the text depends on what the system reports.
    if (std::string_view(c.error) == "...")
      EXPECT_NE(d.error().msg.find(c.name), std::string::npos) << d.error().msg;
    else
      EXPECT_EQ(d.error().msg, c.error);
  }
  EXPECT_TRUE(log.lines().empty());  // errors are logged where they end, not here
}

// loadRail on an empty .osm.pbf: a valid PBF file without ways, so the
// extraction succeeds with empty data and the cache rules can be watched.
class RailLoadRail : public ::testing::Test {
 protected:
  // headerTime outlives a single test, so a value set by another one would otherwise turn up as
  // the DataTime of this source.
  void SetUp() override {
    headerTime = 0;
    sizedFile(src, 0);
  }
  // Declared before src and cache, whose initial values are built from it; members are initialised
  // in the order of their declaration.
  TempDir dir;
  std::string src = dir / "leer.osm.pbf";
  std::string cache = dir / "leer.orvekrail";
  const std::string evaluates = "OSM-Daten: werte leer.osm.pbf aus (einmalig, je nach Größe einige Minuten) ...";
  const std::string stale = "OSM-Daten: Cache veraltet, wird neu erstellt.";
  // Only the start of the line, as the date after it follows the modification time of the source
  // and changes with every run.
  const std::string fromCache = "OSM-Daten: Cache leer.orvekrail geladen (0 Gleisabschnitte, ";

  // Runs loadRail once with a capture of its own, so the result holds the lines of this call
  // alone, reduced to those about the cache and the evaluation. A test can thus compare the whole
  // list and notice a line too many as well as a missing one.
  std::vector<std::string> load(Result<RailData>* out = nullptr) {
    LogCapture log;
    auto d = loadRail(src);
    EXPECT_TRUE(d) << d.error().msg;
    if (out) *out = d;
    auto lines = log.lines();
    // The extraction's own lines are not this layer's business.
    std::erase_if(lines, [&](const std::string& l) {
      return l != evaluates && l != stale && !l.starts_with("OSM-Daten: Cache");
    });
    return lines;
  }
};

TEST_F(RailLoadRail, ExtractsOnceThenUsesTheCache) {
  Result<RailData> first, second;
  // Without any cache there is nothing stale to report, so the evaluation is the only line
  // expected.
  EXPECT_EQ(load(&first), std::vector<std::string>{evaluates});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Source, "leer.osm.pbf");
  EXPECT_EQ(first->SrcSize, 0);
  EXPECT_EQ(first->SrcMod, modSeconds(src));
  EXPECT_EQ(first->DataTime, first->SrcMod);  // no replication time in the header
  ASSERT_TRUE(fs::exists(cache));

  auto lines = load(&second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(fromCache)) << lines[0];
  EXPECT_EQ(second->SrcMod, first->SrcMod);
  EXPECT_EQ(second->Source, "leer.osm.pbf");
}

TEST_F(RailLoadRail, HeaderTimeBecomesDataTime) {
  // The source is empty and has no header from which a time could be read; the value set here
  // stands in for it and has to reach the result unchanged.
  headerTime = 1600000000;
  Result<RailData> d;
  load(&d);
  EXPECT_EQ(d->DataTime, 1600000000);
  headerTime = 0;
}

// Each round damages the cache in one way, expects the stale line followed by a new evaluation,
// and relies on that evaluation having put a good cache back for the next round.
TEST_F(RailLoadRail, StaleCacheIsRebuilt) {
  load();
  // A touched source (new modification time).
  fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(30));
  EXPECT_EQ(load(), (std::vector<std::string>{stale, evaluates}));
  // A further load served from the cache proves that the rebuilt file was recorded with the new
  // modification time; otherwise it would be evaluated again.
  EXPECT_TRUE(load()[0].starts_with(fromCache));

  // A cache recorded for a source of another size, another version, or
  // unreadable: each is rebuilt.
  auto d = readRailData(readFile(cache));
  ASSERT_TRUE(d);
  RailData other = *d;
  // The real source has 0 bytes, so a recorded size of 1 is enough to make the cache stale while
  // its modification time still matches.
  other.SrcSize = 1;
  writeFile(cache, encodeRailData(other));
  EXPECT_EQ(load(), (std::vector<std::string>{stale, evaluates}));
  other = *d;
  other.Version = 2;
  writeFile(cache, encodeRailData(other));
  EXPECT_EQ(load(), (std::vector<std::string>{stale, evaluates}));
  writeFile(cache, "kaputt");
  EXPECT_EQ(load(), (std::vector<std::string>{stale, evaluates}));
  EXPECT_TRUE(load()[0].starts_with(fromCache));
}

TEST_F(RailLoadRail, UnwritableCacheOnlyLogsAndExtractsEveryTime) {
  fs::create_directory(cache);  // nothing can create a file there, not even root
  // The second round shows that the failed write left nothing behind that would count as a cache:
  // the same lines come again.
  for (int round = 0; round < 2; ++round) {
    LogCapture log;
    auto d = loadRail(src);
    ASSERT_TRUE(d) << d.error().msg;
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], stale);  // the folder opens but cannot be read as a rail file
    EXPECT_EQ(lines[1], evaluates);
    // The message names the final path, not the temporary one: writing the temporary file
    // succeeded, and putting it in the place of the folder is what failed.
    EXPECT_TRUE(lines.back().starts_with("OSM-Daten: Cache konnte nicht angelegt werden (" + cache)) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(") – beim nächsten Start wird erneut ausgewertet.")) << lines.back();
    EXPECT_FALSE(fs::exists(cache + ".tmp"));  // the written file did not stay behind
  }
}

// A rail file comes into place whole: while it is written, the older one
// stays as it was beside the complete temporary file, and a shutdown waits
// for it, bounded, saying so; afterwards no temporary file is left.
TEST_F(RailLoadRail, RailFileIsPlacedWholeAndShutdownWaitsForIt) {
  load();
  const std::string before = readFile(cache);
  fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(30));  // stale: written anew
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  // The hook stops the loading thread once the temporary file is complete but not yet in place. It
  // reports that it got there and then waits for the test, which can look at both files in
  // between.
  setRailWriteHook([&] {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    // The condition is checked again on each wake-up and before the first wait, so neither a
    // spurious wake-up nor an early release can upset the order.
    cv.wait(lock, [&] { return released; });
  });
  // loadRail does not return while the hook holds it, so it needs a thread of its own.
  std::thread loading([&] { EXPECT_TRUE(loadRail(src)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reached; }));
  }
  // The temporary file already carries the new modification time while the old rail file is still
  // unchanged byte for byte.
  EXPECT_EQ(readFile(cache), before);
  auto next = readRailData(readFile(cache + ".tmp"));
  ASSERT_TRUE(next) << next.error().msg;
  EXPECT_EQ(next->SrcMod, modSeconds(src));
  {
    LogCapture log;
    // The write is held open, so the wait has to run out. Its limit of 50 ms appears in the log
    // line as 1 s, that is, rounded up to whole seconds.
    EXPECT_FALSE(awaitRailWrite(50ms));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "OSM-Daten: die Gleisdatei wird noch geschrieben – das Relay endet, sobald sie fertig "
                               "ist (höchstens 1 s).",
                               "OSM-Daten: die Gleisdatei wurde nicht rechtzeitig fertig – beim nächsten Start wird "
                               "erneut ausgewertet."}));
  }
  // Lets go after 100 ms, so that the call below normally starts waiting while the write is still
  // open and is woken by its end, long before its own limit of 10 s.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  EXPECT_TRUE(awaitRailWrite(10s));
  release.join();
  loading.join();
  // The hook refers to local variables of this test, so it is taken away before they go out of
  // scope, and only after the loading thread has been joined.
  setRailWriteHook({});
  // Encoding the same data again gives the same bytes, so the comparison shows that the file now
  // in place is the one seen under its temporary name.
  EXPECT_EQ(readFile(cache), next ? encodeRailData(*next) : "");
  EXPECT_FALSE(fs::exists(cache + ".tmp"));
  LogCapture log;
  EXPECT_TRUE(awaitRailWrite(10s));
  EXPECT_TRUE(log.lines().empty());  // nothing to wait for, nothing said
}

// A temporary file that cannot be made leaves the older rail file alone.
TEST_F(RailLoadRail, UnmakeableTemporaryFileKeepsTheOlderRailFile) {
  load();
  const std::string before = readFile(cache);
  fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(30));
  // A folder under the temporary name makes the write fail at its very first step, before the rail
  // file itself is touched. Loading still succeeds, since the data comes from the fresh
  // extraction.
  fs::create_directory(cache + ".tmp");
  LogCapture log;
  ASSERT_TRUE(loadRail(src));
  EXPECT_EQ(readFile(cache), before);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("OSM-Daten: Cache konnte nicht angelegt werden (" + cache + ".tmp: "))
      << lines.back();
}

TEST_F(RailLoadRail, MissingSourceIsAnError) {
  fs::remove(src);
  auto d = loadRail(src);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().msg.find("leer.osm.pbf"), std::string::npos) << d.error().msg;
}

TEST_F(RailLoadRail, FailedExtractionWritesNoCache) {
  // A PBF file starts with a four-byte length in big-endian order. The characters "<?xm" read that
  // way give 1010792557, far beyond the 64 KiB the format allows for a blob header.
  writeFile(src, "<?xml version='1.0'?>");
  LogCapture log;
  auto d = loadRail(src);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().msg.starts_with("PBF: ")) << d.error().msg;
  EXPECT_FALSE(fs::exists(cache));
}

// The loader task: one write-locked step from loading to failed or available.
class RailLoaderTask : public ::testing::Test {
 protected:
  // The status lives in variables shared by the whole program, so data or an error of one test
  // would otherwise be visible in the next.
  void TearDown() override { resetRailStatus(); }
  TempDir dir;
};

TEST_F(RailLoaderTask, PublishesDataWithItsGrid) {
  writeFile(dir / "netz.ORVEKRAIL", encodeRailData(sample()));
  LogCapture log;
  runLoader(dir / "netz.ORVEKRAIL");  // capitals: still a rail file
  std::shared_lock lock(railMu);
  EXPECT_FALSE(railBuilding);
  EXPECT_EQ(railErr, "");
  ASSERT_TRUE(railData);
  ASSERT_TRUE(railGrid);
  EXPECT_EQ(railData->Ways.size(), 2u);
  // The grid is asked with x from the longitude and y from the latitude: 115000000 lies in cell
  // 1150 and 480000000 in cell 4800. Both sample ways pass through it.
  EXPECT_EQ(railGrid->at(cellOfStored(115000000), cellOfStored(480000000)).size(), 2u);
}

TEST_F(RailLoaderTask, FailureBecomesRailErr) {
  struct Case {
    std::string path;
    std::string errorStart;
  } cases[] = {
      {dir / "fehlt.orvekrail", "fehlt.orvekrail kann nicht geöffnet werden: "},
      {dir / "fehlt.osm.pbf", "fehlt.osm.pbf kann nicht geöffnet werden: "},
      {dir.str(), ""},  // a folder, taken as a PBF file
      {dir / "v2.orvekrail", "v2.orvekrail passt nicht zu dieser Programmversion"},
  };
  RailData v2 = sample();
  v2.Version = 2;
  writeFile(dir / "v2.orvekrail", encodeRailData(v2));
  for (const Case& c : cases) {
    {
      // Set beforehand so that the test can tell whether runLoader clears it. The inner block
      // gives the lock back first, because the loader needs it for writing and would wait for it
      // forever.
      std::unique_lock lock(railMu);
      railBuilding = true;
    }
    LogCapture log;
    runLoader(c.path);
    std::shared_lock lock(railMu);
    EXPECT_FALSE(railBuilding);
    EXPECT_FALSE(railData);
    EXPECT_FALSE(railGrid);
    EXPECT_FALSE(railErr.empty()) << c.path;
    EXPECT_TRUE(railErr.starts_with(c.errorStart)) << railErr;
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OSM-Daten: Fehler – " + railErr);
  }
}

TEST_F(RailLoaderTask, StartRailNamesTheFileAndLoadsInTheBackground) {
  writeFile(dir / "netz.orvekrail", encodeRailData(sample()));
  LogCapture log;
  startRail(dir / "netz.orvekrail");
  {
    // The name is expected as soon as startRail returns, whether or not the background task has
    // begun its work.
    std::shared_lock lock(railMu);
    EXPECT_EQ(railFile, "netz.orvekrail");
  }
  // Looks every 10 ms for at most about 5 s. The lock is released before each pause, as the loader
  // needs it to publish its result.
  for (int i = 0; i < 500; ++i) {
    {
      std::shared_lock lock(railMu);
      if (!railBuilding) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::shared_lock lock(railMu);
  EXPECT_FALSE(railBuilding);
  EXPECT_TRUE(railData);
}

// The lines logged while it lives; `at` is called with each line (without
// its time) before it is kept, on the logging task.
class LogWatch {
 public:
  // The callback runs before the mutex is taken, so it may take its time, or even call lines(),
  // without blocking itself.
  explicit LogWatch(std::function<void(const std::string&)> at) : at_(std::move(at)) {
    setLogSink([this](std::string_view line) {
      std::string s(line.size() > 9 ? line.substr(9) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      at_(s);
      std::lock_guard lock(mu_);
      lines_.push_back(s);
    });
  }
  ~LogWatch() { setLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::function<void(const std::string&)> at_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A source file of the drawn network of pbfw::networkBlocks.
std::string writeNetwork(const TempDir& dir, int runs, bool mixed) {
  std::string file = pbfw::headerBlob();
  for (const std::string& b : pbfw::networkBlocks(runs, 20000, mixed)) file += pbfw::dataBlob(b);
  writeFile(dir / "netz.osm.pbf", file);
  return dir / "netz.osm.pbf";
}

// Sets the name and the building mark without starting a background task, so that a test can call
// runLoader on its own thread and watch what happens in which order.
void startLoading(const std::string& name) {
  std::unique_lock lock(railMu);
  railFile = name;
  railBuilding = true;
}

TEST_F(RailLoaderTask, DataIsServedBeforeItsRailFileIsWritten) {
  // A folder holds the rail file's name, so writing it fails with a line;
  // when that line comes, "/rail" and "/rail/info" already answer with the
  // data.
  const std::string src = writeNetwork(dir, 2, false);
  fs::create_directory(dir / "netz.orvekrail");
  startLoading("netz.osm.pbf");
  railProgress = 0;
  web::Response rail, info;
  // The requests are answered from inside the log call of the loader. If the data were published
  // only after the write, or the lock were still held for writing at this point, they could not
  // succeed.
  LogWatch log([&](const std::string& line) {
    if (!line.starts_with("OSM-Daten: Cache konnte nicht angelegt werden")) return;
    // The box is given as west, south, east, north.
    rail = web::settle(web::handleRail(web::Request{"GET", "/rail", "bbox=-0.25,0,-0.05,0.25", ""}));
    info = web::handleRailInfo(web::Request{"GET", "/rail/info", "", ""});
  });
  runLoader(src);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("OSM-Daten: Cache konnte nicht angelegt werden")) << lines.back();
  ASSERT_EQ(rail.status, 200) << rail.bodyText();
  std::vector<int64_t> ids;  // the first railways of the network, within 0.25° of its corner
  const auto answer = nlohmann::json::parse(rail.bodyText());
  for (const auto& w : answer["w"]) ids.push_back(w[0]);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
  ASSERT_EQ(info.status, 200);
  auto status = nlohmann::json::parse(info.bodyText());
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["building"], false);
  // Percent here, whereas railProgress itself counts up to 1000.
  EXPECT_EQ(status["progress"], 100);
  // The drawn network has 13 railway pieces per run, so two runs give 26.
  EXPECT_EQ(status["ways"], 26);
}

// The relay asked to end (Ctrl-C) while the rail file of fresh data is being
// written: it says so, waits for the file and only then ends, ended by the
// signal as before. The rail file's temporary name is a pipe here, so the
// write stays open until the test reads it.
TEST_F(RailLoaderTask, RelayAskedToEndWaitsForTheRailFile) {
  const std::string src = writeNetwork(dir, 1, false);
  // Opening a pipe for writing blocks until somebody opens it for reading, so the relay stays in
  // its write for as long as the test wants.
  ASSERT_EQ(::mkfifo((dir / "netz.orvekrail.tmp").c_str(), 0600), 0);
  const uint16_t port = testing_support::freePort();
  testing_support::Process relay(testing_support::builtProgram("Orvek_TSC_Trassenblick"),
                                 {"-no-open", "-http-port=" + std::to_string(port), "-osm=" + src,
                                  "-port=" + std::to_string(testing_support::freePort())});
  bool available = false;
  // Up to 200 tries 50 ms apart, at least 10 s in all. The data becomes available although the
  // write is stuck, because it is published before the rail file is written.
  for (int i = 0; i < 200 && !available; ++i) {
    try {
      available = nlohmann::json::parse(testing_support::httpGet(port, "/rail/info").body)["available"] == true;
    } catch (const std::exception&) {  // not listening yet
    }
    if (!available) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(available) << relay.output();
  ::kill(relay.pid(), SIGINT);
  const std::string waits = "die Gleisdatei wird noch geschrieben – das Relay endet, sobald sie fertig ist";
  ASSERT_NE(relay.waitFor(waits, 10s).find(waits), std::string::npos) << relay.output();
  // Here -1 means that the process is still running after 300 ms.
  EXPECT_EQ(relay.wait(300ms), -1) << "ended before its rail file was written";
  std::string written = readFile(dir / "netz.orvekrail.tmp");  // opens the pipe and reads to its end
  EXPECT_EQ(relay.wait(10s), 128 + SIGINT) << relay.output();
  auto d = readRailData(written);
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->Source, "netz.osm.pbf");
  EXPECT_FALSE(d->Ways.empty());
  // What was renamed is the pipe itself. Its existence can be checked, but reading it again would
  // block, which is why the content is judged from what was read above.
  EXPECT_TRUE(fs::exists(dir / "netz.orvekrail"));  // renamed into place
  EXPECT_FALSE(fs::exists(dir / "netz.orvekrail.tmp"));
}

TEST_F(RailLoaderTask, ProgressOnlyGrowsTillTheDataIsThere) {
  // Blocks of nodes and then ways; "/rail/info" watched from another task
  // while they load.
  const std::string src = writeNetwork(dir, 40, true);
  startLoading("netz.osm.pbf");
  railProgress = 0;
  std::atomic<bool> done{false};
  std::vector<std::pair<int64_t, bool>> seen;  // progress, available
  // Reads the status without a pause and keeps only changes, so short steps are unlikely to be
  // missed and the list stays small. The list belongs to this thread until it is joined.
  std::thread watch([&] {
    std::pair<int64_t, bool> last{-1, false};
    while (!done.load()) {
      RailStatus st = railStatus();
      std::pair<int64_t, bool> now{st.progress, st.data != nullptr};
      if (now != last) seen.push_back(last = now);
    }
  });
  LogCapture log;
  runLoader(src);
  done = true;
  watch.join();
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].first, seen[i].first) << "progress fell back at " << i;
    // From the moment the data can be seen the progress has to be complete; a reader would
    // otherwise find finished data beside an unfinished percentage.
    if (seen[i].second) {
      EXPECT_EQ(seen[i].first, 1000);
    }
  }
  RailStatus st = railStatus();
  EXPECT_EQ(st.progress, 1000);
  ASSERT_TRUE(st.data);
  EXPECT_EQ(st.data->Ways.size(), 40u * 13);
  auto lines = log.lines();
  // This line comes once per extraction, so a count of 1 shows that the source was not read a
  // second time.
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& l) { return l.find(" gefunden, lese") != std::string::npos; }),
      1);
  EXPECT_TRUE(fs::exists(dir / "netz.orvekrail"));
}

// ---- real extracts, cross-checked against osmium-tool

std::string sharedData() {
  const char* env = std::getenv("RELAY_SHARED_DATA");
  return env ? env : RELAY_SOURCE_DIR "/../shared/data";
}

// Degrees as OPL writes them ("-76.6081", "24.9387232") in 1e-7 units.
int32_t oplCoord(std::string_view s) {
  // Works on the digits alone, so no rounding of floating-point numbers can disturb the exact
  // comparison. "-76.6081" gives 766081 with 4 decimals, three more zeros make 766081000, and the
  // sign comes last. A number without a point gets all seven zeros. More than seven decimals are
  // not expected.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  int64_t v = 0;
  int decimals = -1;
  for (char c : s) {
    if (c == '.') {
      decimals = 0;
      continue;
    }
    v = v * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
  }
  for (int d = std::max(decimals, 0); d < 7; ++d) v *= 10;
  return static_cast<int32_t>(neg ? -v : v);
}

struct OsmWay {
  std::map<std::string, std::string> tags;
  std::vector<std::pair<int32_t, int32_t>> coords;  // lat, lon
  bool complete = true;                             // every node has a location
};

// The ways of `file` with their tags and node locations, as osmium reads them.
std::map<int64_t, OsmWay> osmiumWays(const std::string& file) {
  std::map<int64_t, OsmWay> ways;
  // Without the option for missing nodes osmium would stop at the first way that reaches beyond
  // the extract. Its error text is dropped; a failed run shows as an empty result, which the test
  // checks for.
  std::string cmd = "osmium add-locations-to-ways --ignore-missing-nodes -f opl -o - '" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return ways;
  std::string line;
  char buf[1 << 16];
  // Takes one OPL line apart. OPL escapes spaces, commas and equals signs inside values, so plain
  // searches for " T", " N", "," and "=" find only real separators.
  auto take = [&](const std::string& l) {
    if (l.empty() || l[0] != 'w') return;
    OsmWay w;
    int64_t id = std::stoll(l.substr(1));
    size_t t = l.find(" T"), n = l.find(" N");
    // For "w5 Ta=b Nn1" t is 2 and n is 7, so three characters from position 4 are taken: "a=b".
    std::string tags = l.substr(t + 2, n - t - 2);
    for (size_t a = 0; a < tags.size();) {
      size_t comma = tags.find(',', a);
      std::string kv = tags.substr(a, comma == std::string::npos ? std::string::npos : comma - a);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) w.tags[kv.substr(0, eq)] = kv.substr(eq + 1);
      if (comma == std::string::npos) break;
      a = comma + 1;
    }
    std::string nodes = l.substr(n + 2);
    for (size_t a = 0; a < nodes.size();) {
      size_t comma = nodes.find(',', a);
      std::string nd = nodes.substr(a, comma == std::string::npos ? std::string::npos : comma - a);
      size_t x = nd.find('x'), y = nd.find('y');
      // A node without a location is written with nothing between x and y, as in "n17xy". Such a
      // way is marked incomplete, since the extraction may split it or shorten it.
      if (x == std::string::npos || y == std::string::npos || y == x + 1)
        w.complete = false;
      else
        w.coords.emplace_back(oplCoord(nd.substr(y + 1)), oplCoord(nd.substr(x + 1, y - x - 1)));
      if (comma == std::string::npos) break;
      a = comma + 1;
    }
    ways[id] = std::move(w);
  };
  // A way with many nodes can be longer than the buffer and then arrives in pieces, so parts are
  // collected until one ends with a line break.
  while (fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      take(line);
      line.clear();
    }
  }
  pclose(p);
  return ways;
}

class RailRealData : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { resetRailStatus(); }
};

// Extraction, the rail file and "/rail" over the whole extract, against
// osmium's reading of the same file: every railway way of a kind, with all
// its nodes present, comes back as one piece with the same kind and the same
// node coordinates; no in-use way comes back that osmium does not have.
TEST_P(RailRealData, ExtractCacheAndQueryAgreeWithOsmium) {
  std::string file = sharedData() + "/" + GetParam();
  if (!fs::exists(file)) GTEST_SKIP() << "needs " << file << " (../shared/data)";
  if (std::system("osmium --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs osmium-tool";
  TempDir dir;
  // The cache is written beside the source path, so the link keeps it in the temporary folder and
  // out of the shared data. The target has to be absolute, because a relative one would be looked
  // up from the folder of the link.
  fs::create_symlink(fs::absolute(file), dir / GetParam());
  std::string src = dir / GetParam();
  LogCapture log;
  auto first = loadRail(src);
  ASSERT_TRUE(first) << first.error().msg;
  auto second = loadRail(src);
  ASSERT_TRUE(second) << second.error().msg;
  ASSERT_TRUE(log.lines().back().starts_with("OSM-Daten: Cache ")) << log.lines().back();
  EXPECT_EQ(encodeRailData(*first), encodeRailData(*second));  // the cache holds exactly what was extracted

  runLoader(src);
  // The bounds are taken over the nodes that ways use, not over all coordinates: a referenced node
  // that was not found keeps 0 as its coordinates and would stretch the area to that point.
  int32_t minLat = INT32_MAX, maxLat = INT32_MIN, minLon = INT32_MAX, maxLon = INT32_MIN;
  for (const railWay& w : first->Ways)
    for (uint32_t n : first->nodes(w)) {
      minLat = std::min(minLat, first->Lat[n]), maxLat = std::max(maxLat, first->Lat[n]);
      minLon = std::min(minLon, first->Lon[n]), maxLon = std::max(maxLon, first->Lon[n]);
    }
  ASSERT_FALSE(first->Ways.empty());

  // Tile the data's bounds with boxes of 0.25° and gather the pieces.
  struct Piece {
    int kind, life;
    std::vector<std::pair<int32_t, int32_t>> coords;
  };
  // Pieces of a split way share its id and differ in their node lists. With the list as the inner
  // key, a piece returned by several boxes is counted once.
  std::map<int64_t, std::map<std::vector<uint32_t>, Piece>> got;
  // The margin of 0.001° keeps the outermost nodes off the edge of the first boxes.
  for (double w = minLon / 1e7 - 0.001; w <= maxLon / 1e7 + 0.001; w += 0.25)
    for (double s = minLat / 1e7 - 0.001; s <= maxLat / 1e7 + 0.001; s += 0.25) {
      char q[160];
      std::snprintf(q, sizeof q, "bbox=%.7f,%.7f,%.7f,%.7f", w, s, w + 0.25, s + 0.25);
      auto r = web::settle(web::handleRail(web::Request{"GET", "/rail", q, ""}));
      ASSERT_EQ(r.status, 200) << q << r.bodyText();
      auto j = nlohmann::json::parse(r.bodyText());
      std::map<uint32_t, std::pair<int32_t, int32_t>> nodes;
      for (auto& n : j["n"]) nodes[n[0]] = {n[1].get<int32_t>(), n[2].get<int32_t>()};
      for (auto& way : j["w"]) {
        // In the answer a way has its id at 0, its kind at 1, its life at 2 and its node numbers
        // at 10; a node entry is its number, latitude and longitude.
        Piece p{way[1], way[2], {}};
        std::vector<uint32_t> idx = way[10];
        for (uint32_t k : idx) {
          ASSERT_TRUE(nodes.contains(k)) << "node " << k << " missing from the answer";
          p.coords.push_back(nodes[k]);
        }
        got[way[0].get<int64_t>()][idx] = p;
      }
    }
  size_t pieces = 0;
  for (auto& [id, ps] : got) pieces += ps.size();
  EXPECT_EQ(pieces, first->Ways.size()) << "every piece is found by some box";

  const std::map<std::string, int> kinds = {{"rail", 0},         {"light_rail", 1}, {"subway", 2},
                                            {"narrow_gauge", 3}, {"tram", 4},       {"funicular", 5}};
  auto osm = osmiumWays(file);
  ASSERT_FALSE(osm.empty());
  size_t checked = 0;
  for (auto& [id, w] : osm) {
    auto railway = w.tags.find("railway");
    if (railway == w.tags.end() || !kinds.contains(railway->second)) continue;
    // Looking up "area" may add an empty tag to the map, which does not invalidate the iterator
    // found above. Incomplete ways and those with fewer than two nodes are left out, as they need
    // not come back as a single piece.
    if (w.tags["area"] == "yes" || !w.complete || w.coords.size() < 2) continue;
    ASSERT_TRUE(got.contains(id)) << "way " << id << " missing";
    ASSERT_EQ(got[id].size(), 1u) << "way " << id << " split although complete";
    const Piece& p = got[id].begin()->second;
    EXPECT_EQ(p.kind, kinds.at(railway->second)) << id;
    EXPECT_EQ(p.life, 0) << id;
    // Both lists hold latitude and longitude in the order of the way's nodes, so a reversed or
    // shortened way fails here too.
    EXPECT_EQ(p.coords, w.coords) << "node coordinates of way " << id;
    ++checked;
  }
  // Guards against a comparison that passes only because nearly every way was skipped.
  EXPECT_GT(checked, 50u);
  for (auto& [id, ps] : got)
    for (auto& [idx, p] : ps) {
      // Pieces not in use can come from other keys, such as "disused:railway", and so need not
      // have a matching "railway" value.
      if (p.life != 0) continue;
      ASSERT_TRUE(osm.contains(id)) << id;
      EXPECT_TRUE(kinds.contains(osm[id].tags["railway"])) << "way " << id << " kept as in use";
    }
}

INSTANTIATE_TEST_SUITE_P(Extracts, RailRealData,
                         ::testing::Values("baltimore.osm.pbf", "baltimore-sorted-zlib.osm.pbf", "Helsinki.osm.pbf"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Test names may not contain dots or hyphens, so
                           // "baltimore-sorted-zlib.osm.pbf" becomes "baltimoresortedzlibosmpbf".
                           // The cast is needed because isalnum is undefined for negative values.
                           std::erase_if(n, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                           return n;
                         });

}  // namespace
}  // namespace rail
