// One connection to TSConductor: sending commands, and one request at a time
// waiting for its answer.
//
// Each command leaves as one write of its ISO 8859-1 bytes followed by
// "<END>", and the next command follows no sooner than 25 ms later. Answers
// come back through the framer and message interpretation, which offer every
// message to the pending request with resolve().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/timing.h"

namespace simlink {

// The answer to a request: the whole message, and false when it was an error
// message (or when no answer came).
struct result {
  std::string msg;
  bool ok = false;
};

// Tells whether an ordinary message is the answer to a request.
using acceptTest = std::function<bool(std::string_view)>;

// The locomotive name: holds ".:." and neither "{" nor "<".
bool isLocoName(std::string_view text);
// A whole text of digits, "::", then one or more of "-", digits, ",", ".".
bool isValueReply(std::string_view text);
// The controller list: holds "::" and is not a value reply.
bool isControllerList(std::string_view text);

class conn {
 public:
  // `write` writes all the bytes it gets with one write and returns false when
  // the write failed; `shut` ends the transport (wakes and ends the reader).
  // Both are called only by this object; `shut` at most once.
  conn(std::function<bool(std::string_view)> write, std::function<void()> shut, Timing timing = {});
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Sets what runs on the sending task before each command is written and
  // before a request starts waiting for its answer: the framer's cut(), so
  // that text received before the command left is not taken for the start of
  // its answer. Set before the first command; may be left unset.
  void beforeCommand(std::function<void()> cut) { beforeCommand_ = std::move(cut); }

  // Writes one command (without "<END>", which is appended here). Does nothing
  // once the connection is closed; a failed write closes it. Returns after the
  // 25 ms pause that follows every write, so commands from any task leave at
  // least that far apart. Logs ">> command" with the debug setting.
  void send(std::string_view command);

  // Sends a command and waits for its answer: the first message that `accept`
  // takes, or any error message. Only one request is outstanding at a time; a
  // second caller waits for the first. Gives the empty text and false after 3 s
  // without an answer or when the connection closes. Called by the session
  // task only; never from message handling (which runs the answers in).
  result request(std::string_view command, acceptTest accept);

  // Offers an incoming message as the answer to the pending request: an error
  // message answers any request, an ordinary one only when the request's test
  // takes it. Returns whether a request took it. Never waits.
  bool resolve(std::string_view msg, bool isError);

  // Closes the connection the first time; later calls do nothing. Any task.
  void close();
  bool isClosed() const { return closed.load(); }

  // Sleeps up to `ms`, returning early (true) when the connection closes.
  bool waitClosed(int64_t ms);

 private:
  struct pendingReq {
    acceptTest accept;
    std::optional<result> ch;  // the one-place answer slot
  };

  std::function<bool(std::string_view)> write;
  std::function<void()> shut;
  std::function<void()> beforeCommand_;
  Timing timing;
  std::mutex sendMu;
  std::mutex reqMu;
  std::mutex pendMu;
  std::condition_variable pendCv;  // an answer arrived, or the connection closed
  std::shared_ptr<pendingReq> pending;
  std::atomic<bool> closed{false};
  std::once_flag closeOnce;
};

}  // namespace simlink
