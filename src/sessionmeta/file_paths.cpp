/*
 * Cleans and compares paths by their text, and converts bundle records to and from JSON. The path
 * half splits on '/' without touching the disk; FilePaths builds on it by normalizing a copy of
 * itself before it picks a main file or asks the file system about one. The JSON half builds an
 * ordered object and dumps it when writing; when reading, it parses first, then fills a fresh
 * record field by field and stops at the first field of a wrong type. No state is shared between
 * calls, and failures come back as errors.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/text_space.h"
#include "sessionmeta/bundles.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta {

namespace fs = std::filesystem;
using base::Fail;
using OJson = nlohmann::ordered_json;

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Length of the prefix of `out` that a ".." may not remove: the root slash, or the leading ".."
  // elements already written. For "a/../../b" the first ".." removes "a", the second is written
  // and moves the mark to 2, and the result is "../b".
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element and the slash before it: "a/b" shrinks to "a/" and then to "a". In
      // a rooted path with nothing left to drop, neither branch runs, so "/../a" becomes "/a".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') {
          out.pop_back();
        }
        if (out.size() > dotdot && out.back() == '/') {
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted `out` of length 1 is just "/", which already separates the next element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

Result<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  std::string base = cleanPath(basePath);
  std::string targ = cleanPath(targPath);
  if (targ == base) {
    return std::string(".");
  }
  // An empty base has no elements to climb out of, so a relative target comes back whole.
  if (base == ".") {
    base.clear();
  }
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return Fail(base::Errorf("Rel: can't make {} relative to {}", targPath, basePath));
  };
  if (baseSlashed != targSlashed) {
    return cannot();
  }
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths one element at a time; b0 and t0 end at the first elements that differ. The
  // loop ends because equal paths have already returned. For "/a" and "/a/b" it stops with b0 at
  // the end of the base and t0 at "b".
  for (;;) {
    while (bi < bl && base[bi] != '/') {
      ++bi;
    }
    while (ti < tl && targ[ti] != '/') {
      ++ti;
    }
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) {
      ++bi;
    }
    if (ti < tl) {
      ++ti;
    }
    b0 = bi;
    t0 = ti;
  }
  // Climbing back out of a ".." would need the name of a directory the text does not give, as with
  // base "../a" and target "b".
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return cannot();
  }
  // One ".." for each base element left over, which is its slashes plus one. From "/a/b/c" to
  // "/a/d" the rest "b/c" gives "../..", and the result is "../../d".
  if (b0 != bl) {
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') {
        out += "/..";
      }
    }
    if (t0 != tl) {
      out += "/";
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool isWithinDir(std::string_view dir, std::string_view path) {
  auto rel = relPath(dir, path);
  if (!rel) {
    return false;
  }
  // Testing for "../" rather than ".." keeps a child named "..data" inside. Symbolic links are not
  // resolved.
  return *rel != ".." && !rel->starts_with("../");
}

namespace {

// The blank test must come before cleaning, since cleanPath turns "" into "." and an unset path
// would then name the current directory.
std::string cleanOrEmpty(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return t.empty() ? std::string() : cleanPath(t);
}

bool exists(const std::string& p) {
  std::error_code ec;
  // The error_code overload returns false on a failed query instead of throwing.
  return fs::exists(p, ec);
}

}  // namespace

FilePaths FilePaths::Normalize() const {
  FilePaths out;
  out.OriginalFilename = std::string(base::TrimSpace(OriginalFilename));
  out.SizeBytes = SizeBytes;
  out.StepPath = cleanOrEmpty(StepPath);
  out.MarkingsPath = cleanOrEmpty(MarkingsPath);
  out.BundleDir = cleanOrEmpty(BundleDir);
  for (const auto& v : VectorPaths) {
    if (!base::TrimSpace(v).empty()) {
      out.VectorPaths.push_back(cleanOrEmpty(v));
    }
  }
  // Sorting follows cleaning, so the order is that of the final text, byte by byte. Duplicates
  // stay.
  std::sort(out.VectorPaths.begin(), out.VectorPaths.end());
  return out;
}

std::string FilePaths::PrimaryFilePath() const {
  // Normalizing first makes the choice independent of the stored order: "b.svg" and " a.dxf" give
  // "a.dxf".
  FilePaths n = Normalize();
  if (!n.StepPath.empty()) {
    return n.StepPath;
  }
  if (!n.VectorPaths.empty()) {
    return n.VectorPaths.front();
  }
  return {};
}

bool FilePaths::IsEmpty() const {
  return base::TrimSpace(StepPath).empty() && base::TrimSpace(MarkingsPath).empty() &&
         base::TrimSpace(BundleDir).empty() && VectorPaths.empty();
}

// The first kind of path present decides alone. A missing STEP file gives false even if drawings
// exist; without a STEP path one existing drawing is enough; the directory counts only when
// neither is named. The markings file is not checked.
bool FilePaths::ExistsOnDisk() const {
  FilePaths n = Normalize();
  if (!n.StepPath.empty()) {
    return exists(n.StepPath);
  }
  if (!n.VectorPaths.empty()) {
    return std::any_of(n.VectorPaths.begin(), n.VectorPaths.end(), exists);
  }
  return !n.BundleDir.empty() && exists(n.BundleDir);
}

namespace {

// The object keeps insertion order, so the order of these assignments is the key order of the
// stored text. A left-out key reads back as the field's default.
OJson filePathsJSON(const FilePaths& p) {
  OJson j = OJson::object();
  if (!p.StepPath.empty()) {
    j["step_path"] = p.StepPath;
  }
  if (!p.MarkingsPath.empty()) {
    j["markings_path"] = p.MarkingsPath;
  }
  if (!p.VectorPaths.empty()) {
    j["vector_paths"] = p.VectorPaths;
  }
  if (!p.BundleDir.empty()) {
    j["bundle_dir"] = p.BundleDir;
  }
  if (!p.OriginalFilename.empty()) {
    j["original_filename"] = p.OriginalFilename;
  }
  if (p.SizeBytes != 0) {
    j["size_bytes"] = p.SizeBytes;
  }
  return j;
}

// Field readers in the manner of the engine runtime's decoder: a JSON null
// leaves the field alone, any other value must have the field's type.
Status readString(const OJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return {};
  }
  if (!it->is_string()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  }
  out = it->get<std::string>();
  return {};
}

Status readBool(const OJson& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return {};
  }
  if (!it->is_boolean()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into field {} of type bool", it->type_name(), key));
  }
  out = it->get<bool>();
  return {};
}

Status readInt(const OJson& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return {};
  }
  // Judged by how the number is written: 3 passes, while 3.0 parses as a float and is refused.
  if (!it->is_number_integer()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into field {} of type int64", it->type_name(), key));
  }
  out = it->get<int64_t>();
  return {};
}

Status readFilePaths(const OJson& j, FilePaths& p) {
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into value of type FilePaths", j.type_name()));
  }
  for (auto [key, field] : {std::pair{"step_path", &p.StepPath}, std::pair{"markings_path", &p.MarkingsPath},
                            std::pair{"bundle_dir", &p.BundleDir},
                            std::pair{"original_filename", &p.OriginalFilename}}) {
    if (auto st = readString(j, key, *field); !st) {
      return st;
    }
  }
  if (auto it = j.find("vector_paths"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail(base::Errorf("json: cannot unmarshal {} into field vector_paths of type []string",
                               it->type_name()));
    }
    // A list in the JSON replaces the one in `p` instead of adding to it. An error further on
    // leaves `p` partly filled, so callers must drop it then.
    p.VectorPaths.clear();
    for (const auto& v : *it) {
      if (!v.is_string()) {
        return Fail(base::Errorf("json: cannot unmarshal {} into field vector_paths of type string", v.type_name()));
      }
      p.VectorPaths.push_back(v.get<std::string>());
    }
  }
  return readInt(j, "size_bytes", p.SizeBytes);
}

Result<OJson> parse(std::string_view text) {
  if (!base::JSONNestingWithin(text)) {
    return Fail("invalid JSON");
  }
  // With exceptions off, a syntax error yields a discarded value, which has to be checked for
  // before any use.
  OJson j = OJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Fail("invalid JSON");
  }
  return j;
}

std::string dump(const OJson& j, int indent) {
  // Bytes that are not valid UTF-8, possible in a file name, become U+FFFD instead of making dump
  // throw; such a name does not read back unchanged. Other non-ASCII text is written unescaped,
  // and an indent of -1 gives the compact form.
  return j.dump(indent, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace

std::string MarshalFilePaths(const FilePaths& p) { return dump(filePathsJSON(p), -1); }

// Unknown keys are ignored, and the text "null" gives an empty record.
Result<FilePaths> UnmarshalFilePaths(std::string_view text) {
  auto j = parse(text);
  if (!j) {
    return Fail(j.error());
  }
  FilePaths p;
  if (auto st = readFilePaths(*j, p); !st) {
    return Fail(st.error());
  }
  return p;
}

// Unlike the nested paths object, the top level writes its keys even when empty, zero or false; a
// bundle without paths gets an empty "file_paths" object.
std::string MarshalBundleMeta(const UploadedBundle& b) {
  OJson j = OJson::object();
  j["file_id"] = b.FileID;
  j["original_filename"] = b.OriginalFilename;
  j["sha256"] = b.SHA256;
  j["size_bytes"] = b.SizeBytes;
  j["is_zip_bundle"] = b.IsZipBundle;
  j["has_markings"] = b.HasMarkings;
  j["is_2d_vector"] = b.Is2DVector;
  j["is_sample"] = b.IsSample;
  j["uploaded_at"] = b.UploadedAt;
  j["file_paths"] = filePathsJSON(b.Paths);
  return dump(j, 2);
}

Result<UploadedBundle> UnmarshalBundleMeta(std::string_view text) {
  auto j = parse(text);
  if (!j) {
    return Fail(j.error());
  }
  // Missing keys keep the defaults set here, so "{}" and "null" both decode to a default bundle.
  UploadedBundle b;
  if (j->is_null()) {
    return b;
  }
  if (!j->is_object()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into value of type UploadedBundle", j->type_name()));
  }
  Status st;
  for (auto [key, field] : {std::pair{"file_id", &b.FileID}, std::pair{"original_filename", &b.OriginalFilename},
                            std::pair{"sha256", &b.SHA256}, std::pair{"uploaded_at", &b.UploadedAt}}) {
    if (st = readString(*j, key, *field); !st) {
      return Fail(st.error());
    }
  }
  for (auto [key, field] : {std::pair{"is_zip_bundle", &b.IsZipBundle}, std::pair{"has_markings", &b.HasMarkings},
                            std::pair{"is_2d_vector", &b.Is2DVector}, std::pair{"is_sample", &b.IsSample}}) {
    if (st = readBool(*j, key, *field); !st) {
      return Fail(st.error());
    }
  }
  if (st = readInt(*j, "size_bytes", b.SizeBytes); !st) {
    return Fail(st.error());
  }
  // No null test is needed here, as readFilePaths accepts null and leaves the paths as they are.
  if (auto it = j->find("file_paths"); it != j->end()) {
    if (st = readFilePaths(*it, b.Paths); !st) {
      return Fail(st.error());
    }
  }
  return b;
}

}  // namespace spindrake::sessionmeta
