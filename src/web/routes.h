// The request router and the page and state routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace web {

// Routes requests by exact path; every other path goes to the "/" route.
// The query plays no part; every method is treated alike. A path that is not
// in clean form (double slashes, "." or ".." segments) is answered with a 301
// to the cleaned path, percent-encoded again (see encodePath), the query kept;
// its HTML body holds the target HTML-escaped. Built once at start-up, then
// only read.
class Router {
 public:
  // Registers `path` ("/" is the catch-all). Later registrations of the same
  // path are ignored.
  void add(std::string path, Handler handler);

  Response operator()(const Request& req) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The cleaned form of a request path: leading "/", no empty, "." or ".."
// segments; a trailing slash stays when the path had one.
std::string cleanPath(std::string_view path);

// "/state": the live state's JSON as application/json.
Response handleState(const Request& req);

// "/events": marks the request as the state stream; the server runs it.
Response handleEvents(const Request& req);

// "/": the page files "index.html" (also for "/") and "matcher.js", or a 404.
Response handleFile(const Request& req);

// The bytes of a page file: first beside the running program, then in the
// working directory, then the built-in copy; read anew on every call. Only a
// regular file read whole counts; a folder of that name, or a file that
// cannot be read, passes on to the next place.
std::optional<std::string> webFile(std::string_view name);

}  // namespace web
