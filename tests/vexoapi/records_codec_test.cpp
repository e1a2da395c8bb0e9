/*
 * Checks the record codec through one small record and its field table. RecordSpecOf ties the
 * record to its keys, aliases and omit rules; UnmarshalJSON fills the fields from that table and
 * then runs the hook, and MarshalJSON writes them in table order. The tests cover alias choice,
 * null and empty values, error texts, malformed input, nesting depth and number format. A failed
 * decode must leave the target as it was, which several tests check by setting a field beforehand.
 */
#include "vexoapi/record_codec.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace spindrake::vexoapi {
namespace {

// A small record that exercises every rule of the codec.
struct Probe {
  std::string Name;
  double Size = 0;
  float Ratio = 0;
  std::int64_t Count = 0;
  bool Flag = false;
  // Keeps a missing value apart from 0, which the plain Size cannot do.
  std::optional<double> Opt;
  // Has a null state besides the empty list: null when not set, [] when set but empty.
  NullableList<std::string> Tags;
  std::vector<double> Marks;
  NullableMap<double> Dims;
  base::Json Extra;
  double Heat = 0;     // alias only when the canonical key is missing
  double Pressure = 0; // alias when missing or null
  // A decode that does not find the key sets this to true in the hook, so decoding {} does not
  // give the same record as a default Probe.
  bool Defaulted = false;
};

// The pointer argument is not read; its type alone selects the overload for this record.
const codec::RecordSpec<Probe>& RecordSpecOf(const Probe*) {
  using codec::AliasRule;
  using codec::Field;
  // Built on the first call and kept for the whole run, so the returned reference stays valid. The
  // order of the entries is the order of the keys in the output.
  static const codec::RecordSpec<Probe> spec{
      "Probe",
      {
          Field<&Probe::Name>("name").Aliases("probeName", "n"),
          Field<&Probe::Size>("size").Aliases("sizeMm"),
          Field<&Probe::Ratio>("ratio"),
          Field<&Probe::Count>("count").Aliases("cnt"),
          Field<&Probe::Flag>("flag").Aliases("isFlag"),
          Field<&Probe::Opt>("opt").Aliases("optAlt").OmitEmpty(),
          Field<&Probe::Tags>("tags").Aliases("tagList"),
          Field<&Probe::Marks>("marks").OmitEmpty(),
          Field<&Probe::Dims>("dims"),
          Field<&Probe::Extra>("extra").OmitEmpty(),
          Field<&Probe::Heat>("heat").Aliases("temp").AliasIf(AliasRule::kIfCanonicalAbsent),
          Field<&Probe::Pressure>("pressure").Aliases("psi").AliasIf(AliasRule::kIfCanonicalAbsentOrNull),
          Field<&Probe::Defaulted>("defaulted"),
      },
      [](Probe& p, const codec::ObjectView& obj) -> base::Status {
        // Tests for the key, not for a value: {"defaulted":null} has the key and so stays false.
        if (!obj.Has("defaulted")) {
          p.Defaulted = true;
        }
        // an older key read by the hook itself, with the same type check
        std::optional<double> legacy;
        // Passing the error on makes the whole decode fail, just as a wrong type in a table field
        // does.
        if (auto s = obj.Read("legacy_size", legacy); !s) {
          return s;
        }
        // Runs after the table fields are filled, so size and sizeMm come first:
        // {"sizeMm":4,"legacy_size":6} keeps 4. A size of 0 counts as not given and is replaced.
        if (p.Size == 0 && legacy) {
          p.Size = *legacy;
        }
        return {};
      },
  };
  return spec;
}

// A failure is recorded but does not stop the caller, which then goes on with the returned record.
Probe MustDecodeProbe(std::string_view text) {
  Probe p;
  auto s = UnmarshalJSON(text, p);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  return p;
}

std::string MustEncode(const Probe& p) {
  auto out = MarshalJSON(p);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

TEST(RecordCodec, WritesTableOrderWithOmitRules) {
  Probe p;
  // Nullable fields without an omit rule are written as null, while opt, marks and extra
  // disappear. The hook belongs to decoding, so defaulted is still false here.
  EXPECT_EQ(MustEncode(p),
            R"({"name":"","size":0,"ratio":0,"count":0,"flag":false,"tags":null,"dims":null,"heat":0,"pressure":0,)"
            R"("defaulted":false})");
  // For an optional field the omit rule asks whether a value is present, so a set 0 is written.
  p.Opt = 0;
  p.Tags = std::vector<std::string>{};
  p.Marks = {1.5};
  // Inserted as b, a but expected as a, b, since the map and the JSON object both write their keys
  // sorted.
  p.Dims = std::map<std::string, double>{{"b", 2}, {"a", 1e21}};
  p.Extra = base::Json::object({{"z", 1.0}, {"a", "x"}});
  EXPECT_EQ(MustEncode(p),
            R"({"name":"","size":0,"ratio":0,"count":0,"flag":false,"opt":0,"tags":[],"marks":[1.5],)"
            R"("dims":{"a":1e+21,"b":2},"extra":{"a":"x","z":1},"heat":0,"pressure":0,"defaulted":false})");
}

TEST(RecordCodec, AliasRules) {
  struct Case {
    const char* json;
    const char* name;
    double size;
    double heat;
    double pressure;
    bool flag;
  };
  // Name, size and flag use the default rule, which goes by the value and not by the key. A sender
  // therefore cannot force 0 or false while an alias holds something else:
  // {"flag":false,"isFlag":true} reads as true.
  const Case cases[] = {
      // canonical wins when not empty; an empty text alias is not "given"
      {R"({"name":"a","probeName":"b"})", "a", 0, 0, 0, false},
      {R"({"name":"","probeName":"","n":"c"})", "c", 0, 0, 0, false},
      {R"({"probeName":null,"n":"c"})", "c", 0, 0, 0, false},
      // a canonical 0 is empty and can be replaced; the first present alias wins
      {R"({"size":0,"sizeMm":4})", "", 4, 0, 0, false},
      {R"({"size":3,"sizeMm":4})", "", 3, 0, 0, false},
      {R"({"legacy_size":6})", "", 6, 0, 0, false},
      {R"({"sizeMm":4,"legacy_size":6})", "", 4, 0, 0, false},
      {R"({"flag":false,"isFlag":true})", "", 0, 0, 0, true},
      // presence rules: a null canonical blocks one alias rule and not the other
      {R"({"heat":0,"temp":5})", "", 0, 0, 0, false},
      {R"({"heat":null,"temp":5})", "", 0, 0, 0, false},
      {R"({"temp":5})", "", 0, 5, 0, false},
      {R"({"pressure":0,"psi":5})", "", 0, 0, 0, false},
      {R"({"pressure":null,"psi":5})", "", 0, 0, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Probe p = MustDecodeProbe(c.json);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.Size, c.size);
    EXPECT_EQ(p.Heat, c.heat);
    EXPECT_EQ(p.Pressure, c.pressure);
    EXPECT_EQ(p.Flag, c.flag);
  }
}

TEST(RecordCodec, AbsentEmptyAndNullValues) {
  // The nulls for marks and count must be accepted without an error; MustDecodeProbe would report
  // one.
  Probe p = MustDecodeProbe(R"({"opt":0,"tags":[],"dims":{},"marks":null,"count":null,"extra":{"k":[1]}})");
  ASSERT_TRUE(p.Opt.has_value());
  EXPECT_EQ(*p.Opt, 0);
  ASSERT_TRUE(p.Tags.has_value());
  EXPECT_TRUE(p.Tags->empty());
  ASSERT_TRUE(p.Dims.has_value());
  EXPECT_EQ(p.Extra, base::Json::parse(R"({"k":[1]})"));

  Probe q = MustDecodeProbe(R"({"opt":null,"tags":null,"tagList":[]})");
  EXPECT_FALSE(q.Opt.has_value());
  EXPECT_FALSE(q.Tags.has_value());  // an empty alias list is not given

  // An empty canonical list is replaced by a filled alias, the same way as an empty text.
  Probe r = MustDecodeProbe(R"({"tags":[],"tagList":["x"]})");
  ASSERT_TRUE(r.Tags.has_value());
  EXPECT_EQ(*r.Tags, std::vector<std::string>{"x"});
}

TEST(RecordCodec, HookSeesPresenceAndRunsOnNull) {
  EXPECT_TRUE(MustDecodeProbe("{}").Defaulted);
  EXPECT_FALSE(MustDecodeProbe(R"({"defaulted":null})").Defaulted);
  // A document that is just null decodes without error and has no keys, so the hook sees
  // "defaulted" as missing.
  EXPECT_TRUE(MustDecodeProbe("null").Defaulted);
}

TEST(RecordCodec, WrongTypesFailAndLeaveTargetUnchanged) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The message names the key that held the wrong value, which may be an alias or a key read by
  // the hook. An integer field refuses 3.0 and 1e3 although both are whole numbers,
  // 9223372036854775808 is one above the largest int64, and 1e39 is above the largest float. For a
  // wrong list element the type named is that of the element.
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number 1 into field Probe.name of type string"},
      {R"({"name":"ok","n":true})", "json: cannot unmarshal bool into field Probe.n of type string"},
      {R"({"count":3.0})", "json: cannot unmarshal number 3 into field Probe.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1000 into field Probe.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Probe.count of type int64"},
      {R"({"ratio":1e39})", "json: cannot unmarshal number 1e+39 into field Probe.ratio of type float32"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Probe.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into field Probe.tags of type string"},
      {R"({"dims":[]})", "json: cannot unmarshal array into field Probe.dims of type map[string]float64"},
      {R"({"opt":"1"})", "json: cannot unmarshal string into field Probe.opt of type float64"},
      {R"([])", "json: cannot unmarshal array into value of type Probe"},
      {R"({"legacy_size":"2"})", "json: cannot unmarshal string into field Probe.legacy_size of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Probe p;
    // In the second case "name" is valid and "n" is not; the old name must survive, so no field
    // may reach the target before the whole document has passed.
    p.Name = "kept";
    auto s = UnmarshalJSON(c.json, p);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(p.Name, "kept");
  }
}

TEST(RecordCodec, MalformedDocuments) {
  // Syntax errors, text after the value, a number beyond the range of double and a lone surrogate
  // all share one prefix, which differs from that of a type error.
  const char* cases[] = {"", "{", R"({"name":"a",})", "{name:1}", R"({"name":"a"} x)", R"({"size":1e999})",
                         R"({"name":"\ud800"})"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Probe p;
    p.Size = 7;
    auto s = UnmarshalJSON(c, p);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("invalid JSON: ")) << s.error().message();
    EXPECT_EQ(p.Size, 7);
  }
}

TEST(RecordCodec, FirstValueDecodingIgnoresTheRest) {
  Probe p;
  // Reading stops after the first complete value, so even text that is not JSON may follow.
  // UnmarshalJSON refuses the same kind of leftover, and blanks alone hold no value for either to
  // read.
  ASSERT_TRUE(DecodeFirstJSON(R"( {"name":"a"} {"name":"b"} garbage)", p));
  EXPECT_EQ(p.Name, "a");
  EXPECT_FALSE(UnmarshalJSON(R"({"name":"a"} {"name":"b"})", p));
  EXPECT_FALSE(DecodeFirstJSON("   ", p));
}

TEST(RecordCodec, InvalidUTF8IsReplacedAndDeepNestingRefused) {
  // The literal is split after \xff because the following b would otherwise be read as another hex
  // digit. The bytes EF BF BD are U+FFFD, the replacement character.
  Probe p = MustDecodeProbe("{\"name\":\"a\xff" "b\",\"extra\":\"\xc3\"}");
  EXPECT_EQ(p.Name, "a\xEF\xBF\xBD" "b");
  // The first 16 bytes are 10 up to and including the letter a, 3 for the replacement character
  // and 3 for the rest.
  EXPECT_EQ(MustEncode(p).substr(0, 16), "{\"name\":\"a\xEF\xBF\xBD" "b\",");

  // Nesting is bounded like every JSON reader's (128 levels, the object
  // around "extra" counted).
  for (int depth : {128, 20000}) {
    // With 128 brackets the surrounding object makes 129 levels, one too many. The 20000 case
    // checks that very deep input also ends in an error and not in an exhausted stack.
    std::string deep = R"({"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto s = UnmarshalJSON(deep, p);
    ASSERT_FALSE(s.has_value()) << depth;
    EXPECT_EQ(s.error().message(), "invalid JSON: nested deeper than 128 levels");
  }

  // 127 brackets and the object make exactly 128 levels, which must still be read and written.
  std::string ok = R"({"extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
  Probe q = MustDecodeProbe(ok);
  EXPECT_TRUE(q.Extra.is_array());
  EXPECT_TRUE(MarshalJSON(q).has_value());
}

TEST(RecordCodec, WriterTextAndNumbers) {
  std::string out;
  codec::Writer w(out);
  w.String("a\"\\\n\r\t\b\f\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9");
  EXPECT_EQ(out, R"("a\"\\\n\r\t\b\f\u0001\u003c\u003e\u0026\u2028\u2029\ufffd)"
                 "\xc3\xa9\"");

  struct Num {
    double v;
    const char* text;
  };
  // Plain digits are used from 0.000001 up to below 1e21; outside that range the exponent form
  // starts, as 1e-7 and 1e21 show. Negative zero keeps its sign.
  const Num doubles[] = {{0, "0"},           {-0.0, "-0"},       {1, "1"},         {2.5, "2.5"},
                         {0.1, "0.1"},       {1e20, "100000000000000000000"},       {1e21, "1e+21"},
                         {1e-7, "1e-7"},     {0.000001, "0.000001"},                {-1234.5678, "-1234.5678"},
                         {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const Num& n : doubles) {
    // The writer appends to this string, so it has to be emptied before each number.
    out.clear();
    ASSERT_TRUE(w.Double(n.v));
    EXPECT_EQ(out, n.text);
  }
  // Floats use the shortest digits that identify the float. Widened to double first, 0.1 would
  // come out as 0.10000000149011612.
  const Num floats[] = {{0.1, "0.1"}, {1e-7, "1e-7"}, {3.4028234663852886e38, "3.4028235e+38"}, {16777216, "16777216"},
                        {0.3, "0.3"}};
  for (const Num& n : floats) {
    out.clear();
    ASSERT_TRUE(w.Float(static_cast<float>(n.v)));
    EXPECT_EQ(out, n.text);
  }
  // JSON has no form for these values, so encoding must fail instead of writing something no
  // reader accepts.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Probe p;
    p.Size = bad;
    auto r = MarshalJSON(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("json: unsupported value: ")) << r.error().message();
  }
}

TEST(RecordCodec, RoundTripKeepsValues) {
  const char* text =
      R"({"name":"x<y","size":-2.25,"ratio":0.7,"count":-9007199254740993,"flag":true,"opt":1e-9,"tags":["a",""],)"
      R"("marks":[1,2],"dims":{"k":3},"extra":[null,{"b":false,"a":"s"}],"heat":1,"pressure":2,"defaulted":false})";
  Probe p = MustDecodeProbe(text);
  // This is -(2^53 + 1), which a double cannot hold exactly, so the integer must not pass through
  // one on the way.
  EXPECT_EQ(p.Count, -9007199254740993);
  // Two things differ from the input text: the < is escaped, and the keys of the object inside
  // extra are sorted.
  EXPECT_EQ(MustEncode(p),
            R"({"name":"x\u003cy","size":-2.25,"ratio":0.7,"count":-9007199254740993,"flag":true,"opt":1e-9,)"
            R"("tags":["a",""],"marks":[1,2],"dims":{"k":3},"extra":[null,{"a":"s","b":false}],"heat":1,)"
            R"("pressure":2,"defaulted":false})");
  auto v = ToJSONValue(p);
  ASSERT_TRUE(v.has_value());
  // The float must appear as 0.7 here too, not as the nearest float widened to double, which would
  // be about 0.69999999.
  EXPECT_EQ((*v)["ratio"].get<double>(), 0.7);
}

}  // namespace
}  // namespace spindrake::vexoapi
