#include "link/framer.h"

#include "console/log.h"
#include "link/text.h"

namespace simlink {

namespace {

constexpr std::string_view kEnd = "<END>";
constexpr std::string_view kBom = "\xEF\xBB\xBF";                    // U+FEFF in UTF-8
constexpr std::string_view kBomLatin1 = "\xC3\xAF\xC2\xBB\xC2\xBF";  // EF BB BF read as ISO 8859-1

// Removes every control character except tab, line feed and carriage return,
// and every U+FEFF.
std::string removeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) continue;
    if (s.substr(i, 3) == kBom) {
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Replaces each "controller" (key in quotes, any case), optional white space,
// ":", optional white space, "]" by "controller":[].
std::string repairEmptyControllerList(std::string s) {
  static constexpr std::string_view key = "\"controller\"";
  size_t from = 0;
  for (;;) {
    size_t at = findNoCase(s, key, from);
    if (at == std::string::npos) return s;
    size_t i = at + key.size();
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i < s.size() && s[i] == ':') {
      ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && s[i] == ']') {
        s.replace(at, i + 1 - at, "\"controller\":[]");
        from = at + 15;
        continue;
      }
    }
    from = at + 1;
  }
}

// First "{" directly followed by a double quote, or npos.
size_t findObjectStart(std::string_view s) {
  for (size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1))
    if (i + 1 < s.size() && s[i + 1] == '"') return i;
  return std::string_view::npos;
}

// Whether `s` ends in the first one to four characters of "<END>", "<MSG>"
// or "<ERR>" (any case).
bool endsInTerminatorStart(std::string_view s) {
  for (std::string_view t : {"<END>", "<MSG>", "<ERR>"})
    for (size_t k = 1; k < t.size() && k <= s.size(); ++k)
      if (endsWithNoCase(s, t.substr(0, k))) return true;
  return false;
}

}  // namespace

std::string_view trimLead(std::string_view s) {
  for (;;) {
    if (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kBom)) {
      s.remove_prefix(kBom.size());
    } else {
      break;
    }
  }
  if (s.size() >= 3 && s[0] == '#' && isDigit(s[1])) {
    size_t i = 1;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i < s.size() && s[i] == ';') s.remove_prefix(i + 1);
  }
  return s;
}

std::ptrdiff_t jsonEnd(std::string_view s) {
  long depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (--depth <= 0) return static_cast<std::ptrdiff_t>(i + 1);
        break;
      default: break;
    }
  }
  return -1;
}

std::vector<std::string> segment(std::string_view piece) {
  std::string text = repairEmptyControllerList(removeControls(piece));
  std::vector<std::string> out;
  auto take = [&](std::string_view m) { out.emplace_back(trimUnicodeSpace(m)); };
  std::string_view r = text;
  for (;;) {
    r = trimLead(r);
    if (r.empty()) break;
    if (r[0] == '{') {
      std::ptrdiff_t j = jsonEnd(r);
      if (j < 0) {
        take(r);
        break;
      }
      take(r.substr(0, static_cast<size_t>(j)));
      r.remove_prefix(static_cast<size_t>(j));
      continue;
    }
    Marker m = findMarker(r);
    size_t brace = findObjectStart(r);
    if (m.at == std::string_view::npos && brace == std::string_view::npos) {
      take(r);
      break;
    }
    size_t cut = (m.at != std::string_view::npos && m.at < brace) ? m.at + Marker::size : brace;
    take(r.substr(0, cut));
    r.remove_prefix(cut);
  }
  if (out.empty()) out.emplace_back();
  return out;
}

framer::framer(consumer c, int64_t idleMs, failure f) : onMsg(std::move(c)), onFail(std::move(f)), idle(idleMs) {
  timer = std::thread([this] { timerLoop(); });
}

framer::~framer() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  timer.join();
}

void framer::push(std::string_view text) {
  std::lock_guard lock(mu);
  std::string joined;
  if (!streamStarted) {
    bomHeld.append(text);
    if (bomHeld.size() < kBomLatin1.size() && kBomLatin1.starts_with(bomHeld)) return;
    streamStarted = true;
    if (bomHeld.starts_with(kBomLatin1)) bomHeld.erase(0, kBomLatin1.size());
    joined.swap(bomHeld);
    text = joined;
  }
  buf.append(text);
  deadline.reset();
  drainLocked();
  if (buf.size() > maxBuffer) boundLocked();
  if (!isBlank(buf)) {
    deadline = std::chrono::steady_clock::now() + idle;
    cv.notify_all();
  }
}

void framer::flush() {
  std::lock_guard lock(mu);
  flushLocked();
}

void framer::cut() {
  std::lock_guard lock(mu);
  std::string_view rest = trimLead(buf);
  if (rest.empty() || rest[0] == '{' || endsInTerminatorStart(rest)) return;
  const size_t object = findObjectStart(rest);
  std::string piece(rest.substr(0, object));
  buf.erase(0, buf.size() - (object == std::string_view::npos ? 0 : rest.size() - object));
  if (isBlank(buf)) deadline.reset();
  if (!isBlank(removeControls(piece))) deliverLocked(piece);
}

void framer::flushLocked() {
  std::string_view t = trimUnicodeSpace(buf);
  if (t.empty()) return;
  if (t[0] == '{' && t.size() < flushObjectLimit) return;
  std::string piece(t);
  buf.clear();
  deliverLocked(piece);
}

void framer::deliverLocked(std::string_view piece) {
  for (const std::string& m : segment(piece)) onMsg(m);
}

void framer::drainLocked() {
  // Works on a view and cuts the consumed front off once at the end, so many
  // messages in one read cost one pass.
  std::string_view rest = buf;
  for (;;) {
    rest = trimLead(rest);
    if (rest.empty()) break;
    size_t e = rest.find(kEnd);
    std::ptrdiff_t j = rest[0] == '{' ? jsonEnd(rest) : -1;
    if (e != std::string_view::npos && (j < 0 || static_cast<std::ptrdiff_t>(e) < j + 8)) {
      deliverLocked(rest.substr(0, e));
      rest.remove_prefix(e + kEnd.size());
    } else if (j < 0) {
      Marker m = findMarker(rest);
      if (m.at == std::string_view::npos) break;
      deliverLocked(rest.substr(0, m.at + Marker::size));
      rest.remove_prefix(m.at + Marker::size);
    } else {
      deliverLocked(rest.substr(0, static_cast<size_t>(j)));
      rest.remove_prefix(static_cast<size_t>(j));
    }
  }
  buf.erase(0, buf.size() - rest.size());
}

// The buffer has grown past maxBuffer without a message end: usually an
// object that never closed, followed by a steady stream. Keep only the text
// from the last place where an object starts after a closing brace, a marker
// or white space, which is where the stream most likely falls back into step.
void framer::boundLocked() {
  size_t keep = std::string::npos;
  for (size_t i = buf.rfind("{\""); i != std::string::npos && i > 0; i = buf.rfind("{\"", i - 1)) {
    char before = buf[i - 1];
    if (before == '}' || before == '>' || isSpace(before)) {
      keep = i;
      break;
    }
  }
  diag("Empfangspuffer übergelaufen, Text verworfen", buf);
  if (keep == std::string::npos) {
    buf.clear();
    return;
  }
  buf.erase(0, keep);
  drainLocked();
  if (buf.size() > maxBuffer) buf.clear();
}

// The timer task's flush: no exception leaves the task. What the failed flush
// had not handed on is dropped.
void framer::flushGuardedLocked() {
  try {
    flushLocked();
  } catch (const std::exception& e) {
    failedLocked(&e);
  } catch (...) {
    failedLocked(nullptr);
  }
}

void framer::failedLocked(const std::exception* e) noexcept {
  buf.clear();
  if (!onFail) return;
  try {
    onFail(e);
  } catch (...) {
  }
}

void framer::timerLoop() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (!deadline) {
      cv.wait(lock);
    } else if (std::chrono::steady_clock::now() >= *deadline) {
      deadline.reset();
      flushGuardedLocked();
    } else {
      cv.wait_until(lock, *deadline);
    }
  }
}

}  // namespace simlink
