/*
 * Checks how parseLuaPostHeader finds the first global post table in Lua source and turns its
 * literal contents into JSON. Successful results are mostly compared as dump() text, which also
 * tells integers from floats, and errors by their message. The tests go from reading values,
 * through locating the declaration among comments, strings and look-alikes, to the errors, and end
 * with the nesting limit and very large input.
 */
#include "shopconfig/lua_header.h"

#include <string>

#include <gtest/gtest.h>

namespace spindrake::shopconfig {
namespace {

using base::Json;

// The wanted text must match dump() exactly: no spaces, keys in sorted order and floats with a
// fraction. A source with h, H and f therefore prints H, f, h.
struct OkCase {
  const char* name;
  std::string src;
  const char* want;  // the header as JSON
};

TEST(LuaHeader, ReadsLiteralTables) {
  // Once a table has a keyed entry its positional values are dropped; a purely positional table
  // becomes a list. Bracketed keys turn into text, so 1e6 becomes "1e+06". A backslash before an
  // unrecognised character just disappears, which makes \65 the text 65. In [[\r\nx]=]] the first
  // line break is dropped and ]=] does not close a level-0 bracket, leaving "x]=". Leading zeros
  // do not mean octal: 007 is 7.
  const OkCase cases[] = {
      {"empty", "post = {}", "{}"},
      {"nil entry left out", "post = { id = nil }", "{}"},
      {"mixed keeps keyed only", "post = { 1, id = 'x' }", R"({"id":"x"})"},
      {"optional separators", "post = { a = 1 b = 2; c = 3, }", R"({"a":1,"b":2,"c":3})"},
      {"bracketed keys", "post = { t = { [1] = 'a', [2.5] = 'b', [true] = 'c', ['k'] = 'd', [1e6] = 'e' } }",
       R"({"t":{"1":"a","1e+06":"e","2.5":"b","k":"d","true":"c"}})"},
      {"escaped apostrophe", R"(post = { s = 'it\'s' })", R"({"s":"it's"})"},
      {"unknown escape keeps letter", R"(post = { s = 'a\qb', d = "\65\n\t\\\"" })",
       R"({"d":"65\n\t\\\"","s":"aqb"})"},
      {"escaped line feed", "post = { s = 'a\\\nb' }", R"({"s":"a\nb"})"},
      {"numbers", "post = { h = 0x1F, H = 0X1f, f = 1e3, i = 5, n = -2.5, p = +7, z = 007 }",
       R"({"H":31,"f":1000.0,"h":31,"i":5,"n":-2.5,"p":7,"z":7})"},
      {"int64 bounds", "post = { lo = -9223372036854775808, hi = 9223372036854775807 }",
       R"({"hi":9223372036854775807,"lo":-9223372036854775808})"},
      {"long string drops first line break", "post = { s = [==[\ntext]==], r = [[\r\nx]=]], e = [[]] }",
       R"({"e":"","r":"x]=","s":"text"})"},
      {"list of maps and texts",
       "post = { options = { { key = 'a', default = true }, { key = 'b' } }, ends = { 'M30', 'M2' } }",
       R"({"ends":["M30","M2"],"options":[{"default":true,"key":"a"},{"key":"b"}]})"},
      {"nil kept in lists", "post = { l = { 1, nil, 3 } }", R"({"l":[1,null,3]})"},
      {"repeated key keeps last", "post = { a = 1, a = 2 }", R"({"a":2})"},
      {"comments everywhere", "post --[[c]] = --x\n { -- c\n a --[=[ ]] ]=] = 1 }", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLuaPostHeader(c.src);
    // An assertion, because the next line needs a value; the first row that fails to parse ends
    // the whole test.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->dump(), c.want);
  }
  auto raw = parseLuaPostHeader("post = { s = '\xff\xfe' }");
  ASSERT_TRUE(raw);
  // Read with get() because these bytes are not valid UTF-8, which dump() refuses by default. The
  // parser passes string bytes through unchanged.
  EXPECT_EQ((*raw)["s"].get<std::string>(), "\xff\xfe");
  // `true ==` is no assignment: the word is read back as a positional value
  auto eqeq = parseLuaPostHeader("post = { x = { true == } }");
  ASSERT_FALSE(eqeq);
  EXPECT_EQ(eqeq.error().message(), "unexpected character '=' in Lua post table");
}

TEST(LuaHeader, FindsTheFirstGlobalDeclaration) {
  // The search looks at the tokens around the word, not at scope: after "local", a dot or a colon
  // it does not count, yet a post table inside another constructor does. The value must open with
  // a brace, so "post = post or {}" is passed over. Reading stops at the closing brace, which is
  // why later garbage such as @@@ does no harm.
  const OkCase cases[] = {
      {"in long comment", "--[[ post = { id = 'no' } ]]\npost = { id = 'yes' }", R"({"id":"yes"})"},
      {"in level-2 comment", "--[==[ post = { id = 'no' } ]] ]==] post = { id = 'yes' }", R"({"id":"yes"})"},
      {"in strings", "x = 'post = {}' y = \"post = {}\" z = [[post = {}]] post = { id = 'yes' }",
       R"({"id":"yes"})"},
      {"in line comment", "-- post = { id = 'no' }\npost = { id = 'yes' }", R"({"id":"yes"})"},
      {"second never read", "post = { id = 'a' } post = { id = 'b' } @@@", R"({"id":"a"})"},
      {"nothing after is read", "post = { id = 'a' } [[ unterminated", R"({"id":"a"})"},
      {"local, field, method and comparison passed over",
       "local post = {}\nlocal function post() end\nM.post = {}\nobj:post({})\nif post == nil then end\n"
       "post = post or {}\npost = { id = 'g' }",
       R"({"id":"g"})"},
      {"comment between local and post", "local --[[x]] post = { id = 'l' }\npost = { id = 'g' }",
       R"({"id":"g"})"},
      {"inside another constructor", "cfg = { post = { id = 'inner' } }", R"({"id":"inner"})"},
      {"vertical tab keeps the previous identifier", "local\vpost = {} post = { id = 'g' }", R"({"id":"g"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLuaPostHeader(c.src);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->dump(), c.want);
  }
}

// Both texts are std::string because one source is built at run time and several rows share one
// message.
struct ErrCase {
  const char* name;
  std::string src;
  std::string want;
};

TEST(LuaHeader, ReportsExactErrors) {
  const std::string missing = "missing global 'post = { ... }' metadata table in Lua script";
  // Byte positions count from 0: in "post = { v = [1] }" the bracket is byte 13. Separators are
  // optional, so "1 + 2" is the value 1 followed by a new element starting with a sign that has no
  // digits. Hex takes no sign: -0x10 is read as -0 and then the identifier x10. 0x8000000000000000
  // is one above the int64 maximum. Bytes from 0x80 up are reported as Latin-1 characters, so 0xE9
  // appears as the two UTF-8 bytes C3 A9.
  const ErrCase cases[] = {
      {"only local", "local post = { id = 'x' }", missing},
      {"no post", "print('hi')", missing},
      {"empty", "", missing},
      {"list header", "post = { 'a', 'b' }", "Lua 'post' declaration must be a key-value table"},
      {"leading dot number", "post = { n = .5 }", "unexpected character '.' in Lua post table"},
      {"bad float", "post = { n = 1e }", "invalid Lua float \"1e\": invalid syntax"},
      {"float overflow", "post = { n = 1e999 }", "invalid Lua float \"1e999\": value out of range"},
      {"int overflow", "post = { n = 99999999999999999999 }",
       "invalid Lua integer \"99999999999999999999\": value out of range"},
      {"lone sign", "post = { n = - }", "invalid Lua integer \"-\": invalid syntax"},
      {"hex overflow", "post = { n = 0x8000000000000000 }",
       "invalid Lua hex number \"0x8000000000000000\": value out of range"},
      {"hex without digits", "post = { n = 0x }", "invalid Lua hex number \"0x\": invalid syntax"},
      {"x not after 0", "post = { n = 5x1 }", "invalid Lua hex number \"5x1\": invalid syntax"},
      {"negative hex", "post = { n = -0x10 }", "unsupported non-literal identifier \"x10\" in post table"},
      {"identifier value", "post = { f = foo }", "unsupported non-literal identifier \"foo\" in post table"},
      {"bracket value", "post = { v = [1] }", "unexpected '[' at byte 13"},
      {"long bracket element", "post = { [[x]] }", "unexpected long bracket in table element"},
      {"unterminated table", "post = { id = 'x'", "unterminated Lua table '{'"},
      {"unterminated string", "post = { id = 'x }", "unterminated Lua string literal"},
      {"escape at end", "post = { id = 'x\\", "unterminated Lua string escape"},
      {"unterminated long comment", "--[[ post = {}", "unterminated Lua long bracket literal"},
      {"unterminated long string", "post = { s = [=[ x ]] }", "unterminated Lua long bracket literal"},
      {"missing key close", "post = { [1 = 2 }", "expected ']' in Lua table key"},
      {"missing key equals", "post = { [1] 2 }", "expected '=' after Lua table key"},
      {"end after equals", "post = { a =", "unexpected end of Lua post table"},
      {"function call", "post = { f = g() }", "unsupported non-literal identifier \"g\" in post table"},
      {"operator", "post = { n = 1 * 2 }", "unexpected character '*' in Lua post table"},
      {"sign alone after value", "post = { n = 1 + 2 }", "invalid Lua integer \"+\": invalid syntax"},
      {"control byte", "post = { n = \x01 }", "unexpected character '\\x01' in Lua post table"},
      {"latin-1 control", "post = { n = \x85 }", "unexpected character '\\u0085' in Lua post table"},
      {"latin-1 letter", "post = { n = \xe9 }", "unexpected character '\xc3\xa9' in Lua post table"},
      {"apostrophe", "post = { n = 1, ' }", "unterminated Lua string literal"},
      {"too deep", "post = { a = " + std::string(100, '{'), "Lua post table nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLuaPostHeader(c.src);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(LuaHeader, DeepNestingWithinTheLimitParses) {
  std::string src = "post = { a = ";
  // The post table itself is the first level, so one brace fewer than the limit is added. With a
  // limit of 64 that is 63 inner tables, the deepest nesting still accepted.
  for (int i = 0; i < kMaxLuaTableDepth - 1; ++i) {
    src += "{";
  }
  src += "1";
  for (int i = 0; i < kMaxLuaTableDepth - 1; ++i) {
    src += "}";
  }
  src += " }";
  auto got = parseLuaPostHeader(src);
  ASSERT_TRUE(got) << got.error().message();
}

// A table of a megabyte and a number of 100,000 digits are read in one pass:
// no recursion per character, no exception from the number.
TEST(LuaHeader, LargeTablesAndLongNumbers) {
  std::string body;
  // Numbers the keys so that none repeats, since a repeated key would replace the earlier entry
  // and spoil the count below.
  int n = 0;
  // 1 << 20 is 1,048,576 bytes; every pass adds one line with two entries.
  while (body.size() < (std::size_t{1} << 20)) {
    body += "  k" + std::to_string(n) + " = " + std::to_string(n) + ", t" + std::to_string(n) + " = 'x',\n";
    ++n;
  }
  auto got = parseLuaPostHeader("post = {\n" + body + "  last = 7.5,\n}\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["k0"], 0);
  EXPECT_EQ((*got)["last"], 7.5);
  // Two entries per pass plus "last".
  EXPECT_EQ((*got).size(), static_cast<std::size_t>(2 * n + 1));

  // A number too long for any integer is refused, not a crash or a hang.
  auto big = parseLuaPostHeader("post = {\n  big = " + std::string(100'000, '9') + ",\n}\n");
  ASSERT_FALSE(big);
  // Compares only the start and prints at most 80 characters, because an error of this kind quotes
  // the number, here 100,000 digits long.
  EXPECT_TRUE(big.error().message().starts_with("invalid Lua integer")) << big.error().message().substr(0, 80);
}

}  // namespace
}  // namespace spindrake::shopconfig
