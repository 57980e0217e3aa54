// libFuzzer target: PBF blob reading through block decoding on arbitrary
// bytes, as the workers of an extraction see them: readBlob, checkHeader,
// decode, parseBlock, ways with classification, nodes. Whatever it is given,
// it must end in a result or an error and never crash, hang or allocate far
// beyond the limits of a blob.
//
// Build and run: fuzz/run.sh pbf [seconds]   (clang-14 with libFuzzer;
// failing inputs are kept in fuzz/corpus/pbf/, which the tests replay)
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rail/pbf_file.h"
#include "rail/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rail::memorySource in(std::string_view(reinterpret_cast<const char*>(data), size));
  rail::pbfBlob blob;
  std::vector<char> buf;
  rail::pbfBlock block;
  std::vector<uint8_t> codes;
  for (int i = 0; i < 64; ++i) {
    auto n = rail::readBlob(in, blob);
    if (!n || *n == 0) break;
    if (*n != static_cast<int64_t>(4 + blob.message().size()) && *n < static_cast<int64_t>(blob.message().size()))
      std::abort();
    if (blob.kind == "OSMHeader") {
      (void)rail::checkHeader(blob);
      continue;
    }
    auto bytes = blob.decode(buf);
    if (!bytes) continue;
    if (bytes->size() > static_cast<size_t>(rail::maxBlockSize)) std::abort();
    if (!rail::parseBlock(*bytes, block)) continue;
    codes.clear();
    for (const std::string& s : block.strings) codes.push_back(rail::tagKey(s));
    (void)block.ways(
        [&](int64_t, std::span<const uint32_t> keys, std::span<const uint32_t> vals, std::span<const int64_t> refs) {
          auto w = rail::classify(block.strings, codes.data(), keys, vals);
          if (w && (w->Kind > 5 || w->Life > 6 || w->Flags > 3 || w->Service > 4 || w->MaxSpeed > 999)) std::abort();
          (void)refs;
        });
    int64_t count = 0;
    (void)block.nodes([&](int64_t, int32_t, int32_t) { ++count; });
  }
  return 0;
}
