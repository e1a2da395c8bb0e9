#pragma once
// JSON round-trip helpers shared by the record tests: a failure is reported
// by the running test and yields an empty value.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace spindrake::vexoapi {

template <class T>
std::string MustEncode(const T& v) {
  auto out = MarshalJSON(v);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

template <class T>
T MustDecode(std::string_view text) {
  T v{};
  auto s = UnmarshalJSON(text, v);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  return v;
}

}  // namespace spindrake::vexoapi
