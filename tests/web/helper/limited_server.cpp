// The relay's web server in a process of its own, for tests that need other
// process limits: limited_server MAX_OPEN_FILES. Lowers its descriptor limit,
// serves "/state" and the page files on 127.0.0.1, prints "port N" and runs
// until killed.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "web/routes.h"
#include "web/server.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = std::strtoul(argv[1], nullptr, 10);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  static web::Router router;
  router.add("/state", web::handleState);
  router.add("/", web::handleFile);
  static web::Server server([](const web::Request& r) { return router(r); });
  if (auto opened = server.listen("127.0.0.1:0"); !opened) {
    std::fprintf(stderr, "listen: %s\n", opened.error().msg.c_str());
    return 1;
  }
  server.start(2);
  std::printf("port %u\n", server.port(0));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
