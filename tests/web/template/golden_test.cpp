// Outputs recorded from Go's html/template and text/template for the same
// templates and data (fixtures/cases.json, made by gen/ from
// fixtures/cases_in.json); the engine must match them byte for byte.

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "web/template/template.h"

namespace spindrake::web::tmpl {
namespace {

// Gives the templates one function for each Trust kind listed below. Each tags its text with that
// kind, which lets a case exercise how the engine treats pre-marked values in different contexts.
FuncMap TrustFuncs() {
  FuncMap m;
  auto add = [&](const char* name, Trust t) {
    // The kind is captured by value because the stored function outlives this call of add.
    m[name] = [t](Args args) -> base::Result<Value> {
      // A missing or non-string first argument becomes an empty string instead of an error.
      std::string s(args.empty() || !args[0].str() ? "" : *args[0].str());
      return Value::Trusted(t, std::move(s));
    };
  };
  add("trustHTML", Trust::kHTML);
  add("trustJS", Trust::kJS);
  add("trustJSStr", Trust::kJSStr);
  add("trustURL", Trust::kURL);
  add("trustCSS", Trust::kCSS);
  add("trustAttr", Trust::kHTMLAttr);
  add("trustSrcset", Trust::kSrcset);
  return m;
}

TEST(GoldenTest, MatchesGoOutputs) {
  auto text = base::ReadFile(std::string(SPINDRAKE_TEMPLATE_FIXTURES) + "/cases.json");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto file = base::ParseJSON(*text);
  ASSERT_TRUE(file.has_value());
  const base::Json& common = (*file)["common"];
  const FuncMap funcs = TrustFuncs();
  int n = 0;
  for (const auto& c : (*file)["cases"]) {
    ++n;
    std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    Options opts;
    opts.mode = c.value("text", false) ? Mode::kText : Mode::kHTML;
    // A case without data of its own runs on the block shared by the whole fixture.
    const base::Json& data = c.contains("data") ? c["data"] : common;
    auto set = Set::Parse({{"t", c["template"].get<std::string>()}}, funcs, opts);
    // Parse and execution failures end up in one result, so want_err is met by either stage.
    base::Result<std::string> out = set ? set->Execute("t", data) : base::Result<std::string>(base::Fail(set.error()));
    if (c.value("want_err", false)) {
      EXPECT_FALSE(out.has_value()) << name << ": got output " << *out;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().message();
    EXPECT_EQ(*out, c["want"].get<std::string>()) << name << "\ntemplate: " << c["template"].get<std::string>();
  }
  // Guards against a fixture that loads but holds few or no cases, which would otherwise pass.
  EXPECT_GT(n, 100);
}

}  // namespace
}  // namespace spindrake::web::tmpl
