// Post-processors as the engine keeps them, and its check of a Lua script.
// The stand-in runs no Lua. Its check follows fixed rules that tests steer
// through the script text:
//   - an empty source, or one without a `post = { ... }` table, is invalid;
//   - each line holding "--standin:error <text>" adds the error <text>;
//   - each line holding "--standin:warn <text>" adds the warning <text>.
// The metadata is read crudely from `key = "text"` and `key = number` pairs
// inside the post table.

#include <httplib.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/text_space.h"
#include "engine_standin/engine_state.h"
#include "engine_standin/http_json.h"
#include "engine_standin/http_routes_features.h"

namespace spindrake::standin {

namespace {

using base::Json;

// What Check found in one script. Errors alone decide validity; warnings do not count, and
// metadata may be filled even when the script is invalid.
struct Verdict {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  Json metadata = Json::object();
  bool valid() const { return errors.empty(); }
};

// The ctype calls are undefined for negative char values other than EOF, so these helpers cast to
// unsigned char and non-ASCII bytes can be passed in.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The inside of the first `post = { ... }` (up to the first closing brace),
// or nothing. One pass over the text: every candidate is a fresh "post".
std::optional<std::string_view> PostTable(std::string_view source) {
  // A "post" in running text fails the test for "=" or "{" and the search moves on by one
  // character. For `post = {id = "a"}` the result is `id = "a"`.
  for (size_t at = source.find("post"); at != std::string_view::npos; at = source.find("post", at + 1)) {
    size_t i = at + 4;
    while (i < source.size() && IsSpace(source[i])) {
      ++i;
    }
    if (i >= source.size() || source[i] != '=') {
      continue;
    }
    ++i;
    while (i < source.size() && IsSpace(source[i])) {
      ++i;
    }
    if (i >= source.size() || source[i] != '{') {
      continue;
    }
    const size_t close = source.find('}', i + 1);
    if (close == std::string_view::npos) {
      return std::nullopt;  // no later candidate has a closing brace either
    }
    // A view into `source`, so it must not outlive that text. `post = {}` gives an empty view and
    // not nullopt, and therefore counts as a table that was found.
    return source.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

// The word right before `eq` (spaces between allowed), never reaching back
// past `floor`: empty when there is none.
std::string_view KeyBefore(std::string_view table, size_t eq, size_t floor) {
  // Walks left twice, over the spaces and then over the word. For `id = "a"` with `eq` at 3, `end`
  // goes to 2 and `begin` to 0, giving "id". The tests against `floor` come first, so the index
  // minus one cannot wrap below zero.
  size_t end = eq;
  while (end > floor && IsSpace(table[end - 1])) {
    --end;
  }
  size_t begin = end;
  while (begin > floor && IsWordChar(table[begin - 1])) {
    --begin;
  }
  return table.substr(begin, end - begin);
}

// May return table.size(), so callers test the bound before they index with the result.
size_t SkipSpaces(std::string_view table, size_t i) {
  while (i < table.size() && IsSpace(table[i])) {
    ++i;
  }
  return i;
}

// `key = "text"` pairs, left to right, none inside another's text.
void ReadTexts(std::string_view table, Json& metadata) {
  // `floor` is the end of the last accepted pair; a key search stops there and cannot take a word
  // out of the text before it.
  size_t floor = 0;
  for (size_t eq = table.find('='); eq != std::string_view::npos; eq = table.find('=', eq + 1)) {
    const std::string_view key = KeyBefore(table, eq, floor);
    const size_t open = SkipSpaces(table, eq + 1);
    // Also drops comparisons: in `a == "x"` the first sign is followed by another "=" and the
    // second has no word before it.
    if (key.empty() || open >= table.size() || table[open] != '"') {
      continue;
    }
    const size_t close = table.find('"', open + 1);
    // Without a closing quote here there is none further on either, so the scan ends and keeps the
    // pairs read so far.
    if (close == std::string_view::npos) {
      return;
    }
    // A key given twice keeps its last text.
    metadata[std::string(key)] = std::string(table.substr(open + 1, close - open - 1));
    floor = close + 1;
    // The loop step searches from the closing quote on, which skips signs inside the text: `name =
    // "a=b", id = "x"` gives the name a=b and the id x.
    eq = close;
  }
}

// `key = number` pairs: an optional minus, digits, an optional fraction,
// then no further word character. A number too large for a double is left
// out rather than stored as infinity.
void ReadNumbers(std::string_view table, Json& metadata) {
  size_t floor = 0;
  for (size_t eq = table.find('='); eq != std::string_view::npos; eq = table.find('=', eq + 1)) {
    const std::string_view key = KeyBefore(table, eq, floor);
    const size_t begin = SkipSpaces(table, eq + 1);
    if (key.empty()) {
      continue;
    }
    size_t i = begin;
    if (i < table.size() && table[i] == '-') {
      ++i;
    }
    // Marks where digits must start, so a lone minus or a value like .5 is seen to have none and
    // is skipped.
    const size_t digits = i;
    while (i < table.size() && IsDigit(table[i])) {
      ++i;
    }
    if (i == digits) {
      continue;
    }
    size_t end = i;
    // A dot belongs to the number only when a digit follows it: 2.75 is read whole, while "3." is
    // read as 3.
    if (i + 1 < table.size() && table[i] == '.' && IsDigit(table[i + 1])) {
      size_t j = i + 1;
      while (j < table.size() && IsDigit(table[j])) {
        ++j;
      }
      if (j >= table.size() || !IsWordChar(table[j])) {
        end = j;
      }
    }
    // Refuses values that run on into a word, such as 12abc or 0x10, where the digits stop at the
    // x.
    if (end < table.size() && IsWordChar(table[end])) {
      continue;
    }
    double value = 0;
    // Parses from `begin`, so the minus is included, up to the `end` found above.
    const auto [ptr, ec] = std::from_chars(table.data() + begin, table.data() + end, value);
    if (ec == std::errc() && std::isfinite(value)) {
      metadata[std::string(key)] = value;
    }
    floor = end;
    // The loop step adds one, so the search goes on right at `end`. In `z = -2.5, f = 10` the
    // first number ends at 8, `eq` becomes 7 and the next search starts at 8.
    eq = end - 1;
  }
}

// Collects findings instead of stopping at the first: a script without a post table still has its
// marker lines read, so both kinds of error can be reported together. Only a blank source returns
// early.
Verdict Check(const std::string& source) {
  Verdict v;
  if (base::TrimSpace(source).empty()) {
    v.errors.push_back("source is empty");
    return v;
  }
  if (auto table = PostTable(source); !table) {
    v.errors.push_back("post metadata table not found");
  } else {
    // Texts go first, so a key that occurs both as text and as number ends up as the number.
    ReadTexts(*table, v.metadata);
    ReadNumbers(*table, v.metadata);
  }
  size_t pos = 0;
  while (pos < source.size()) {
    size_t nl = source.find('\n', pos);
    // The last line may lack a line break; it then runs to the end of the source.
    std::string_view line(source.data() + pos, (nl == std::string::npos ? source.size() : nl) - pos);
    // Each line is searched once per marker, so one line can add to both lists. The markers end in
    // a space, so "--standin:error" directly before the line break adds nothing.
    for (auto [marker, list] : {std::pair{std::string_view("--standin:error "), &v.errors},
                                std::pair{std::string_view("--standin:warn "), &v.warnings}}) {
      if (size_t at = line.find(marker); at != std::string_view::npos) {
        list->emplace_back(base::TrimSpace(line.substr(at + marker.size())));
      }
    }
    pos = nl == std::string::npos ? source.size() : nl + 1;
  }
  return v;
}

// Only the exact unit "in" selects G20 (inches); everything else gets G21 (millimetres). A table
// without an id is shown as "post".
std::string Preview(std::string_view kind, const std::string& units, const Json& metadata) {
  return "; preview " + std::string(kind) + " by " + metadata.value("id", std::string("post")) + "\n" +
         (units == "in" ? "G20\n" : "G21\n") + "G90\nM30\n";
}

// An invalid script is a normal result here: the reply is 200 with valid false. The 400 is kept
// for requests of the wrong shape.
void Validate(const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  // A missing source passes as empty text, and Check then reports it as an empty source.
  if (!body || !body->is_object() || !body->value("source", Json("")).is_string()) {
    ReplyEngineError(res, 400, "expected {\"source\": ...}", "INVALID_REQUEST");
    return;
  }
  const std::string source = body->value("source", "");
  std::string units = "mm";
  // Units that are missing or not text leave the default of mm in place.
  if (auto it = body->find("units"); it != body->end() && it->is_string()) {
    units = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
  }
  Verdict v = Check(source);
  Json reply = {{"valid", v.valid()}, {"errors", v.errors}, {"warnings", v.warnings}};
  // Sent along with errors too, for instance when the table reads well but a line carries an error
  // marker.
  if (!v.metadata.empty()) {
    reply["metadata"] = v.metadata;
  }
  if (v.valid()) {
    reply["preview_flat"] = Preview("flat", units, v.metadata);
    reply["preview_rotary"] = Preview("rotary", units, v.metadata);
    reply["preview_pack"] = Preview("pack", units, v.metadata);
  }
  ReplyJSON(res, 200, reply);
}

// A record from a script and its metadata; built-in flags false.
Json RecordFrom(const std::string& id, const std::string& source, const Json& metadata) {
  // Metadata values may be numbers, so each field is first read as Json to test its type and only
  // then as text. `file_extension = 5` therefore falls back to "nc".
  std::string ext = metadata.value("file_extension", Json("nc")).is_string()
                        ? metadata.value("file_extension", std::string("nc"))
                        : std::string("nc");
  // The name falls back to the id when the script gives none or gives a number. The fixed
  // updated_at makes equal input give equal records.
  return {{"id", id},
          {"name", metadata.value("name", Json(id)).is_string() ? metadata.value("name", id) : id},
          {"description", metadata.value("description", Json("")).is_string() ? metadata.value("description", "") : ""},
          {"api_version", 2},
          {"is_builtin", false},
          {"built_in", false},
          {"file_extension", ext},
          {"base_dialect", "generic_g94"},
          {"metadata", metadata},
          {"source", source},
          {"updated_at", "2024-01-01T00:00:00Z"}};
}

// A null `path_id` means create, with the id taken from the body or else from the script. A set
// one means replace, and the record must exist already. The script is checked before the id is
// looked up, so an invalid one gets its 422 even for an unknown id.
void Upsert(EngineState& st, const std::string* path_id, const httplib::Request& req, httplib::Response& res) {
  auto body = base::ParseJSON(req.body);
  if (!body || !body->is_object() || !body->value("source", Json("")).is_string() ||
      !body->value("id", Json("")).is_string()) {
    ReplyEngineError(res, 400, "expected {\"source\": ..., \"id\": ...}", "INVALID_REQUEST");
    return;
  }
  const std::string source = body->value("source", "");
  Verdict v = Check(source);
  if (!v.valid()) {
    ReplyJSON(res, 422, {{"error", "invalid post-processor"}, {"code", "VALIDATION_FAILED"},
                         {"validation_errors", v.errors}});
    return;
  }
  std::string id = path_id != nullptr ? *path_id : body->value("id", "");
  // The script's own id is used last, and only if it is text: `id = 5` does not count.
  if (id.empty() && v.metadata.value("id", Json("")).is_string()) {
    id = v.metadata.value("id", "");
  }
  if (id.empty()) {
    ReplyEngineError(res, 422, "post-processor id is required", "VALIDATION_FAILED");
    return;
  }
  auto existing = st.features.Post(id);
  // Creating does not overwrite: a taken id is a 409, and changing that record needs a PUT.
  if (path_id == nullptr && existing) {
    ReplyEngineError(res, 409, "post-processor already exists: " + id, "ALREADY_EXISTS");
    return;
  }
  if (path_id != nullptr) {
    if (!existing) {
      ReplyEngineError(res, 404, "post-processor not found: " + id, "NOT_FOUND");
      return;
    }
    // There is no force option here, unlike for DELETE.
    if (existing->value("is_builtin", false)) {
      ReplyEngineError(res, 403, "built-in post-processors cannot be changed", "BUILT_IN");
      return;
    }
  }
  // Built from the new script alone, so nothing of the replaced record carries over.
  Json record = RecordFrom(id, source, v.metadata);
  st.features.PutPost(id, record);
  ReplyJSON(res, path_id == nullptr ? 201 : 200, record);
}

}  // namespace

// False is returned only for a foreign path. On its own paths an unsupported method is answered
// with 405, which counts as served.
bool ServePostProcessorRoutes(EngineState& st, const std::vector<std::string>& seg, const httplib::Request& req,
                              httplib::Response& res) {
  if (seg.size() < 2 || seg[1] != "post-processors" || seg.size() > 3) {
    return false;
  }
  if (seg.size() == 2) {
    if (req.method == "GET") {
      Json posts = Json::array();
      // Each record is copied, so dropping the source shortens the listing without touching the
      // stored one. The GET for a single id sends the record with its source.
      for (Json p : st.features.Posts()) {
        p.erase("source");
        posts.push_back(std::move(p));
      }
      // The extra braces around the hook and the ctx field make arrays with one object each; with
      // one pair fewer they would be plain objects.
      ReplyJSON(res, 200, {{"api_version", 2},
                           {"post_processors", posts},
                           {"hooks", {{{"name", "on_program_start"},
                                       {"description", "Called once before the first move"},
                                       {"example", "function on_program_start(ctx) emit(\"G90\") end"}}}},
                           {"ctx_fields", {{{"name", "units"},
                                            {"category", "program"},
                                            {"description", "Unit system of the output"},
                                            {"example", "mm"}}}}});
    } else if (req.method == "POST") {
      Upsert(st, nullptr, req, res);
    } else {
      ReplyEngineError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
    }
    return true;
  }
  const std::string& id = seg[2];
  // "validate" is special for POST alone. With other methods it is treated as an ordinary id, and
  // a POST to any other id ends in the 405 below.
  if (id == "validate" && req.method == "POST") {
    Validate(req, res);
    return true;
  }
  if (req.method == "GET") {
    auto p = st.features.Post(id);
    if (!p) {
      ReplyEngineError(res, 404, "post-processor not found: " + id, "NOT_FOUND");
    } else {
      ReplyJSON(res, 200, *p);
    }
  } else if (req.method == "PUT") {
    Upsert(st, &id, req, res);
  } else if (req.method == "DELETE") {
    // Looked up first, so that an unknown id is a 404 and the built-in flag can be read before
    // anything is deleted.
    auto p = st.features.Post(id);
    if (!p) {
      ReplyEngineError(res, 404, "post-processor not found: " + id, "NOT_FOUND");
    } else if (p->value("is_builtin", false) && req.get_param_value("force") != "1") {
      // Only the exact value "1" for force lets a built-in record be deleted.
      ReplyEngineError(res, 409, "built-in post-processor; use force=1", "BUILT_IN");
    } else {
      st.features.DeletePost(id);
      // A 204 reply has no body, so the status is set directly and not through ReplyJSON.
      res.status = 204;
    }
  } else {
    ReplyEngineError(res, 405, "method not allowed", "METHOD_NOT_ALLOWED");
  }
  return true;
}

}  // namespace spindrake::standin
