// Regenerates the built-in cut charts:
//   spindrake-gen-cut-presets data/cut_presets_seed.json
// With no argument the file is written to standard output.
#include <cstdio>
#include <string>

#include "base/files.h"
#include "generator.h"

int main(int argc, char** argv) {
  const std::string text = spindrake::tools::GenerateCutPresetsSeedJSON();
  if (argc < 2) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (auto st = spindrake::base::WriteFileAtomic(argv[1], text); !st) {
    std::fprintf(stderr, "write %s: %s\n", argv[1], st.error().message().c_str());
    return 1;
  }
  return 0;
}
