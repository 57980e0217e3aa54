// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput without
// libFuzzer, so that the kept inputs (seeds and every input that once failed)
// run with the ordinary tests, under the sanitizers of the build too.
//
//   <target>_replay FOLDER_OR_FILE...
//
// Runs every file of each folder (not its subfolders), in name order. A
// failing input aborts as it would in the fuzzer; the file's name is printed
// before it runs, so the last name printed is the culprit. Fails when it
// found no input at all, so that a moved folder cannot pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& e : fs::directory_iterator(argv[i], ec))
        if (e.is_regular_file(ec)) files.push_back(e.path());
    } else if (fs::is_regular_file(argv[i], ec)) {
      files.emplace_back(argv[i]);
    } else {
      std::printf("nicht gefunden: %s\n", argv[i]);
      return 1;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::printf("keine Eingaben\n");
    return 1;
  }
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::printf("nicht lesbar: %s\n", f.string().c_str());
      return 1;
    }
    std::printf("%s (%zu bytes)\n", f.string().c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu Eingaben ohne Fehler\n", files.size());
  return 0;
}
