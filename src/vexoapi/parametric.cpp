/*
 * Prepares parametric generate requests and turns the engine's replies into what the caller
 * downloads. prepareParametricPayload edits the top-level JSON object while keeping the raw
 * spelling of its values, and for an export creates a private temporary folder and puts its path
 * in output_dir. When the reply is an export manifest, parametricReply reads the listed files from
 * that folder and packs them into a zip; other replies pass through unchanged. The folder lives as
 * long as the prepared payload's cleanup object, which must therefore outlast parametricReply.
 */
#include "vexoapi/parametric.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/text_space.h"

namespace spindrake::vexoapi {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// Call it straight after the failed system call, since any later library call may overwrite errno.
base::Error Errno(std::string_view op, std::string_view path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) {
    ++i;
  }
  return i;
}

// The end of the string token starting at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the token: for
  // "a\"b" starting at 0 the result is 6. Without a closing quote the end of the text is returned.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the JSON value starting at s[i].
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) {
    return i;
  }
  if (s[i] == '"') {
    return StringEnd(s, i);
  }
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because the text was parsed as valid
    // JSON beforehand. Strings are jumped over whole, so the brace inside {"a":"}"} does not count
    // and the result is 9.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          return i + 1;
        }
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark; they end at a separator, a closing bracket
  // or white space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsJSONSpace(s[i])) {
    ++i;
  }
  return i;
}

using RawObject = std::map<std::string, std::string_view>;

// The members of a JSON object as raw value texts, so that values pass on
// with the spelling they came in (1e2 stays 1e2). A repeated key keeps its
// last value.
base::Result<std::optional<RawObject>> DecodeRawObject(std::string_view text) {
  // The full parse comes first so that the simple scan below may rely on well-formed text. The
  // views in the result point into text, which must outlive them.
  auto doc = codec::ParseDocument(text, false);
  if (!doc) {
    return base::Fail(doc.error());
  }
  // A JSON null gives an empty optional, not an error, and leaves it to the caller to judge.
  if (doc->is_null()) {
    return std::optional<RawObject>();
  }
  if (!doc->is_object()) {
    std::string_view kind = doc->is_array() ? "array" : doc->is_string() ? "string" : doc->is_boolean() ? "bool"
                                                                                                         : "number";
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage", kind));
  }
  // The text is known to be one valid object from here on.
  RawObject out;
  // Steps past the opening brace. For {"a": 1e2} the scan starts at 1, the key ends at 4, the
  // value starts at 6 and ends at 9, giving the text 1e2.
  size_t i = SkipSpace(text, 0) + 1;
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == '}') {
      break;
    }
    size_t key_end = StringEnd(text, i);
    auto key = codec::ParseDocument(text.substr(i, key_end - i), false);
    if (!key || !key->is_string()) {
      return base::Fail("invalid JSON: malformed object key");
    }
    i = SkipSpace(text, key_end) + 1;  // past ':'
    i = SkipSpace(text, i);
    size_t value_end = ValueEnd(text, i);
    out[key->get<std::string>()] = text.substr(i, value_end - i);
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') {
      ++i;
    }
  }
  return std::optional<RawObject>(std::move(out));
}

// A raw value without insignificant white space, with '<', '>', '&', U+2028
// and U+2029 in strings escaped, as the engine's runtime writes raw values.
void AppendCompact(std::string& out, std::string_view raw) {
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (IsJSONSpace(c)) {
        continue;
      }
      if (c == '"') {
        in_string = true;
      }
      out.push_back(c);
      continue;
    }
    // Copied as a pair, so that an escaped quote does not end the string state and an existing
    // escape is kept as it came.
    if (c == '\\' && i + 1 < raw.size()) {
      out.push_back(c);
      out.push_back(raw[++i]);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
    } else if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

// Members come out in the map's key order, not in the order they arrived. The writer and
// AppendCompact both append to out, so the order of the calls is the order of the text.
std::string EncodeRawObject(const RawObject& obj) {
  std::string out;
  codec::Writer w(out);
  w.Char('{');
  bool first = true;
  for (const auto& [k, v] : obj) {
    if (!first) {
      w.Char(',');
    }
    first = false;
    w.String(k);
    w.Char(':');
    AppendCompact(out, v);
  }
  w.Char('}');
  return out;
}

// The folder path lexically cleaned, without a trailing separator (but "/").
std::string CleanPath(const std::string& p) {
  // Works on the text alone and resolves no links: "/tmp/x/../y/" becomes "/tmp/y", and an empty
  // path becomes ".".
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
  return s.empty() ? "." : s;
}

// Holds the whole file in memory. A read interrupted by a signal is repeated, and the descriptor
// stays the caller's to close.
base::Result<std::string> ReadAllFd(int fd, std::string_view name) {
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Fail(base::Wrapf(base::Errorf("read: {}", std::strerror(errno)), "write zip entry {}: {}",
                                    base::Quote(name)));
    }
    if (n == 0) {
      return data;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// The pointer only selects this overload by its type and is never read. The strings are the JSON
// names of the members.
const codec::RecordSpec<parametricExportManifest>& RecordSpecOf(const parametricExportManifest*) {
  using M = parametricExportManifest;
  static const codec::RecordSpec<M> spec{"parametricExportManifest",
                                         {
                                             codec::Field<&M::ExportManifest>("export_manifest"),
                                             codec::Field<&M::Files>("files"),
                                             codec::Field<&M::ArchiveFilename>("archive_filename"),
                                         }};
  return spec;
}

// The error_code form keeps a failed removal from throwing out of a destructor; the failure is
// only logged.
ParametricExportDir::~ParametricExportDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    base::Logf("vexoapi: failed to remove parametric export temp dir {}: {}", base::Quote(path_), ec.message());
  }
}

base::Result<PreparedParametricPayload> prepareParametricPayload(std::string_view body) {
  auto decoded = DecodeRawObject(body);
  if (!decoded) {
    return base::Fail(base::Wrapf(decoded.error(), "decode parametric JSON payload: {}"));
  }
  if (!*decoded) {
    return base::Fail("parametric JSON payload must be a JSON object");
  }
  RawObject& obj = **decoded;

  // Missing, null and false all mean no export. Another type is an error, so the string "true" is
  // refused and not taken as true.
  bool export_only = false;
  if (auto it = obj.find("export_only"); it != obj.end()) {
    auto v = codec::ParseDocument(it->second, false);
    if (v && v->is_boolean()) {
      export_only = v->get<bool>();
    } else if (!v || !v->is_null()) {
      std::string_view kind = !v ? "value" : v->is_string() ? "string" : v->is_number() ? "number"
                                                                      : v->is_array()  ? "array"
                                                                                       : "object";
      return base::Fail(base::Wrapf(base::Errorf("json: cannot unmarshal {} into Go value of type bool", kind),
                                    "invalid export_only value: {}"));
    }
  }

  PreparedParametricPayload out;
  if (export_only) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) {
      return base::Fail(base::Wrapf(base::Error(ec.message()), "create parametric export temp dir: {}"));
    }
    // mkdtemp needs the six X at the end and replaces them in place, so pattern holds the real
    // folder name afterwards.
    std::string pattern = fs::absolute(tmp, ec).string() + "/spindrake-export-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
      return base::Fail(base::Wrapf(Errno("mkdtemp", pattern), "create parametric export temp dir: {}"));
    }
    // Takes charge of the folder as soon as it exists, so that it is removed on every way out from
    // here.
    out.cleanup = std::make_unique<ParametricExportDir>(pattern);
    out.output_dir = pattern;
    std::string encoded_dir;
    codec::Writer(encoded_dir).String(pattern);
    // Kept alive in `encoded_dir` until the object is written below.
    obj["output_dir"] = encoded_dir;
    // Any output_dir the request brought has been replaced by now. {"w":1e2,"export_only":true} is
    // sent with export_only first, then output_dir, then w still spelled 1e2.
    out.payload = EncodeRawObject(obj);
    return out;
  }
  // With nothing to remove, the body goes on byte for byte, keeping its member order and white
  // space.
  if (obj.find("output_dir") == obj.end()) {
    out.payload = std::string(body);
    return out;
  }
  // Outside an export a request may not choose the folder: {"output_dir":"/x","w":1e2} is sent as
  // {"w":1e2}.
  obj.erase("output_dir");
  out.payload = EncodeRawObject(obj);
  return out;
}

// Ignores case and parameters, so "Application/JSON; charset=utf-8" matches, while
// "application/problem+json" does not.
bool isJSONContentType(std::string_view content_type) {
  std::string lowered(content_type);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string_view v = lowered;
  v = v.substr(0, v.find(';'));
  return base::TrimSpace(v) == "application/json";
}

namespace parametric_detail {

// The platform rule is an argument, so the drive-letter check can be used on any platform;
// isSafeManifestBasename passes the value for the platform built for.
bool IsSafeManifestBasename(std::string_view name, bool windows_paths) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  // The explicit length 3 keeps the zero byte in the set; a plain literal would end before it. The
  // backslash is refused on every platform.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return false;
  }
  if (windows_paths && name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return false;  // "C:name" is relative to a drive's own folder
  }
  return true;
}

}  // namespace parametric_detail

bool isSafeManifestBasename(std::string_view name) {
  return parametric_detail::IsSafeManifestBasename(name, kWindowsPaths);
}

// A name that fails is replaced whole by the default, not repaired. Line breaks and quotes are
// refused too, because the result goes into a header value.
std::string sanitizeParametricArchiveFilename(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  if (isSafeManifestBasename(t) && t.find_first_of("\r\n\"") == std::string_view::npos) {
    return std::string(t);
  }
  return std::string(kDefaultParametricArchiveName);
}

std::string parametricAttachmentDisposition(std::string_view name) {
  return "attachment; filename=" + base::Quote(sanitizeParametricArchiveFilename(name));
}

// folder_prefix must be the cleaned folder with a trailing slash, as buildParametricExportZip
// passes it. Without the slash, "/tmp/ab/f" would count as inside "/tmp/a".
base::Status appendManifestFileToZip(std::vector<base::ZipWriteEntry>& archive, const std::string& folder,
                                     const std::string& folder_prefix, std::string_view name) {
  const std::string q = base::Quote(name);
  if (!isSafeManifestBasename(name)) {
    return base::Fail(base::Errorf("invalid parametric export filename {}: must be a safe basename", q));
  }
  std::string path = CleanPath(folder + "/" + std::string(name));
  if (!path.starts_with(folder_prefix)) {
    return base::Fail(base::Errorf("invalid parametric export file path {}: escapes output directory", q));
  }
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused as not regular even when it
  // points to a regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Wrapf(Errno("lstat", path), "stat parametric export file {}: {}", q));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("parametric export file {} is not a regular file", q));
  }
  // Opened without following a link, and checked again on the descriptor,
  // so a file swapped for a link after the check is never read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return base::Fail(base::Wrapf(Errno("open", path), "open parametric export file {}: {}", q));
  }
  struct stat fst {};
  // Device and inode together identify a file, so this also refuses another regular file put in
  // place between lstat and open.
  if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
    return base::Fail(base::Errorf("parametric export file {} is not a regular file", q));
  }
  auto data = ReadAllFd(fd.get(), name);
  if (!data) {
    return base::Fail(data.error());
  }
  // Closed by hand so that an error can be reported; release() gives up ownership first, or the
  // guard would close the descriptor a second time.
  if (::close(fd.release()) != 0) {
    return base::Fail(base::Wrapf(Errno("close", path), "close parametric export file {}: {}", q));
  }
  for (const base::ZipWriteEntry& e : archive) {
    if (e.name == name) {
      return {};  // listed twice: the archive already holds it
    }
  }
  // The mask keeps the permission bits and drops the file type: 0100644 becomes 0644.
  archive.push_back(base::ZipWriteEntry{std::string(name), std::move(*data), static_cast<uint32_t>(fst.st_mode & 07777)});
  return {};
}

// Entries keep the manifest's order, and one bad file fails the whole archive, so a partial zip is
// never returned.
base::Result<std::string> buildParametricExportZip(const std::string& folder, const std::vector<std::string>& names) {
  std::string prefix = CleanPath(folder);
  if (!prefix.ends_with('/')) {
    prefix += '/';
  }
  std::vector<base::ZipWriteEntry> entries;
  for (const std::string& name : names) {
    if (auto s = appendManifestFileToZip(entries, folder, prefix, name); !s) {
      return base::Fail(s.error());
    }
  }
  auto zip = base::WriteZipBytes(entries);
  if (!zip) {
    return base::Fail(base::Wrapf(zip.error(), "finalize parametric export zip: {}"));
  }
  return zip;
}

base::Result<ParametricGenerateResponse> parametricReply(std::string body, std::string content_type,
                                                         std::string disposition, const std::string& output_dir) {
  if (!body.empty() && isJSONContentType(content_type)) {
    parametricExportManifest manifest;
    // A body that does not decode as a manifest, or whose export flag is not set, is an ordinary
    // reply and is not treated as an error.
    if (UnmarshalJSON(body, manifest) && manifest.ExportManifest) {
      // The files can only be read from the folder created for this request, so a manifest without
      // one cannot be served.
      if (output_dir.empty()) {
        return base::Fail("parametric export manifest received without front-end-owned output_dir");
      }
      if (manifest.Files.empty()) {
        return base::Fail("parametric export manifest contains no files");
      }
      auto zip = buildParametricExportZip(output_dir, manifest.Files);
      if (!zip) {
        return base::Fail(zip.error());
      }
      // Content type and disposition are set anew here, since those that came with the reply
      // described the manifest and not the zip.
      return ParametricGenerateResponse{std::move(*zip), "application/zip",
                                        parametricAttachmentDisposition(manifest.ArchiveFilename)};
    }
  }
  return ParametricGenerateResponse{std::move(body), std::move(content_type), std::move(disposition)};
}

}  // namespace spindrake::vexoapi
