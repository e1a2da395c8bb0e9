// A stand-alone driver for compilers without libFuzzer: feeds N inputs
// (default 100000) made by mutating a seed corpus of Lua headers, or runs
// the files given on the command line.
//   lua_header_fuzz_driver [-n N] [-seed S] [FILE...]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

// Declared with libFuzzer's entry point signature, so the same target links with either driver.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Besides plain headers, the seeds hold near misses: post as a field, a method or a comparison,
// post inside strings and comments, and an integer too large for 64 bits.
const char* const kSeeds[] = {
    "-- Mach3\npost = {\n  api_version = 1, id = \"mach3\", name = 'Mach3 Plasma',\n"
    "  program_end_codes = { \"M30\", \"M2\" }, micro_move_min_mm = 0.025, h = 0x1F,\n}\nfunction on_preamble(ctx) end\n",
    "local post = {}\nM.post = {}\nobj:post()\nif post == nil then end\npost = post or {}\npost = { a = 1 b = 2; c = 3, }",
    "--[==[ post = { ]==] post = { s = [[\nlong]], t = { [1] = 'a', [2.5] = \"b\", [true] = 'c' } }",
    "post = { options = { { key = 'mode', type = 'enum', default = 'a', choices = { { value = 'a', label = 'A' } } },"
    " { key = 'n', type = 'int', default = 3, min = 0, max = 15, step = 1, unit = 's' } } }",
    "post = { s = 'it\\'s \\q \\n \\\\', n = -2.5, e = 1e3, x = -0x10, big = 99999999999999999999 }",
    "x = 'post = {}' y = [=[post = {}]=] -- post = {}\npost --[[ ]] = --\n{ id = nil, 1, 2, nil }",
};

// The NUL token needs its explicit length; built from a plain C string it would be empty.
const std::string_view kTokens[] = {"post", "post = {", "{", "}", "[", "]", "[[", "]]", "[==[", "]==]", "--", "--[[",
                               "=", "==", ",", ";", "'", "\"", "\\", "\n", "\r", "\v", "0x", "1e", "e+", ".",
                                    ":", "local", "function", "true", "false", "nil", "-", "+", "9999999999999999999",
                               "\x85", "\xa0", "\xff", std::string_view("\0", 1)};

// Applies one to six edits in turn, each to the result of the one before. The string is taken by
// value, so the parent in the pool stays as it was.
std::string Mutate(std::mt19937_64& rng, std::string s) {
  int n = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < n; ++k) {
    // The position may equal the size, which insert accepts as appending; the cases that need an
    // existing byte check for it first.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // insert a token
        s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]);
        break;
      case 1:  // delete a span
        if (!s.empty() && pos < s.size()) {
          s.erase(pos, 1 + rng() % 8);
        }
        break;
      case 2:  // flip a byte
        if (!s.empty() && pos < s.size()) {
          s[pos] = static_cast<char>(rng() & 0xFF);
        }
        break;
      case 3: {  // splice another seed
        std::string o = kSeeds[rng() % (sizeof kSeeds / sizeof kSeeds[0])];
        size_t a = rng() % (o.size() + 1);
        // The start may be the seed's end and the length may be 0, so a splice can insert nothing;
        // substr cuts longer lengths at the end.
        s.insert(pos, o.substr(a, rng() % 60));
        break;
      }
      case 4:  // a run of openers, to reach the nesting bound
        // One character is picked and repeated 1 to 200 times.
        s.insert(pos, std::string(1 + rng() % 200, "{[=-"[rng() % 4]));
        break;
      default:  // duplicate a span
        if (!s.empty() && pos < s.size()) {
          s.insert(pos, s.substr(pos, 1 + rng() % 16));
        }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  uint64_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    // An option counts only when a value follows it; a trailing "-n" is taken as a file name.
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      n = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "-seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(argv[i]);
    }
  }
  // Given files replace the mutation run, so -n and -seed have no effect here.
  if (!files.empty()) {
    for (const auto& f : files) {
      auto text = spindrake::base::ReadFile(f);
      if (text) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text->data()), text->size());
      }
    }
    return 0;
  }
  // The generator drives both the choice of parents and the edits, so repeating a run in the same
  // build needs the same seed.
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  long ok = 0;
  for (long i = 0; i < n; ++i) {
    std::string in = Mutate(rng, pool[rng() % pool.size()]);
    ok += LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size()) == 0;
    // keep some mutants as new parents, bounded in size
    if (in.size() < 4096 && rng() % 16 == 0) {
      // At 4096 entries a new mutant overwrites a random one, which bounds the pool to 4096 texts
      // of under 4096 bytes, below 16 MiB of text. Starting seeds can be overwritten too, but
      // splicing still reads them from kSeeds.
      if (pool.size() < 4096) {
        pool.push_back(std::move(in));
      } else {
        pool[rng() % pool.size()] = std::move(in);
      }
    }
    if ((i + 1) % 10000 == 0) {
      std::fprintf(stderr, "%ld inputs\n", i + 1);
    }
  }
  std::fprintf(stderr, "done: %ld inputs\n", n);
  // Succeeds only if the target returned 0 for each input.
  return ok == n ? 0 : 1;
}
