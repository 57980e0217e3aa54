/*
 * Implements the platform functions on top of the Win32 API. Text crosses the boundary in both
 * directions: widen turns UTF-8 arguments into UTF-16 before a wide call, and results come back
 * through WideCharToMultiByte. Where a function reports failure with the system's reason, the
 * error code goes through systemMessage and into the Result. Mapped files need no fault handler
 * here, so slot_ keeps its -1. The one piece of state shared between tasks is stopHandler, which
 * onStopRequest sets before it registers the console callback that reads it.
 */
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// UTF-8 to UTF-16; nothing when the text holds a NUL or is not valid UTF-8.
std::optional<std::wstring> widen(const std::string& s) {
  // The wide calls take NUL-terminated strings, so an inner NUL would silently cut the text short.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  // MultiByteToWideChar treats a length of 0 as an error, so without this line an empty text would
  // count as invalid.
  if (s.empty()) return std::wstring();
  // The first call only measures, the second fills. MB_ERR_INVALID_CHARS makes malformed UTF-8
  // fail here instead of turning into replacement characters.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they
  // are, since no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf) LocalFree(buf);
  // A code without a system text still gives a non-empty reason, for example "Fehler 1234".
  if (out.empty()) out = "Fehler " + std::to_string(code);
  return out;
}

}  // namespace

void setConsoleUtf8() {
  SetConsoleOutputCP(65001);
  // Lines end in a plain line feed, as everywhere else; text mode would turn
  // each into CR LF when the output is redirected.
  _setmode(_fileno(stdout), _O_BINARY);
}

void setConsoleTitle(const std::string& title) {
  auto w = widen(title);
  if (w) SetConsoleTitleW(w->c_str());
}

Result<void> openUrl(const std::string& url) {
  auto wurl = widen(url);
  if (!wurl) return fail("ungültige Adresse");
  // CreateProcessW may write into its command line, so it gets the buffer of a local string, not a
  // literal.
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler " + *wurl;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail(systemMessage(GetLastError()));
  // Closing the handles does not end the child; it only gives up this process's references to it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::optional<std::string> programPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n means a
    // complete path. The buffer doubles from 260 up to 33280, the first size at or above 32768,
    // and then the search gives up.
    if (n < buf.size()) {
      int len = WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
      std::string out(static_cast<size_t>(len), '\0');
      WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
      return out;
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

Result<std::vector<std::vector<uint8_t>>> interfaceAddresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Each overflow stores the needed size in `size`, which the next round allocates. The list can
  // grow between two calls, so this is tried up to four times.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return fail(systemMessage(rc));
  std::vector<std::vector<uint8_t>> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(sa)->sin_addr);
        out.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr);
        out.emplace_back(b, b + 16);
      }
    }
  }
  return out;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wargv) {
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 1; i < n; ++i) {
    int wlen = static_cast<int>(wcslen(wargv[i]));
    int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], wlen, nullptr, 0, nullptr, nullptr);
    // An empty argument measures as 0 and is kept as an empty string, so later arguments keep
    // their positions.
    std::string arg(static_cast<size_t>(len > 0 ? len : 0), '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, wargv[i], wlen, arg.data(), len, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  LocalFree(wargv);
  return out;
}

void writeStdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void adviseHugePages(void*, size_t) {}

Result<std::unique_ptr<mappedFile>> mappedFile::open(const std::string& path) {
  auto wpath = widen(path);
  if (!wpath) return fail("ungültiger Dateiname");
  // Write sharing is not granted, so the open fails while another process has the file open for
  // writing. Delete sharing still allows a rename or deletion.
  HANDLE file = CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(systemMessage(GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
    DWORD err = size.QuadPart <= 0 ? ERROR_FILE_INVALID : GetLastError();
    CloseHandle(file);
    return fail(systemMessage(err));
  }
  HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  // Saved at once, because CloseHandle may overwrite the last error.
  DWORD err = GetLastError();
  CloseHandle(file);  // the mapping keeps the file
  if (!map) return fail(systemMessage(err));
  void* p = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
  err = GetLastError();
  CloseHandle(map);  // the view keeps the mapping
  if (!p) return fail(systemMessage(err));
  return std::unique_ptr<mappedFile>(new mappedFile(static_cast<const char*>(p), static_cast<size_t>(size.QuadPart)));
}

mappedFile::~mappedFile() { UnmapViewOfFile(data_); }

bool mappedFile::lost() const { return false; }  // a mapped file cannot be shortened here

void mappedFile::release(size_t from, size_t to) const {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const auto page = static_cast<uintptr_t>(info.dwPageSize);
  // The start is rounded up and the end down, so that partly covered pages stay. With 4096-byte
  // pages, from 100 and to 9000 give 4096 and 8192 relative to data_: one page.
  const auto first = (reinterpret_cast<uintptr_t>(data_) + from + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<uintptr_t>(data_) + std::min(to, size_)) & ~(page - 1);
  // Unlocking pages that are not locked takes them out of the working set.
  if (last > first) (void)VirtualUnlock(reinterpret_cast<void*>(first), last - first);
}

Result<void> replaceFile(const std::string& from, const std::string& to) {
  auto wfrom = widen(from), wto = widen(to);
  if (!wfrom || !wto) return fail("ungültiger Dateiname");
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of falling back to
  // copying.
  if (!MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(systemMessage(GetLastError()));
  return {};
}

namespace {

std::function<void()>* stopHandler = nullptr;

// Runs on a task the system starts for the event. Returning FALSE hands the
// event on to the default handler, which ends the process.
BOOL WINAPI onConsoleEvent(DWORD) {
  static std::once_flag once;
  // A second event arriving while `stop` runs waits here until it has finished, so its default
  // handler cannot end the process halfway through.
  std::call_once(once, [] { (*stopHandler)(); });
  return FALSE;
}

}  // namespace

void onStopRequest(std::function<void()> stop) {
  stopHandler = new std::function<void()>(std::move(stop));  // lives as long as the process
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace platform
