// libFuzzer target: a request as a client sends it, from its bytes to the
// route: the request line and header through the HTTP parser the server uses,
// the target split into path and query, the path percent-decoded, the router
// with its clean-path redirect, and the "bbox" of the rail route.
//
// What must hold, whatever the bytes: a redirect names a clean path, encoded
// so that it holds only printable ASCII without blanks, which decodes to the
// cleaned path and is answered without another redirect; a box that is taken
// is finite, not reversed and at most 0.3° each way; a refused box gets one
// of the three German refusals.
//
// Build and run: fuzz/run.sh http [seconds]   (clang-14 with libFuzzer; failing
// inputs are kept in fuzz/corpus/http/, which the tests replay).
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/rail_routes.h"
#include "web/routes.h"

namespace {

namespace http = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

bool urlSafe(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  return true;
}

// The router as the relay sets it up, with handlers that only say which
// route was taken.
const web::Router& router() {
  static const web::Router r = [] {
    web::Router r;
    for (const char* path : {"/events", "/state", "/rail", "/rail/info", "/"})
      r.add(path, [path](const web::Request&) {
        web::Response res;
        res.body = path;
        return res;
      });
    return r;
  }();
  return r;
}

void checkRoute(const web::Request& req) {
  web::Response res = router()(req);
  if (res.status != 301) {
    check(res.status == 200 && web::cleanPath(req.path) == req.path);
    return;
  }
  std::string location;
  for (const auto& [name, value] : res.headers)
    if (name == "Location") location = value;
  check(location.starts_with('/') && urlSafe(location));
  std::string_view path, query;
  web::splitTarget(location, path, query);
  auto decoded = web::percentDecode(path);
  check(decoded.has_value());
  const std::string clean = web::cleanPath(req.path);
  check(*decoded == clean && web::cleanPath(clean) == clean);
  check(req.query.empty() ? location.find('?') == std::string::npos : query == web::encodeQuery(req.query));
  web::Request again = req;
  again.path = *decoded;
  again.query = std::string(query);
  check(router()(again).status == 200);
}

void checkBox(std::string_view query) {
  auto box = web::parseBox(query);
  if (!box) {
    const std::string& m = box.error().msg;
    check(m == "bbox=west,süd,ost,nord erwartet" || m == "bbox ungültig" || m == "bbox zu groß (max. 0,3°)");
    return;
  }
  for (double v : {box->west, box->south, box->east, box->north}) check(std::isfinite(v));
  check(box->west <= box->east && box->south <= box->north);
  check(box->east - box->west <= 0.3 && box->north - box->south <= 0.3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && !parser.is_done()) {
    size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    if (used == 0) break;
    in.remove_prefix(used);
  }
  if (!parser.is_header_done()) return 0;

  const auto& msg = parser.get();
  std::string_view path, query;
  web::splitTarget(msg.target(), path, query);
  check(!path.empty() && path.find('?') == std::string_view::npos);
  checkBox(query);
  auto decoded = web::percentDecode(path);
  if (!decoded) return 0;  // the server answers 400
  // The decoded path encodes back to a text that decodes to it.
  std::string encoded = web::encodePath(*decoded);
  check(urlSafe(encoded) && web::percentDecode(encoded) == decoded);

  web::Request req;
  req.method = std::string(msg.method_string());
  req.path = std::move(*decoded);
  req.query = std::string(query);
  checkRoute(req);
  return 0;
}
