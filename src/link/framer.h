// Cutting TSConductor's character stream into whole messages.
//
// TSConductor ends command replies with "<END>", notices and errors with
// "<MSG>" or "<ERR>" (any case), and sends polling messages as bare JSON
// objects, with or without "<END>" after them. Any message may be preceded by
// white space or a length header "#<digits>;", which is dropped unread. Text
// that none of these rules ends is handed on after 150 ms of silence.
//
// Text here is UTF-8 as the reader task made it from ISO 8859-1 bytes; all
// positions count bytes of that text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace simlink {

// The rest of `s` after leading blanks, tabs, line breaks and U+FEFF, and then
// one length header "#<digits>;" if one stands at the start. White space after
// a removed header stays.
std::string_view trimLead(std::string_view s);

// For a text beginning with "{": the position just after the bracket at which
// the bracket depth ("{" and "[" up, "}" and "]" down, kinds not told apart,
// nothing counted inside double-quoted strings with backslash escapes) drops to
// zero or below; -1 when the text ends first.
std::ptrdiff_t jsonEnd(std::string_view s);

// Splits one cut piece into messages: removes control characters (except tab,
// line feed, carriage return) and U+FEFF, repairs a bare empty controller list
// ("controller" : ] becomes "controller":[]), then takes whole JSON objects,
// texts up to and including a "<MSG>"/"<ERR>" marker, and texts up to an
// opening brace followed by a double quote, in order. Each message is trimmed
// of Unicode white space at both ends. A piece without any message gives one
// empty message (the acknowledgement "<END>" alone).
std::vector<std::string> segment(std::string_view piece);

// One framer per connection. The consumer is called with every message in
// arrival order, one at a time, always with the framer's lock held; it must not
// call push (it may be called from the reader task or from the framer's own
// timer task).
class framer {
 public:
  using consumer = std::function<void(const std::string&)>;

  // Unfinished JSON text at least this long is handed on by the idle flush.
  static constexpr size_t flushObjectLimit = 262144;
  // The buffer never holds more than this after a push; see push.
  static constexpr size_t maxBuffer = 1 << 20;

  // Told, on the timer task with the lock held, of a failure (an exception
  // from the consumer or an allocation; null when it was no std::exception)
  // met while flushing; the buffer has been dropped and the timer goes on.
  using failure = std::function<void(const std::exception*)>;

  // Starts the timer task. `idleMs` is the silence after which unterminated
  // text is handed on (150 ms in the program). Without `onFail` a failure of
  // the timer task only drops the buffer.
  explicit framer(consumer onMsg, int64_t idleMs = 150, failure onFail = {});
  // Stops the timer task; text still in the buffer is dropped.
  ~framer();
  framer(const framer&) = delete;
  framer& operator=(const framer&) = delete;

  // Appends received text, hands on every message it completes and (re)arms
  // the idle timer while anything but white space is left. A UTF-8 byte-order
  // mark at the very start of the stream (as ISO 8859-1 characters) is
  // dropped. When more than maxBuffer bytes are left without completing a
  // message, a hint is written and the buffer is cut back to the last object
  // start after a closing brace, a marker or white space (or emptied), so a
  // stream that never completes a message cannot grow memory without end.
  void push(std::string_view text);

  // What the idle timer runs: hands the whole buffer on, unless it is only
  // white space or an unfinished JSON object shorter than flushObjectLimit.
  void flush();

  // Called on the sending task just before a command leaves (and before a
  // request starts waiting). TSConductor answers a command only after reading
  // it, so unterminated text in the buffer now is no part of that answer: it
  // is handed on at once as messages of its own instead of being glued to the
  // front of the answer. An unfinished JSON object stays (a polling message
  // under way), and so does text ending in the first characters of a
  // terminator ("<", "<EN", ...), a message whose end is still arriving.
  void cut();

 private:
  void drainLocked();
  void flushLocked();
  void flushGuardedLocked();
  void failedLocked(const std::exception* e) noexcept;
  void deliverLocked(std::string_view piece);
  void boundLocked();
  void timerLoop();

  std::mutex mu;
  std::string buf;
  std::string bomHeld;  // first bytes of the stream while they may be a BOM
  bool streamStarted = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the idle timer
  bool stopping = false;
  std::condition_variable cv;
  consumer onMsg;
  failure onFail;
  std::chrono::milliseconds idle;
  std::thread timer;
};

}  // namespace simlink
