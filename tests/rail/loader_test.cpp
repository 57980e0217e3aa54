// Choosing the data file, loading rail files, the cache rules of loadRail and
// the status the loader task publishes.
#include "rail/loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "console/log.h"
#include "rail/pbf_file.h"
#include "rail/railfile.h"

namespace fs = std::filesystem;

namespace rail {
namespace {

// A fresh, empty folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("relay-loader-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes (sparse where the file system allows).
void sizedFile(const std::string& path, uintmax_t size) {
  writeFile(path, "");
  fs::resize_file(path, size);
}

// Collects the log lines, without their time, while it lives.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string s(line.size() > 9 ? line.substr(9) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  ~LogCapture() { setLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

RailData sample() {
  RailData d;
  d.Source = "bayern.osm.pbf";
  d.SrcSize = 4;
  d.SrcMod = 1709640000;  // 05.03.2024 12:00 UTC
  d.Lat = {480000000, 480010000, 480020000};
  d.Lon = {115000000, 115010000, 115020000};
  railWay w;
  w.ID = 11, w.Nodes = {0, 1, 2};
  d.Ways = {w, w};
  d.Ways[1].ID = 12;
  return d;
}

int64_t modSeconds(const std::string& path) {
  auto t = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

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

TEST(RailDataStand, DateOfDataTimeOrSrcMod) {
  RailData d;
  EXPECT_EQ(dataStand(d), "Datenstand unbekannt");
  d.SrcMod = 1709640000;
  EXPECT_EQ(dataStand(d), "Datenstand 05.03.2024");
  d.DataTime = 1609502400;  // 01.01.2021 12:00 UTC
  EXPECT_EQ(dataStand(d), "Datenstand 01.01.2021");
}

TEST(RailFindPBF, ChoosesTheLargestSourceFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uintmax_t>> first, second;  // files in the two folders
    std::string chosen;     // "" for none; else "1/name" or "2/name"
    bool manyLine;
  } cases[] = {
      {"nothing", {}, {}, "", false},
      {"two sources, larger wins", {{"a.osm.pbf", 10 << 20}, {"b.osm.pbf", 20 << 20}}, {}, "1/b.osm.pbf", true},
      {"source before rail file", {{"a.osm.pbf", 1}, {"big.orvekrail", 1 << 20}}, {}, "1/a.osm.pbf", false},
      {"only rail files, larger wins", {{"x.orvekrail", 5}, {"y.orvekrail", 7}}, {}, "1/y.orvekrail", false},
      {"equal sizes, first by name", {{"b.osm.pbf", 9}, {"a.osm.pbf", 9}}, {}, "1/a.osm.pbf", true},
      {"program folder before working folder on equal size", {{"p.osm.pbf", 9}}, {{"a.osm.pbf", 9}},
       "1/p.osm.pbf", true},
      {"working folder when larger", {{"p.osm.pbf", 9}}, {{"w.osm.pbf", 10}}, "2/w.osm.pbf", true},
      {"other names ignored", {{"a.osm", 50}, {"a.pbf", 50}, {"a.osm.pbf.bak", 50}, {"c.osm.pbf", 1}}, {},
       "1/c.osm.pbf", false},
      {"case matters", {{"A.OSM.PBF", 50}, {"r.ORVEKRAIL", 50}}, {}, "", false},
  };
  for (const Case& c : cases) {
    TempDir one, two;
    for (auto& [name, size] : c.first) sizedFile(one / name, size);
    for (auto& [name, size] : c.second) sizedFile(two / name, size);
    LogCapture log;
    std::string got = findDataFile("", {one.str(), two.str()});
    std::string want = c.chosen.empty() ? "" : (c.chosen[0] == '1' ? one : two) / c.chosen.substr(2);
    EXPECT_EQ(got, want) << c.what;
    std::vector<std::string> lines;
    if (c.manyLine)
      lines.push_back("OSM-Daten: mehrere .osm.pbf gefunden, verwende die größte: " + c.chosen.substr(2));
    EXPECT_EQ(log.lines(), lines) << c.what;
  }
}

TEST(RailFindPBF, OptionWinsAndSameFolderCountsOnce) {
  TempDir dir;
  sizedFile(dir / "a.osm.pbf", 3);
  LogCapture log;
  EXPECT_EQ(findDataFile("/nirgends/x.osm.pbf", {dir.str()}), "/nirgends/x.osm.pbf");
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
  broken.Ways[0].Nodes = {0, 3};
  writeFile(dir / "v2.orvekrail", encodeRailData(v2));
  writeFile(dir / "text.orvekrail", "Hallo, dies ist Text.\n");
  writeFile(dir / "broken.orvekrail", encodeRailData(broken));
  std::string cut = encodeRailData(sample());
  writeFile(dir / "cut.orvekrail", cut.substr(0, cut.size() - 3));
  fs::create_directory(dir / "ordner.orvekrail");
  struct Case {
    const char* name;
    const char* error;  // exact, or the start when it ends in "..."
  } cases[] = {
      {"v2.orvekrail", "v2.orvekrail passt nicht zu dieser Programmversion – bitte neu erzeugen"},
      {"text.orvekrail", "text.orvekrail ist keine gültige Gleisdatei: Datei endet vorzeitig"},
      {"broken.orvekrail", "broken.orvekrail ist keine gültige Gleisdatei: Knotennummer 3 außerhalb der Koordinaten"},
      {"cut.orvekrail", "cut.orvekrail ist keine gültige Gleisdatei: Datei endet vorzeitig"},
      {"fehlt.orvekrail", "..."},
      {"ordner.orvekrail", "..."},
  };
  LogCapture log;
  for (const Case& c : cases) {
    auto d = loadRailCache(dir / c.name);
    ASSERT_FALSE(d) << c.name;
    if (std::string_view(c.error) == "...") EXPECT_NE(d.error().msg.find(c.name), std::string::npos) << d.error().msg;
    else EXPECT_EQ(d.error().msg, c.error);
  }
  EXPECT_TRUE(log.lines().empty());  // errors are logged where they end, not here
}

// loadRail on an empty .osm.pbf: a valid PBF file without ways, so the
// extraction succeeds with empty data and the cache rules can be watched.
class RailLoadRail : public ::testing::Test {
 protected:
  void SetUp() override {
    headerTime = 0;
    sizedFile(src, 0);
  }
  TempDir dir;
  std::string src = dir / "leer.osm.pbf";
  std::string cache = dir / "leer.orvekrail";
  const std::string evaluates = "OSM-Daten: werte leer.osm.pbf aus (einmalig, je nach Größe einige Minuten) ...";
  const std::string stale = "OSM-Daten: Cache veraltet, wird neu erstellt.";
  const std::string fromCache = "OSM-Daten: Cache leer.orvekrail geladen (0 Gleisabschnitte, ";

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
  headerTime = 1600000000;
  Result<RailData> d;
  load(&d);
  EXPECT_EQ(d->DataTime, 1600000000);
  headerTime = 0;
}

TEST_F(RailLoadRail, StaleCacheIsRebuilt) {
  load();
  // A touched source (new modification time).
  fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(30));
  EXPECT_EQ(load(), (std::vector<std::string>{stale, evaluates}));
  EXPECT_TRUE(load()[0].starts_with(fromCache));

  // A cache recorded for a source of another size, another version, or
  // unreadable: each is rebuilt.
  auto d = readRailData([&] {
    std::ifstream f(cache, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }());
  ASSERT_TRUE(d);
  RailData other = *d;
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
  for (int round = 0; round < 2; ++round) {
    LogCapture log;
    auto d = loadRail(src);
    ASSERT_TRUE(d) << d.error().msg;
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], stale);  // the folder opens but cannot be read as a rail file
    EXPECT_EQ(lines[1], evaluates);
    EXPECT_TRUE(lines.back().starts_with("OSM-Daten: Cache konnte nicht angelegt werden (" + cache))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with(") – beim nächsten Start wird erneut ausgewertet.")) << lines.back();
  }
}

TEST_F(RailLoadRail, MissingSourceIsAnError) {
  fs::remove(src);
  auto d = loadRail(src);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().msg.find("leer.osm.pbf"), std::string::npos) << d.error().msg;
}

TEST_F(RailLoadRail, FailedExtractionWritesNoCache) {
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
  EXPECT_EQ(railGrid->at(cellOfStored(115000000), cellOfStored(480000000)).size(), 2u);
}

TEST_F(RailLoaderTask, FailureBecomesRailErr) {
  struct Case {
    std::string path;
    std::string errorStart;
  } cases[] = {
      {dir / "fehlt.orvekrail", dir / "fehlt.orvekrail"},
      {dir / "fehlt.osm.pbf", dir / "fehlt.osm.pbf"},
      {dir.str(), ""},  // a folder, taken as a PBF file
      {dir / "v2.orvekrail", "v2.orvekrail passt nicht zu dieser Programmversion"},
  };
  RailData v2 = sample();
  v2.Version = 2;
  writeFile(dir / "v2.orvekrail", encodeRailData(v2));
  for (const Case& c : cases) {
    {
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
    std::shared_lock lock(railMu);
    EXPECT_EQ(railFile, "netz.orvekrail");
  }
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

} // namespace
} // namespace rail
