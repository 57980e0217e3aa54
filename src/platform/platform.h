// The few things the relay needs from the operating system. Windows and POSIX
// implementations live in platform_windows.cpp and platform_posix.cpp; nothing
// else in the relay knows which system it runs on.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/result.h"

namespace platform {

// Switches the console's output code page to UTF-8 (Windows); the result is
// ignored. Elsewhere nothing.
void setConsoleUtf8();

// Sets the console window's title. The text is converted to UTF-16; a text
// with an inner NUL sets nothing. Elsewhere nothing.
void setConsoleTitle(const std::string& title);

// Hands a URL to the system's default handler (rundll32
// url.dll,FileProtocolHandler on Windows, xdg-open elsewhere) without waiting.
// Fails with the system's reason when the handler cannot be started.
Result<void> openUrl(const std::string& url);

// Full path of the running program, or nothing when the system cannot say.
std::optional<std::string> programPath();

// The local time of day for a Unix time.
std::tm localTime(std::time_t t);

// Addresses of all network interfaces as the system reports them: IPv4 as
// 4 bytes, IPv6 as 16 bytes. Fails when the list cannot be read.
Result<std::vector<std::vector<uint8_t>>> interfaceAddresses();

// The process's arguments after the program name, as UTF-8. On Windows they
// are read afresh from the UTF-16 command line (main's argv is in the system
// code page and loses characters); elsewhere argv is taken as it is.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Writes the bytes to standard output with one write, and flushes.
void writeStdout(std::string_view bytes);

// A hint that the memory [p, p + bytes), a large array about to be filled,
// is best backed by huge pages (fewer page faults); the whole pages inside
// the range are advised (Linux transparent huge pages). Nothing elsewhere.
void adviseHugePages(void* p, size_t bytes);

// A whole file mapped into memory for reading, so that its bytes are read
// where they lie, without copying. Unmapped when destroyed. A file shortened
// while it is mapped does not end the process: on POSIX systems the pages
// beyond its new end read as zeros from the first touch on, and lost() tells
// (Windows refuses to shorten a mapped file).
class mappedFile {
 public:
  // Maps the file at `path` (UTF-8). Fails with the system's reason, also for
  // an empty file, which cannot be mapped.
  static Result<std::unique_ptr<mappedFile>> open(const std::string& path);
  ~mappedFile();
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;

  // The file's bytes, valid as long as the mapping. Any task may read them.
  std::string_view bytes() const { return {data_, size_}; }

  // Tells the system that bytes [from, to) are not needed for now: the whole
  // pages inside leave the process's memory and are read again from the file
  // when next touched, so a walk over a large file holds only what it works
  // on. Any task.
  void release(size_t from, size_t to) const;

  // Whether some bytes read were no longer in the file (it was shortened
  // meanwhile) and read as zeros instead. Once true, stays true. Any task;
  // a read that met the loss on another task is seen once that task has
  // handed over what it read (through a lock or a join).
  bool lost() const;

 private:
  mappedFile(const char* data, size_t size) : data_(data), size_(size) {}
  const char* data_;
  size_t size_;
  int slot_ = -1;  // where the fault handler finds the range (POSIX)
};

// Puts the file `from` in the place of `to` in one step, replacing a file of
// that name: a reader finds the old file or the new one, never a part. Both
// paths are UTF-8 and lie in the same folder. Fails with the system's reason.
Result<void> replaceFile(const std::string& from, const std::string& to);

// Calls `stop` once, on a task of its own, when the user asks the process to
// end (Ctrl-C, Ctrl-Break, closing the console window, logging off, a
// termination signal); once `stop` returns, the process ends as it would have
// without it. Called by the main task before any other task exists (on POSIX
// the signals are taken from every task started later). `stop` should return
// within a few seconds: Windows ends a process 5 s after its console window
// was closed.
void onStopRequest(std::function<void()> stop);

}  // namespace platform
