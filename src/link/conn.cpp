/*
 * Pairs each outgoing request with the message that answers it. request() files a slot in pending,
 * sends the command and sleeps on pendCv until resolve() fills the slot, close() sets closed, or
 * time runs out. Where locks nest, the order is reqMu, sendMu, pendMu, since a failed write in
 * send() runs close().
 */
#include "link/conn.h"

#include <chrono>
#include <thread>

#include "console/log.h"
#include "link/text.h"

namespace simlink {

bool isLocoName(std::string_view text) {
  return text.find(".:.") != std::string_view::npos && text.find_first_of("{<") == std::string_view::npos;
}

bool isValueReply(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  // "400::51,5" stops at i = 3 and leaves "51,5", a value reply; "400::Lat" fails the last test
  // and so counts as a controller list.
  if (i == 0 || text.substr(i, 2) != "::") return false;
  std::string_view value = text.substr(i + 2);
  return !value.empty() && value.find_first_not_of("-0123456789,.") == std::string_view::npos;
}

bool isControllerList(std::string_view text) {
  return text.find("::") != std::string_view::npos && !isValueReply(text);
}

conn::conn(std::function<bool(std::string_view)> w, std::function<void()> s, Timing t)
    : write(std::move(w)), shut(std::move(s)), timing(t) {}

void conn::send(std::string_view command) {
  std::lock_guard lock(sendMu);
  if (closed) return;
  dbg(">> %s", command);
  if (beforeCommand_) beforeCommand_();
  std::string text(command);
  text += "<END>";
  if (!write(latin1Encode(text))) {
    close();
    return;
  }
  // Sleeping with sendMu still held is what keeps the gap between commands from different tasks.
  std::this_thread::sleep_for(std::chrono::milliseconds(timing.sendGap));
}

result conn::request(std::string_view command, acceptTest accept) {
  std::lock_guard reqLock(reqMu);
  auto p = std::make_shared<pendingReq>(pendingReq{std::move(accept), std::nullopt});
  if (beforeCommand_) beforeCommand_();  // what came before is no answer to this request
  {
    std::lock_guard lock(pendMu);
    // Filed before sending, because the answer can arrive while send() is still in its pause.
    pending = p;
  }
  send(command);
  std::unique_lock lock(pendMu);
  pendCv.wait_for(lock, std::chrono::milliseconds(timing.requestTimeout),
                  [&] { return p->ch.has_value() || closed.load(); });
  // After a timeout the slot is withdrawn, so a late answer is not taken for this request.
  if (pending == p) pending.reset();
  return p->ch ? *p->ch : result{};
}

bool conn::resolve(std::string_view msg, bool isError) {
  std::lock_guard lock(pendMu);
  if (!pending) return false;
  if (!isError && !pending->accept(msg)) return false;
  pending->ch = result{std::string(msg), !isError};
  pending.reset();
  pendCv.notify_all();
  return true;
}

void conn::close() {
  std::call_once(closeOnce, [this] {
    closed = true;
    shut();
    // Locking after closed is set ensures a waiter either sees it in its check or is already
    // asleep to be woken.
    std::lock_guard lock(pendMu);
    pendCv.notify_all();
  });
}

bool conn::waitClosed(int64_t ms) {
  std::unique_lock lock(pendMu);
  return pendCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed.load(); });
}

}  // namespace simlink
