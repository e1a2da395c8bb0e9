/*
 * Runs the template engine from source text to finished output and pins its error messages word
 * for word. Set::Parse takes pairs of name and text and reports syntax errors; the resulting set
 * renders a named template through Execute, or appends to a caller's string through ExecuteTo.
 * HTML context errors come up at execution, not at parsing, so they have a test of their own.
 * Other tests cover definitions shared between sources, custom functions, text formatting, use
 * from several threads and the command-line renderer.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "web/template/template.h"

namespace spindrake::web::tmpl {
namespace {

using base::Json;

// Parses the text as the sole source, named "page", and runs it at once, which is why the expected
// messages mention page. A parse error comes back through the same result as an execution error,
// so callers cannot tell the stages apart except by the message.
base::Result<std::string> Render(const std::string& text, const Json& data, const FuncMap& funcs = {},
                                 Mode mode = Mode::kHTML) {
  auto set = Set::Parse({{"page", text}}, funcs, Options{mode});
  if (!set) {
    return base::Fail(set.error());
  }
  return set->Execute("page", data);
}

TEST(ParseErrorTest, NameTemplateAndLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a\n{{if .X}}\nb", "template: page:3: unexpected EOF"},
      {"\n\n{{nope .X}}", "template: page:3: function \"nope\" not defined"},
      {"x {{.A", "template: page:1: unclosed action"},
      {"{{$x}}", "template: page:1: undefined variable \"$x\""},
      {"a\n{{break}}", "template: page:2: {{break}} outside {{range}}"},
      {"{{end}}", "template: page:1: unexpected {{end}}"},
      {"{{else}}", "template: page:1: unexpected {{else}}"},
      {"{{if}}{{end}}", "template: page:1: missing value for if"},
      {"{{\"abc}}", "template: page:1: unterminated quoted string"},
      {"{{/* x }}", "template: page:1: unclosed comment"},
      {"{{/* x */ .A}}", "template: page:1: comment ends before closing delimiter"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "template: multiple definition of template \"a\""},
      {"{{.A | 3}}", "template: page:1: non executable command in pipeline stage 2"},
      {"{{range $i, $v, $w := .}}{{end}}", "template: page:1: too many declarations in range"},
      {"{{3x}}", "template: page:1: bad number syntax: \"3x\""},
      {"{{.A}}\n{{with}}", "template: page:2: missing value for with"},
      {"{{template .X}}", "template: page:1: unexpected \".X\" in template clause"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: page:1: expected end; found {{else}}"},
      {"{{" + std::string(1001, '(') + "1" + std::string(1001, ')') + "}}",
       "template: page:1: max expression depth exceeded"},
  };
  for (const auto& c : cases) {
    // No function map is passed, so an unknown function such as nope is already refused while
    // parsing.
    auto set = Set::Parse({{"page", c.text}});
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error().message(), c.want) << c.text;
  }
}

TEST(ExecErrorTest, NameTemplateLineAndNode) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a\n\n  {{.N.X}}", "template: page:3:4: executing \"page\" at <.N.X>: nil pointer evaluating interface {}.X"},
      {"{{len .I}}", "template: page:1:2: executing \"page\" at <len .I>: error calling len: len of type int"},
      {"{{index .L 5}}", "template: page:1:2: executing \"page\" at <index .L 5>: error calling index: index out of range: 5"},
      {"{{eq .I 1.5}}", "template: page:1:2: executing \"page\" at <eq .I 1.5>: error calling eq: incompatible types for comparison"},
      {"{{define \"row\"}}\n{{.S.X}}{{end}}{{template \"row\" .}}",
       "template: page:2:2: executing \"row\" at <.S.X>: can't evaluate field X in type interface {}"},
      {"{{range .I}}{{end}}", "template: page:1:2: executing \"page\" at <{{range .I}}{{end}}>: range can't iterate over 7"},
      {"{{lt .I}}", "template: page:1:2: executing \"page\" at <lt .I>: wrong number of args for lt: want 2 got 1"},
  };
  Json data = {{"N", nullptr}, {"I", 7}, {"L", {1, 2}}, {"S", "s"}};
  for (const auto& c : cases) {
    auto out = Render(c.text, data);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.want) << c.text;
  }
}

TEST(EscapeErrorTest, ReportedOnExecute) {
  // In the third row one branch ends inside a query and the other inside a path, so no single
  // escaping suits the value that follows and the engine refuses it. The html row fails because
  // another command comes after that escaper in the pipeline.
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"{{.}}\"", "html/template:page: ends in a non-text context: {stateTag delimNone urlPartNone "
                            "jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script>var s = `{{.}}`;</script>", "html/template:page:1: {{.}} appears in a JS template literal"},
      {"\n<a href=\"{{if .}}/a?{{else}}/b{{end}}{{.}}\">",
       "html/template:page:2: {{.}} appears in an ambiguous context within a URL"},
      {"{{template \"nope\"}}", "html/template:page:1: no such template \"nope\""},
      {"{{. | html | print}}", "html/template:page:1: predefined escaper \"html\" disallowed in template"},
      {"\n\n<a title=x\"y>", "html/template:page:3: \"\\\"\" in unquoted attr: \"x\\\"y\""},
  };
  for (const auto& [text, want] : cases) {
    auto set = Set::Parse({{"page", text}});
    // Parsing has to succeed even for a call to a template that does not exist; the name is looked
    // up later.
    ASSERT_TRUE(set.has_value()) << text << ": " << set.error().message();
    auto out = set->Execute("page", Json("v"));
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().message(), want) << text;
  }
}

TEST(ExecuteTest, FailedRenderLeavesBufferUntouched) {
  // The failing len stands after a paragraph that renders without trouble. If output went straight
  // into the caller's string, "<p>x</p>" would be left behind by the failure.
  auto set = Set::Parse({{"page", "<p>{{.A}}</p>{{len .B}}<p>more</p>"}});
  ASSERT_TRUE(set.has_value());
  std::string out = "kept";
  Json data = {{"A", "x"}, {"B", 3}};
  auto st = set->ExecuteTo(out, "page", Value::Ref(data));
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(out, "kept");
  // A string has a length, so the same template now succeeds. The result is added after "kept",
  // because ExecuteTo appends and does not replace.
  data["B"] = "abc";
  st = set->ExecuteTo(out, "page", Value::Ref(data));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out, "kept<p>x</p>3<p>more</p>");
}

TEST(ExecuteTest, UnknownTemplate) {
  auto set = Set::Parse({{"a.html", "x"}});
  ASSERT_TRUE(set.has_value());
  auto out = set->Execute("b.html", Json::object());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "html/template: \"b.html\" is undefined");
}

TEST(SetTest, SourcesShareDefinitionsAndLaterReplaces) {
  // Source order matters for definitions but not for calls: index.html uses card before a source
  // defines it. Among definitions with the same name in different sources the later one counts,
  // unless its body is empty, as with footer.html in the last source. Within one source a repeated
  // name is a parse error, as tested above.
  auto set = Set::Parse({
      {"index.html", "<main>{{template \"card\" .}}{{template \"footer.html\" .}}</main>"},
      {"card.html", "{{define \"card\"}}<b>{{.Name}}</b>{{end}}"},
      {"footer.html", "<footer>{{.Name}}</footer>"},
      {"override.html", "{{define \"card\"}}<i>{{.Name}}</i>{{end}}{{define \"footer.html\"}}{{end}}"},
  });
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto out = set->Execute("index.html", Json{{"Name", "<x>"}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // the later "card" replaces the first; an empty definition replaces nothing
  EXPECT_EQ(*out, "<main><i>&lt;x&gt;</i><footer>&lt;x&gt;</footer></main>");
  EXPECT_TRUE(set->Has("card"));
  EXPECT_FALSE(set->Has("nope"));
  // Names come back sorted. card.html and override.html are missing because they hold nothing
  // outside their define blocks.
  EXPECT_EQ(set->Names(), (std::vector<std::string>{"card", "footer.html", "index.html"}));
}

TEST(FuncMapTest, ReplacesBuiltinsAndReportsErrors) {
  FuncMap funcs;
  // eq by text form, as the page function map does
  funcs["eq"] = [](Args args) -> base::Result<Value> { return Value(TextForm(args[0]) == TextForm(args[1])); };
  funcs["fail"] = [](Args) -> base::Result<Value> { return base::Fail("boom"); };
  funcs["adder"] = [](Args) -> base::Result<Value> {
    // The function returns another function as its value; the template runs that one through call.
    return Value::Func([](Args a) -> base::Result<Value> {
      return Value(static_cast<int64_t>(a[0].json()->get<int64_t>() + a[1].json()->get<int64_t>()));
    });
  };
  // The JS wrapper marks the text as script, so it is inserted as an object and not quoted as a
  // string. That makes the escaping in DumpJSONForHTML essential: without it the "</script>" in
  // the data would close the element early.
  funcs["toJson"] = [](Args a) -> base::Result<Value> { return JS(base::DumpJSONForHTML(*a[0].json())); };
  // The built-in eq would reject a number against a string. The replacement compares text, so 5
  // equals "5", and a missing key equals "<nil>" because that is its text form.
  auto out = Render("{{eq 5 \"5\"}} {{eq .Missing \"<nil>\"}} {{call (adder) 2 3}}", Json::object(), funcs);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "true true 5");
  out = Render("<script>var d = {{toJson .}};</script>", Json{{"a", "</script>"}}, funcs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "<script>var d = {\"a\":\"\\u003c/script\\u003e\"};</script>");
  out = Render("a\n{{fail 1}}", Json::object(), funcs);
  ASSERT_FALSE(out.has_value());
  // The function supplies just "boom"; the engine adds the position, the node and the function
  // name.
  EXPECT_EQ(out.error().message(), "template: page:2:2: executing \"page\" at <fail 1>: error calling fail: boom");
}

TEST(TextFormTest, GoForms) {
  // A whole double prints without a fraction, while a very large one switches to an exponent.
  EXPECT_EQ(TextForm(Value(5.0)), "5");
  EXPECT_EQ(TextForm(Value(1e21)), "1e+21");
  EXPECT_EQ(TextForm(Value()), "<nil>");
  EXPECT_EQ(TextForm(Value(Json::parse(R"({"b":[1,2.5,null],"a":"x"})"))), "map[a:x b:[1 2.5 <nil>]]");
  const Value args[] = {Value(2.345), Value(int64_t{7}), Value("s")};
  // Five verbs meet three arguments. The two left over print a MISSING marker in place, and the
  // call does not fail.
  EXPECT_EQ(Sprintf("%.2f %03d %q %v %d", args), "2.35 007 \"s\" %!v(MISSING) %!d(MISSING)");
}

TEST(ConcurrencyTest, ManyThreadsOneSet) {
  // The row values land in a URL path, a script inside an attribute and plain text, so a render
  // passes through several escapers. The "<" in the names makes that escaping visible in the
  // output.
  auto set = Set::Parse({{"page", "{{range .}}<a href=\"/r/{{.ID}}\" onclick=\"f({{.Name}})\">{{.Name}}</a>{{end}}"}});
  ASSERT_TRUE(set.has_value());
  Json rows = Json::array();
  for (int i = 0; i < 200; ++i) {
    rows.push_back({{"ID", i}, {"Name", "n<" + std::to_string(i) + ">"}});
  }
  // The reference is rendered before the threads start, so they work on a set that has already run
  // once.
  auto want = set->Execute("page", rows);
  ASSERT_TRUE(want.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // The threads share the set and the rows by reference and add up to 8 times 50, or 400,
    // renders. The counter is atomic because several of them may raise it at once.
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto out = set->Execute("page", rows);
        if (!out || *out != *want) {
          ++mismatches;
        }
      }
    });
  }
  // Joining comes before the count is read and before the shared locals go out of scope.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(RenderToolTest, PrintsOutputOrError) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("tmpl-tool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  std::string good = write("good.html", "<p>{{.A}}</p>");
  std::string bad = write("bad.html", "{{if}}");
  std::string data = write("data.json", R"({"A":"<x>"})");
  // Runs a shell command, appends what it prints to out and returns its exit code. popen captures
  // standard output alone, so a caller that wants error text has to add 2>&1.
  auto run = [](const std::string& cmd, std::string& out) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    size_t n;
    // Reads until the pipe reports its end, so output longer than the 256-byte buffer is collected
    // in pieces before the process is closed.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    return WEXITSTATUS(::pclose(p));
  };
  std::string tool = SPINDRAKE_RENDER_TEMPLATE;
  std::string out;
  EXPECT_EQ(run(tool + " " + good + " " + data, out), 0);
  EXPECT_EQ(out, "<p>&lt;x&gt;</p>");
  // run appends, so the first output has to be cleared or it would stand in front of the error
  // text.
  out.clear();
  EXPECT_EQ(run(tool + " " + bad + " " + data + " 2>&1", out), 1);
  // The template is named after the file without its directory, and the tool ends the message with
  // a newline.
  EXPECT_EQ(out, "template: bad.html:1: missing value for if\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spindrake::web::tmpl
