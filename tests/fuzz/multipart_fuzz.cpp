// libFuzzer target for the multipart form reader: any bytes, fed in pieces
// of a size taken from the input, under small limits so that spilling and
// every refusal are reached. Built by scripts/fuzz-multipart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t budget = 16u * (data[1] % 8);
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The first line is the Content-Type header; the rest is the body.
  const auto eol = in.find('\n');
  std::string_view header = in.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view{} : in.substr(eol + 1);
  auto boundary = spindrake::server::MultipartBoundary(header);
  std::string b = boundary ? *boundary : std::string("B");

  spindrake::server::MultipartLimits limits;
  limits.memoryBudget = budget;
  limits.valueBudget = 256;
  limits.maxParts = 8;
  limits.maxHeaderBytes = 512;
  spindrake::server::MultipartParser parser(b, limits);
  for (std::size_t i = 0; i < body.size(); i += piece) {
    if (!parser.Write(body.substr(i, piece))) {
      break;
    }
  }
  auto form = parser.Finish();
  if (form) {
    std::size_t total = 0;
    for (const auto& f : form->files) {
      if (f.Open()) {
        auto bytes = f.ReadAll();
        if (bytes && bytes->size() != f.size()) {
          __builtin_trap();
        }
        total += bytes ? bytes->size() : 0;
      }
    }
    for (const auto& [k, v] : form->values) {
      total += k.size() + v.size();
    }
    // Nothing comes out that did not go in.
    if (total > body.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
