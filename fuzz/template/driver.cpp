// A stand-alone driver for compilers without libFuzzer: feeds N inputs
// (default 100000) made by mutating a seed corpus of template snippets, or
// runs the files given on the command line.
//   template_fuzz_driver [-n N] [-seed S] [FILE...]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"

// Resolved at link time by the fuzz target built into the same program. main calls it once for
// each input and ignores what it returns, so a bad input shows itself only by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* const kSeeds[] = {
    "<p>{{.S}}</p><a href=\"{{.U}}?q={{.Q}}\" title='{{.Q}}' onclick=\"f({{.S}})\">{{.N}}</a>",
    "<script>var a = {{.M}}; var s = \"{{.S}}\"; var r = /{{.Q}}/; // {{.S}}\n</script>",
    "<style>p { color: {{.S}}; background: url('{{.U}}') } /* {{.Q}} */</style><p style=\"x:{{.F}}\">",
    "{{range $i, $v := .L}}{{if $i}},{{end}}{{$v}}{{else}}none{{end}}{{with .M.c}}{{.d}}{{end}}",
    "{{define \"r\"}}{{if .}}<i>{{template \"r\" (slice . 1)}}</i>{{end}}{{end}}{{template \"r\" .L}}",
    "{{- /* c */ -}} {{printf \"%5.2f %q %v %d %x\" .F .S .L .N .S}} {{print 1 \"a\" .Z}} {{println .B}}",
    "{{$x := 1}}{{$x = .N}}{{and .B .N}} {{or .Z .E}} {{not .B}} {{len .L}} {{index .M \"b\" 1}} {{eq .N 42}}",
    "<img srcset=\"{{.U}} 2x, {{.S}}\"><a {{.Q}}=1 {{A \"x=y\"}}>{{H \"<b>\"}}</a><script>{{J \"1+1\"}}</script>",
    "<textarea>{{.S}}</textarea><title>{{.LS}}</title><!-- {{.S}} --><a href=x{{.Q}}>",
    "{{range .M}}{{break}}{{end}}{{range .L}}{{continue}}{{end}}{{block \"b\" .}}{{.N}}{{end}}{{call (fn) 1 2}}",
    "{{html .S}} {{js .S}} {{urlquery .S}} {{.S | html}} {{`raw`}} {{'a'}} {{0x10}} {{1e3}} {{-2.5}}",
    "<a href=\"{{if .B}}/a?{{else}}/b/{{end}}{{.Q}}\">",
};

const char* const kTokens[] = {"{{", "}}", "{{-", "-}}", "{{end}}", "{{else}}", "{{if .B}}", "{{range .L}}",
                               "{{.}}", "{{.S}}", "\"", "'", "`", "<", ">", "</script>", "<script>", "<style>",
                               "=", " ", "/", "*/", "/*", "<!--", "-->", "(", ")", "|", "$", "$x", ":=",
                               "{{template \"x\" .}}", "{{define \"x\"}}", "\\", "\xE2\x80\xA8", "\xff", "\0"};

// Applies one to six random edits to a copy of its parent. Choices come straight from rng() with
// the modulo operator, not from a library distribution, so one seed gives the same inputs on every
// platform.
std::string Mutate(std::mt19937_64& rng, std::string s) {
  int n = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < n; ++k) {
    // pos runs from 0 to s.size() inclusive, so insertions can also append. The cases that need a
    // byte at pos test for the end themselves and leave the string as it is there.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // insert a token
        s.insert(pos, kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]);
        break;
      case 1:  // delete a span
        if (!s.empty() && pos < s.size()) {
          // erase stops at the end of the string: with 10 bytes, pos 7 and a count of 8, three
          // bytes go.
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
        // a may equal o.size(), which substr accepts and answers with an empty string. A splice
        // therefore adds 0 to 39 bytes.
        size_t a = rng() % (o.size() + 1);
        s.insert(pos, o.substr(a, rng() % 40));
        break;
      }
      default:  // duplicate a span
        if (!s.empty() && pos < s.size()) {
          s.insert(pos, s.substr(pos, 1 + rng() % 16));
        }
    }
  }
  if (rng() % 8 == 0) {
    // The NUL is built by count because a string literal would end at it. The template target
    // splits its input at the first NUL and parses the rest as JSON data.
    s += std::string(1, '\0') + R"json({"S":"</script>","L":[1,[2,[3]]],"M":{"a":null},"N":-1e300})json";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  uint64_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      n = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "-seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(argv[i]);
    }
  }
  // Named files are run once each, in order, and nothing is mutated, so -n and -seed have no
  // effect then.
  if (!files.empty()) {
    for (const auto& f : files) {
      auto text = spindrake::base::ReadFile(f);
      if (text) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text->data()), text->size());
      }
    }
    return 0;
  }
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  for (long i = 0; i < n; ++i) {
    std::string in = Mutate(rng, pool[rng() % pool.size()]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    // keep some mutants as new parents, bounded in size
    if (in.size() < 4096 && rng() % 16 == 0) {
      // The pool grows to 4096 entries, each under 4096 bytes, so its text stays below 16 MiB.
      // After that a new mutant overwrites a random entry, which may be one of the starting seeds.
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
  return 0;
}
