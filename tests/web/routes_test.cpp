// The router, page files and state answer, over real loopback sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/platform.h"
#include "state/state.h"
#include "support/http_client.h"
#include "support/raw_client.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/webfiles.h"

using namespace testing_support;

namespace {

// Each test gets its own router and server on a loopback port, set up before the test body runs.
// The server runs inside the test process, so tests can compare answers with the live state and
// change files or the working directory under it.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("/events", web::handleEvents);
    router.add("/state", web::handleState);
    // The rail routes are stubs, so no map data is needed. Their bodies "rail" and "info" tell
    // which of the two routes answered.
    router.add("/rail", [](const web::Request&) { return web::plainError(503, "rail"); });
    router.add("/rail/info", [](const web::Request&) { return web::plainError(503, "info"); });
    // The body is set only as sharedBody, so sending it and working out its length must both use
    // the shared string.
    router.add("/kept", [](const web::Request&) {
      web::Response r;
      r.set("Content-Type", "application/json");
      r.sharedBody = std::make_shared<const std::string>(std::string(100000, 'k'));
      return r;
    });
    // These routes are registered under decoded paths, since the router compares what is left
    // after percent decoding: a request for /a%3Fb/c must reach "/a?b/c". The handler echoes
    // r.path, so the body proves which path arrived.
    for (const char* probe : {"/a?b/c", "/%", "/K\xC3\xB6ln Hbf", "/probe#x"})
      router.add(probe, [](const web::Request& r) { return web::plainError(200, "probe " + r.path); });
    // "/" also takes the paths that no other route names. "/rail" matches only itself, so "/rail/"
    // ends up here and gets the 404 of the page files.
    router.add("/", web::handleFile);
    server = std::make_unique<web::Server>([this](const web::Request& r) { return router(r); });
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // real number can be asked for only after listen has succeeded.
    ASSERT_TRUE(server->listen("127.0.0.1:0").has_value());
    server->start(2);
    port = server->port(0);
  }
  // Declared before the server because members are destroyed in reverse order: the server's
  // handler uses this router through the fixture, so the router has to outlive it.
  web::Router router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
};

// Doubled slashes collapse, "." and ".." are resolved, and ".." at the root stays at the root. A
// trailing slash is kept, since "/rail/" and "/rail" are different routes, but a final "." leaves
// none behind: "/a/." becomes "/a".
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"/state", "/state"},
      {"//state", "/state"},
      {"/a/../state", "/state"},
      {"/./state", "/state"},
      {"/rail/", "/rail/"},
      {"/../..", "/"},
      {"/a//b/", "/a/b/"},
      {"/a/.", "/a"},
      {"/index.html/", "/index.html/"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::cleanPath(c.in), c.out) << c.in;
}

// Every byte survives encoding and decoding, and the encoded path holds only
// characters a URL path may hold.
TEST(EncodePath, EveryByteReadsBack) {
  std::string all;
  // The counter is an int because a char can't hold 256, so the loop would never end. The text
  // starts with a NUL byte, which the string must carry like any other.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string encoded = web::encodePath("/" + all);
  EXPECT_EQ(web::percentDecode(encoded), "/" + all);
  for (char c : encoded) {
    // The cast is needed because isalnum is undefined for negative values, which bytes from 0x80
    // up have where char is signed.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("/%-._~!$&'()*+,;=:@").find(c) != std::string_view::npos)
        << static_cast<int>(c);
  }
  // The loop above lets "%" through, as it starts each escape. This line pins the exact form: "/"
  // stays a separator, while "?", "%" and the blank become escapes.
  EXPECT_EQ(web::encodePath("/a?b/%/ c"), "/a%3Fb/%25/%20c");
}

TEST_F(RoutesTest, AnswersByPath) {
  // The table also fixes that the query plays no part in choosing a route, that DELETE and POST
  // reach the same handlers as GET, and that the path is decoded before the lookup:
  // "/ind%65x.html" is "/index.html", as %65 is "e".
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;   // expected Content-Type ("" = don't care)
    const char* cache;  // expected Cache-Control
    const char* body;   // expected body, or nullptr
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "no-cache", nullptr},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "no-cache", nullptr},
      {"GET", "/matcher.js", 200, "text/javascript; charset=utf-8", "no-cache", nullptr},
      {"GET", "/leaflet/leaflet.js", 200, "text/javascript; charset=utf-8", "no-cache", nullptr},
      {"GET", "/leaflet/leaflet.css", 200, "text/css; charset=utf-8", "no-cache", nullptr},
      {"GET", "/leaflet/images/layers-2x.png", 200, "image/png", "no-cache", nullptr},
      {"GET", "/leaflet/LICENSE", 200, "text/plain; charset=utf-8", "no-cache", nullptr},
      {"GET", "/page.js", 200, "text/javascript; charset=utf-8", "no-cache", nullptr},
      {"GET", "/uplot/uPlot.iife.min.js", 200, "text/javascript; charset=utf-8", "no-cache", nullptr},
      {"GET", "/uplot/uPlot.min.css", 200, "text/css; charset=utf-8", "no-cache", nullptr},
      {"GET", "/uplot/LICENSE", 200, "text/plain; charset=utf-8", "no-cache", nullptr},
      {"GET", "/uplot/uPlot.esm.js", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/leaflet/leaflet.js.map", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/images/layers.png", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/favicon.ico", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/web/index.html", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/index.html/", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/rail/", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/state/x", 404, "text/plain; charset=utf-8", "", "404 Seite nicht gefunden\n"},
      {"GET", "/rail?bbox=1,2,3,4", 503, "text/plain; charset=utf-8", "", "rail\n"},
      {"DELETE", "/rail/info", 503, "text/plain; charset=utf-8", "", "info\n"},
      {"GET", "/state", 200, "application/json", "", nullptr},
      {"POST", "/state", 200, "application/json", "", nullptr},
      {"GET", "/ind%65x.html", 200, "text/html; charset=utf-8", "no-cache", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = httpRequest("127.0.0.1", port, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-type"), c.type);
    EXPECT_EQ(a.header("cache-control"), c.cache);
    // A null body marks answers whose text is long or changes; for them only status and headers
    // are compared.
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(RoutesTest, StateAnswerIsTheLiveState) {
  auto a = httpGet(port, "/state");
  // stateJSON() is called after the answer has arrived, so the two texts agree only as long as
  // nothing changes the state in between.
  EXPECT_EQ(a.body, stateJSON());
  // Looks for one known member, so two equally empty texts can't pass.
  EXPECT_NE(a.body.find("\"relay\":\"ok\""), std::string::npos);
}

// The 301 names the cleaned path encoded again: encoded CR LF, "<", "?" and
// "%" stay encoded, so nothing can end the Location line, leave the link of
// the body or change what the path means; following it reaches the cleaned
// path itself.
TEST_F(RoutesTest, UncleanPathsRedirectToTheCleanedPathEncodedAgain) {
  // The path is decoded, cleaned and encoded again, in that order. In "/x/..%2f..%2f%0d%0a..." the
  // %2f become slashes first, so the two ".." climb from /x to the root, and the CR LF left over
  // is written as %0D%0A. Hex digits therefore come back in upper case. In the query, escapes
  // already there stay and only raw characters such as the quote are encoded.
  struct Case {
    const char* target;
    const char* location;
    const char* reached;  // body after following the redirect ("" = not followed)
  } cases[] = {
      {"//state", "/state", ""},
      {"/a/../state?x=1&y=2", "/state?x=1&y=2", ""},
      {"/./index.html", "/index.html", ""},
      {"/rail//info?bbox=1", "/rail/info?bbox=1", ""},
      {"//%0d%0aSet-Cookie:%20evil=1", "/%0D%0ASet-Cookie:%20evil=1", ""},
      {"/x/..%2f..%2f%0d%0a%0d%0a<script>alert(1)</script>", "/%0D%0A%0D%0A%3Cscript%3Ealert(1)%3C/script%3E", ""},
      {"//%3Cscript%3E", "/%3Cscript%3E", ""},
      {"/a%3Fb//c", "/a%3Fb/c", "probe /a?b/c\n"},
      {"//%25", "/%25", "probe /%\n"},
      {"/./K%C3%B6ln%20Hbf", "/K%C3%B6ln%20Hbf", "probe /K\xC3\xB6ln Hbf\n"},
      {"//probe%23x?q=%22\"<>", "/probe%23x?q=%22%22%3C%3E", "probe /probe#x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = httpGet(port, c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header("location"), c.location);
    // Had the CR LF of the "evil" case gone out decoded, the rest of the path would show up here
    // as a header of its own.
    EXPECT_EQ(a.header("set-cookie"), "");
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    std::string href = c.location;
    // The link in the body is HTML, so "x=1&y=2" has to read "x=1&amp;y=2" there. The step of 5 is
    // the length of the replacement; without it the search would find the "&" it has just written
    // and never end. No other character in these locations needs escaping in HTML.
    for (size_t at = 0; (at = href.find('&', at)) != std::string::npos; at += 5) href.replace(at, 1, "&amp;");
    EXPECT_EQ(a.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    if (*c.reached) {
      // The location is requested exactly as it was sent, so the echoed path shows that encoding
      // it again did not change its meaning.
      auto followed = httpGet(port, c.location);
      EXPECT_EQ(followed.status, 200);
      EXPECT_EQ(followed.body, c.reached);
    }
  }
}

// A HEAD answer carries the header only, so the next answer on the same
// connection stays readable.
TEST_F(RoutesTest, HeadAnswersHeaderOnly) {
  std::string get = httpGet(port, "/state").body;
  auto head = httpRequest("127.0.0.1", port, "HEAD", "/state");
  EXPECT_EQ(head.status, 200);
  // HEAD has to name the length GET would send, so the state must not change its length between
  // the two requests.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.size()));
  EXPECT_EQ(head.body, "");
  // An event stream has no length known beforehand, so only its type and the missing body are
  // checked.
  auto events = httpRequest("127.0.0.1", port, "HEAD", "/events");
  EXPECT_EQ(events.header("content-type"), "text/event-stream");
  EXPECT_EQ(events.body, "");
}

// A kept answer goes out from its shared bytes, whole, with its length; to
// HEAD only the header.
TEST_F(RoutesTest, SharedBodyIsSentWhole) {
  auto get = httpGet(port, "/kept");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-length"), "100000");
  EXPECT_EQ(get.body, std::string(100000, 'k'));
  auto head = httpRequest("127.0.0.1", port, "HEAD", "/kept");
  // The length comes from the shared body even though none of its bytes are sent.
  EXPECT_EQ(head.header("content-length"), "100000");
  EXPECT_EQ(head.body, "");
}

// A request the server cannot read is answered 400 with a German line that
// names what was wrong, and the connection is closed; the server goes on.
TEST_F(RoutesTest, UnreadableRequestsAreRefusedSayingWhy) {
  struct Case {
    const char* what;
    std::string request;
    std::string body;
  } cases[] = {
      {"bad escape in the path", "GET /state%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       "400 Anfrage nicht lesbar: ungültige %-Kodierung im Pfad\n"},
      {"control character in the target", "GET /st\x01ate HTTP/1.1\r\nHost: t\r\n\r\n",
       "400 Anfrage nicht lesbar: ungültiges Ziel\n"},
      {"method of symbols", "G(T /state HTTP/1.1\r\nHost: t\r\n\r\n", "400 Anfrage nicht lesbar: ungültige Methode\n"},
      {"version", "GET /state HTTP/9.x\r\nHost: t\r\n\r\n", "400 Anfrage nicht lesbar: ungültige HTTP-Version\n"},
      {"header line without colon", "GET /state HTTP/1.1\r\nHost t\r\n\r\n",
       "400 Anfrage nicht lesbar: ungültige Kopfzeile\n"},
      {"length not a number", "GET /state HTTP/1.1\r\nContent-Length: zwei\r\n\r\n",
       "400 Anfrage nicht lesbar: ungültige Content-Length\n"},
  };
  for (const Case& c : cases) {
    // The server closes the connection after each refusal, so every case needs a new one. The
    // requests are written raw because they have to be malformed.
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request)) << c.what;
    // Waiting for the close comes first: only then is the answer complete, so that its end can be
    // compared.
    EXPECT_TRUE(client.closedWithin(std::chrono::seconds(2))) << c.what;
    const std::string& got = client.received();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << c.what << ": " << got;
    // The blank line directly before the expected text shows that the body is this line and
    // nothing else.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.what << ": " << got;
  }
  EXPECT_EQ(httpGet(port, "/state").status, 200);
}

// A page file beside the program wins over one in the working directory,
// which wins over the built-in copy; files are read anew on every request.
TEST_F(RoutesTest, PageFileLookupOrder) {
  namespace fs = std::filesystem;
  auto exe = platform::programPath();
  ASSERT_TRUE(exe.has_value());
  // The server runs in the test process, so "beside the program" means the folder of the test
  // executable.
  fs::path besideProgram = fs::path(*exe).parent_path() / "matcher.js";
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path work = fs::temp_directory_path() / ("relay-cwd-" + std::to_string(::getpid()));
  fs::create_directories(work);
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so the server's threads see the change
  // too. It has to be set back at the end.
  fs::current_path(work);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next request.
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };

  // This is the built-in copy only because the new working directory is empty and no matcher.js
  // lies beside the program yet.
  std::string builtin = httpGet(port, "/matcher.js").body;
  write(work / "matcher.js", "// from the working directory\n");
  EXPECT_EQ(httpGet(port, "/matcher.js").body, "// from the working directory\n");
  write(besideProgram, "// beside the program\n");
  EXPECT_EQ(httpGet(port, "/matcher.js").body, "// beside the program\n");
  // From here the files are taken away again in reverse order, and each answer must fall back by
  // one place without a restart.
  fs::remove(besideProgram);
  EXPECT_EQ(httpGet(port, "/matcher.js").body, "// from the working directory\n");
  fs::remove(work / "matcher.js");
  EXPECT_EQ(httpGet(port, "/matcher.js").body, builtin);

  // Leave the folder before deleting it, or the process would be left in a directory that no
  // longer exists.
  fs::current_path(old);
  fs::remove_all(work);
}

// What cannot be read whole under a page file's name (a folder, a file
// without read permission) is passed over for the next place, and the server
// goes on serving. Uses index.html, so it cannot meet PageFileLookupOrder
// when the tests run side by side.
TEST_F(RoutesTest, PageFileLookupSkipsWhatCannotBeReadWhole) {
  namespace fs = std::filesystem;
  auto exe = platform::programPath();
  ASSERT_TRUE(exe.has_value());
  const fs::path beside = fs::path(*exe).parent_path() / "index.html";
  // The test creates and later deletes this path, so it steps aside rather than destroy a file
  // that was already there.
  if (fs::exists(beside)) GTEST_SKIP() << beside << " exists already";
  const fs::path work = fs::temp_directory_path() / ("relay-cwd-dir-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path old = fs::current_path();
  fs::current_path(work);
  // Tidies up in the destructor, so it also runs when an assertion ends the test early. The
  // error_code overloads keep it from throwing, and the working directory is set back before its
  // folder is removed. remove_all copes with the path beside the program being a folder or a file.
  struct Cleanup {
    fs::path beside, work, old;
    ~Cleanup() {
      std::error_code ec;
      fs::current_path(old, ec);
      fs::remove_all(beside, ec);
      fs::remove_all(work, ec);
    }
  } cleanup{beside, work, old};
  const std::string builtin(*web::builtinFile("index.html"));

  // Folders take the name in both places, so the lookup must pass over each of them and end at the
  // built-in copy.
  fs::create_directory(beside);
  fs::create_directory(work / "index.html");
  auto a = httpGet(port, "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, builtin);

  // The folder has to go before a file can take its name. The one beside the program stays, so
  // this lookup skips one place and succeeds at the next.
  fs::remove(work / "index.html");
  std::ofstream(work / "index.html", std::ios::binary) << "<p>working directory</p>";
  EXPECT_EQ(httpGet(port, "/index.html").body, "<p>working directory</p>");

  if (::geteuid() != 0) {  // root reads any file
    fs::remove(beside);
    std::ofstream(beside, std::ios::binary) << "<p>unreadable</p>";
    // The file exists but can't be opened, which must count as a miss like the folder did, not as
    // an error answer.
    fs::permissions(beside, fs::perms::none);
    EXPECT_EQ(httpGet(port, "/").body, "<p>working directory</p>");
  }
  EXPECT_EQ(httpGet(port, "/state").status, 200);
}

// An exception from a handler is answered with 500 and logged; the server
// serves on.
TEST_F(RoutesTest, HandlerExceptionsAreAnswered500) {
  web::Router throwing;
  // The return type is written out because a lambda that only throws would be deduced as void and
  // not fit a handler that returns a Response.
  throwing.add("/std", [](const web::Request&) -> web::Response { throw std::runtime_error("kaputt"); });
  // An int is not a std::exception, so catching that type alone would let this one escape.
  throwing.add("/other", [](const web::Request&) -> web::Response { throw 42; });
  throwing.add("/", web::handleState);
  // The lambda holds the local router by reference. The server is declared after it and so is
  // destroyed first.
  web::Server s([&](const web::Request& r) { return throwing(r); });
  ASSERT_TRUE(s.listen("127.0.0.1:0").has_value());
  s.start(1);
  // Six exceptions in a row come before the normal request below, so a server that lost something
  // with each one would have several chances to show it.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(httpGet(s.port(0), "/std").status, 500);
    EXPECT_EQ(httpGet(s.port(0), "/other").status, 500);
  }
  EXPECT_EQ(httpGet(s.port(0), "/").status, 200);
}

}  // namespace
