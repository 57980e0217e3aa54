// Orvek TSC Trassenblick: start-up. Wires the command line, the rail loader,
// the map's web server and the simulator link together, then hands the main
// task to the connection loop for the life of the process.
#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/args.h"
#include "cli/settings.h"
#include "console/log.h"
#include "link/publish.h"
#include "link/session.h"
#include "platform/platform.h"
#include "rail/loader.h"
#include "web/rail_routes.h"
#include "state/state.h"
#include "web/access.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/subscribers.h"

namespace {

std::string tscAddress() {
  std::string host = settings.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(settings.port);
}

}  // namespace

int main(int argc, char** argv) {
  platform::setConsoleUtf8();
  platform::setConsoleTitle("Orvek TSC Trassenblick");

  cli::initArgs(argc, argv);
  // Ctrl-C or the console window closed: a rail file being written is
  // finished first, for a bounded time (Windows allows 5 s after a close).
  platform::onStopRequest([] { rail::awaitRailWrite(std::chrono::seconds(20)); });
  if (settings.mode == "pull") state.Mode = "pull";  // no other task exists yet

  logf("TSConductor: %s (%s)", tscAddress(),
       settings.hostGiven || settings.portGiven ? "aus Startparametern" : "Standard");

  rail::startRail(settings.osm);

  static web::Router router;
  router.add("/events", web::handleEvents);
  router.add("/state", web::handleState);
  router.add("/rail", web::handleRail);
  router.add("/rail/info", web::handleRailInfo);
  router.add("/", web::handleFile);

  // The access check runs before every route.
  static web::Server server(web::withACL([](const web::Request& r) { return router(r); }));
  auto addrs = web::listenAddrs(settings.http);
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto opened = server.listen(addrs[i]);
    if (!opened && i == 0) fatalWait("Port %d ist belegt – läuft das Relay schon? (%v)", settings.http, opened.error());
  }

  std::string page = format("http://localhost:%d/", settings.http);
  logf("Karte: %s  (Modus: %s)", page, mode());
  web::describeAccess(settings.http);

  server.start(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));

  if (!settings.noopen) {
    if (auto opened = platform::openUrl(page); !opened)
      logf("Browser konnte nicht geöffnet werden: %v", opened.error());
  }

  // The link announces every new state to the open event streams.
  simlink::setStatePublisher(web::broadcast);
  simlink::connectLoop();
}
