#include "web/routes.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/platform.h"
#include "state/state.h"
#include "web/webfiles.h"

namespace web {

void Router::add(std::string path, Handler handler) {
  for (const auto& r : routes_)
    if (r.first == path) return;
  routes_.emplace_back(std::move(path), std::move(handler));
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) return "/";
  bool trailing = !path.empty() && path.back() == '/';
  if (trailing) out += '/';
  return out;
}

namespace {

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Response Router::operator()(const Request& req) const {
  std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    // The cleaned path encoded again, so the client asks for exactly it: an
    // encoded "?" or "%" keeps its meaning, and no byte of the path can end
    // the header line or leave the link.
    Response r;
    r.status = 301;
    std::string location = encodePath(clean);
    if (!req.query.empty()) {
      location += '?';
      location += encodeQuery(req.query);
    }
    r.set("Location", location);
    r.set("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"";
    r.body += htmlEscape(location);
    r.body += "\">Moved Permanently</a>.\n\n";
    return r;
  }
  const Handler* fallback = nullptr;
  for (const auto& [path, handler] : routes_) {
    if (path == req.path) return handler(req);
    if (path == "/") fallback = &handler;
  }
  if (fallback) return (*fallback)(req);
  return plainError(404, "404 Seite nicht gefunden");
}

Response handleState(const Request&) {
  Response r;
  r.set("Content-Type", "application/json");
  r.body = stateJSON();
  return r;
}

Response handleEvents(const Request&) {
  Response r;
  r.eventStream = true;
  return r;
}

namespace {

struct PageType {
  std::string_view name, type;
};
constexpr PageType contentTypes[] = {
    {"index.html", "text/html; charset=utf-8"},
    {"matcher.js", "text/javascript; charset=utf-8"},
    {"page.js", "text/javascript; charset=utf-8"},
    // Leaflet 1.9.4 from its npm package, for a page whose CDN is out of reach
    {"leaflet/leaflet.js", "text/javascript; charset=utf-8"},
    {"leaflet/leaflet.css", "text/css; charset=utf-8"},
    {"leaflet/LICENSE", "text/plain; charset=utf-8"},
    {"leaflet/images/layers.png", "image/png"},
    {"leaflet/images/layers-2x.png", "image/png"},
    {"leaflet/images/marker-icon.png", "image/png"},
    {"leaflet/images/marker-icon-2x.png", "image/png"},
    {"leaflet/images/marker-shadow.png", "image/png"},
    // uPlot 1.6.32 from its npm package, the chart of the speed profile
    {"uplot/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"uplot/uPlot.min.css", "text/css; charset=utf-8"},
    {"uplot/LICENSE", "text/plain; charset=utf-8"},
};

// The bytes of a regular file read to its end; nothing for a folder, a file
// that cannot be opened or a read that fails part way.
std::optional<std::string> readWhole(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
  } catch (const std::exception&) {  // a read error, thrown by the stream buffer
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> webFile(std::string_view name) {
  namespace fs = std::filesystem;
  if (auto exe = platform::programPath()) {
    if (auto data = readWhole(fs::path(*exe).parent_path() / fs::path(name))) return data;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    if (auto data = readWhole(cwd / fs::path(name))) return data;
  }
  if (auto builtin = builtinFile(name)) return std::string(*builtin);
  return std::nullopt;
}

Response handleFile(const Request& req) {
  std::string_view name = req.path;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const PageType* type = nullptr;
  for (const auto& t : contentTypes)
    if (t.name == name) type = &t;
  if (!type) return plainError(404, "404 Seite nicht gefunden");
  auto data = webFile(name);
  if (!data) return plainError(404, "404 Seite nicht gefunden");
  Response r;
  r.set("Content-Type", std::string(type->type));
  r.set("Cache-Control", "no-cache");
  r.body = std::move(*data);
  return r;
}

}  // namespace web
