// Fuzz target over template text and data: the input is the template text,
// optionally followed by a NUL byte and JSON data. Parsing and executing in
// both modes must never crash, whatever the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "web/template/template.h"

namespace {

namespace tmpl = spindrake::web::tmpl;
using spindrake::base::Json;

// Built once, on the first call, and shared by every later input. The one-letter names each mark
// their first argument's text as trusted for one kind of context, so templates can reach the paths
// that treat trusted values differently.
const tmpl::FuncMap& Funcs() {
  static const tmpl::FuncMap funcs = [] {
    tmpl::FuncMap m;
    auto trust = [&](const char* name, tmpl::Trust t) {
      // t is captured by value because the stored function outlives the call to trust that made
      // it.
      m[name] = [t](tmpl::Args a) -> spindrake::base::Result<tmpl::Value> {
        std::string s = a.empty() ? "" : tmpl::TextForm(a[0]);
        return tmpl::Value::Trusted(t, std::move(s));
      };
    };
    trust("H", tmpl::Trust::kHTML);
    trust("J", tmpl::Trust::kJS);
    trust("U", tmpl::Trust::kURL);
    trust("C", tmpl::Trust::kCSS);
    trust("A", tmpl::Trust::kHTMLAttr);
    trust("S", tmpl::Trust::kSrcset);
    trust("Q", tmpl::Trust::kJSStr);
    // Gives templates a function that fails during execution, after parsing has succeeded.
    m["fail"] = [](tmpl::Args) -> spindrake::base::Result<tmpl::Value> { return spindrake::base::Fail("fail"); };
    m["fn"] = [](tmpl::Args) -> spindrake::base::Result<tmpl::Value> {
      // A function returned as a value, for templates that use call; it answers the number of its
      // arguments.
      return tmpl::Value::Func([](tmpl::Args a) -> spindrake::base::Result<tmpl::Value> {
        return tmpl::Value(static_cast<int64_t>(a.size()));
      });
    };
    return m;
  }();
  return funcs;
}

// Used when the input has no NUL or its JSON does not parse. It has every top-level field the
// driver's seeds read, with strings that try to break out of scripts, attributes and styles.
const Json& DefaultData() {
  static const Json data = Json::parse(R"json({
    "S": "<script>alert('x')</script>", "Q": "\" onmouseover=\"x", "U": "javascript:alert(1)",
    "N": 42, "F": 2.5, "B": true, "Z": null, "L": ["a", 1, null, {"k": "v"}],
    "M": {"a": 1, "b": [1, 2], "c": {"d": "</style>"}}, "E": [], "LS": "\u2028"
  })json");
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t sep = in.find('\0');
  // Without a NUL, sep is npos and substr takes the whole input as template text.
  std::string text(in.substr(0, sep));
  Json parsed;
  const Json* d = &DefaultData();
  if (sep != std::string_view::npos) {
    auto j = spindrake::base::ParseJSON(in.substr(sep + 1));
    if (j) {
      parsed = std::move(*j);
      d = &parsed;
    }
  }
  for (tmpl::Mode mode : {tmpl::Mode::kHTML, tmpl::Mode::kText}) {
    // The second template defines "x", so an input that only calls "x" still finds it.
    auto set = tmpl::Set::Parse({{"t", text}, {"u", "{{define \"x\"}}<b title=\"{{.}}\">{{.}}</b>{{end}}"}},
                                Funcs(), tmpl::Options{mode});
    if (!set) {
      continue;
    }
    // Runs every template by name, so definitions that no other template calls are executed too.
    for (const auto& name : set->Names()) {
      auto out = set->Execute(name, *d);
      (void)out;
    }
  }
  return 0;
}
