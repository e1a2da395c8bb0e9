// spindrake-render-template TEMPLATE_FILE DATA_JSON_FILE
// Renders one HTML template (built-in functions only) with JSON data.

#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "web/template/template.h"

namespace {

namespace tmpl = spindrake::web::tmpl;
namespace base = spindrake::base;

// Returns the exit code, so main can report and leave in one statement. The message goes through
// "%s" so that a percent sign in it is printed as it stands.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return Fail("usage: spindrake-render-template TEMPLATE_FILE DATA_JSON_FILE");
  }
  auto text = base::ReadFile(argv[1]);
  if (!text) {
    return Fail(text.error().message());
  }
  auto data_text = base::ReadFile(argv[2]);
  if (!data_text) {
    return Fail(data_text.error().message());
  }
  auto data = base::ParseJSON(*data_text);
  if (!data) {
    return Fail(data.error().message());
  }
  // The template is registered under its bare file name, "pages/quote.html" as "quote.html", and
  // Execute has to ask for that same name.
  std::string name = argv[1];
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  auto set = tmpl::Set::Parse({{name, *text}});
  if (!set) {
    return Fail(set.error().message());
  }
  auto out = set->Execute(name, *data);
  if (!out) {
    return Fail(out.error().message());
  }
  // Standard output gets nothing until each step has succeeded; the size is passed, so no
  // terminator is needed.
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
