#include "platform/platform.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace platform {

void setConsoleUtf8() {}

void setConsoleTitle(const std::string&) {}

namespace {

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::error_code ec;
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / name, ec)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

Result<void> openUrl(const std::string& url) {
  if (!onPath("xdg-open")) return fail("xdg-open nicht gefunden");
  pid_t pid;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  // The browser must not inherit the signals this process keeps to itself
  // (onStopRequest).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  // Reap the child in the background so it does not linger as a zombie.
  std::thread([pid] {
    int st;
    waitpid(pid, &st, 0);
  }).detach();
  return {};
}

std::optional<std::string> programPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

Result<std::vector<std::vector<uint8_t>>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(std::strerror(errno));
  std::vector<std::vector<uint8_t>> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void writeStdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void adviseHugePages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p, (void)bytes;
#endif
}

namespace {

// The mapped files' address ranges, for the fault handler: a page of a
// mapped file beyond its end (the file was shortened after it was mapped)
// raises SIGBUS when touched. The handler puts zero pages in place of the
// range from there to its end, so that the reading task goes on (and fails
// on the zeros or ends), and marks the range; the file's reader then asks
// lost(). A fault outside every range is handled as it would be without.
struct mappedRange {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> from{0}, to{0};  // from == 0: not yet or no longer valid
  std::atomic<bool> lost{false};
};
constexpr int maxMapped = 64;
mappedRange mapped[maxMapped];
uintptr_t pageSize = 4096;
struct sigaction earlierBus {};

void onBusFault(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (mappedRange& r : mapped) {
    const uintptr_t from = r.from.load(std::memory_order_acquire), to = r.to.load(std::memory_order_acquire);
    if (from == 0 || at < from || at >= to) continue;
    const uintptr_t page = at & ~(pageSize - 1);
    if (mmap(reinterpret_cast<void*>(page), to - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
      break;
    r.lost.store(true, std::memory_order_release);
    return;  // the read is tried again and finds zeros
  }
  if ((earlierBus.sa_flags & SA_SIGINFO) && earlierBus.sa_sigaction) return earlierBus.sa_sigaction(sig, info, context);
  if (earlierBus.sa_handler != SIG_DFL && earlierBus.sa_handler != SIG_IGN) return earlierBus.sa_handler(sig);
  // No one else wants it: the fault comes again, without a handler.
  signal(SIGBUS, SIG_DFL);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes the handler's mmap for a write to the pages it
// replaces. A task that reads those pages meanwhile reads the file's bytes or
// the zeros, each a byte the readers check like any other, and the walk then
// fails as one over a changed file: the handler's pages race by design.
extern "C" const char* __tsan_default_suppressions() { return "race:onBusFault\n"; }
#endif

// A range for [data, data + size), or -1 when all are taken (the file is
// then mapped without this guard, as when the handler cannot be installed).
int watchRange(const char* data, size_t size) {
  static const bool installed = [] {
    pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = onBusFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, &earlierBus) == 0;
  }();
  if (!installed) return -1;
  for (int i = 0; i < maxMapped; ++i) {
    bool free = false;
    if (!mapped[i].used.compare_exchange_strong(free, true)) continue;
    mapped[i].lost.store(false);
    mapped[i].to.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
    mapped[i].from.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

Result<std::unique_ptr<mappedFile>> mappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    int err = st.st_size <= 0 ? EINVAL : errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int err = errno;
  ::close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return fail(std::strerror(err));
  std::unique_ptr<mappedFile> file(new mappedFile(static_cast<const char*>(p), size));
  file->slot_ = watchRange(file->data_, size);
  return file;
}

mappedFile::~mappedFile() {
  if (slot_ >= 0) {
    mapped[slot_].from.store(0, std::memory_order_release);
    mapped[slot_].used.store(false, std::memory_order_release);
  }
  munmap(const_cast<char*>(data_), size_);
}

bool mappedFile::lost() const { return slot_ >= 0 && mapped[slot_].lost.load(std::memory_order_acquire); }

void mappedFile::release(size_t from, size_t to) const {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<uintptr_t>(data_) + from + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<uintptr_t>(data_) + std::min(to, size_)) & ~(page - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Result<void> replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
  return {};
}

void onStopRequest(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop();
    // Ended by the signal after all, as without a handler.
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
  }).detach();
}

}  // namespace platform
