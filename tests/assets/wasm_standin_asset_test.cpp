// The stand-in geometry module is built from source and embedded where the
// pages ask for it.
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "base/files.h"

namespace spindrake::assets {
namespace {

TEST(WasmStandinAssetTest, EmbeddedUnderVendorAsBuilt) {
  auto embedded = EmbeddedAssets().ReadFile("static/vendor/spin_drake.wasm");
  ASSERT_TRUE(embedded) << embedded.error().message();
  ASSERT_GE(embedded->size(), 8u);
  EXPECT_EQ(embedded->substr(0, 8), std::string("\0asm\1\0\0\0", 8)) << "a WebAssembly module, version 1";
  // The build also copies it into static/vendor/ on disk for development mode.
  auto disk = base::ReadFile(std::string(SPINDRAKE_SOURCE_DIR) + "/static/vendor/spin_drake.wasm");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(*disk, *embedded);
}

}  // namespace
}  // namespace spindrake::assets
