/*
 * Serves static files from a tree and builds asset URLs that carry a content hash. Each handler
 * wraps a treeServer, which cleans the request path, looks it up and then redirects, lists a
 * directory or sends a file. Separately, staticAssetURL asks staticAssetSHA for a hash, taken from
 * a copy on disk if there is one and from the embedded files otherwise, so changed content gets a
 * new URL. The hash caches and the registered content types are process-wide, each behind its own
 * mutex, while cached file contents belong to one treeServer.
 */
#include "server/static_assets.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <httplib.h>

#include "assets/assets.h"
#include "base/embedfs.h"
#include "base/files.h"
#include "base/utf8.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace spindrake::server {

namespace {

// The platform's built-in table; what start-up registers comes first.
const std::map<std::string, std::string, std::less<>>& builtinTypes() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return t;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// When the extension says nothing: text or bytes, judged from the start.
std::string sniffType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  if (!base::ValidUTF8(head)) {
    return "application/octet-stream";
  }
  for (unsigned char c : head) {
    // A zero byte is valid UTF-8, so the encoding check alone would let some binary data pass as
    // text.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void assetNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void serverError(httplib::Response& res) {
  res.status = 500;
  res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

// A redirect relative to the request's own address, query kept.
void localRedirect(const httplib::Request& req, httplib::Response& res, std::string location) {
  std::string_view target = req.target;
  // The query is appended with its question mark: a location of "css/" for a request to
  // "/static/css?x=1" becomes "css/?x=1".
  if (auto q = target.find('?'); q != std::string_view::npos) {
    location += target.substr(q);
  }
  res.status = 301;
  res.set_header("Location", location);
}

// Trailing slashes go first, so "/a/b/" gives "b". The path "/" gives an empty string.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
  }
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Covers both quote characters as well, so the result fits in element text and in a quoted
// attribute.
std::string assetHTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Percent-encodes each byte outside the kept set, so a space becomes "%20". Encoding "?", "#" and
// ":" matters for relative links: a file name holding one would otherwise be read as a query, a
// fragment or a scheme.
std::string hrefEscape(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == '/' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// One instance is shared by all requests to its handler, and after construction only files_
// changes, under mu_. Cached entries are not dropped or refreshed, so caching suits only a tree
// whose contents stay the same. A null tree answers every request with 404.
class treeServer {
 public:
  treeServer(std::shared_ptr<const base::FileTree> tree, bool cache) : tree_(std::move(tree)), cache_(cache) {}

  void Serve(const httplib::Request& req, httplib::Response& res, std::string_view path) {
    if (!tree_) {
      assetNotFound(res);
      return;
    }
    std::string upath = path.starts_with("/") ? std::string(path) : "/" + std::string(path);
    // A directory and its index page share one address: "/css/index.html" is sent to "./", which
    // the browser resolves to "/css/". This runs before the lookup, so it applies whether or not
    // the file exists.
    if (upath.ends_with("/index.html")) {
      localRedirect(req, res, "./");
      return;
    }
    // Rooted cleaning: ".." stops at the top of the tree.
    std::string rel = base::CleanSlashPath(upath);
    // The tree is asked for names without a leading slash, with "." for its root: "/css/a.css"
    // becomes "css/a.css".
    rel = rel == "/" ? "." : rel.substr(1);
    auto st = tree_->Stat(rel);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist) || base::Is(st.error(), base::ErrInvalidPath)) {
        assetNotFound(res);
      } else {
        serverError(res);
      }
      return;
    }
    if (st->isDir) {
      // Relative links on a directory page resolve against its parent unless the address ends in a
      // slash, so "/css" is first redirected to "css/".
      if (!upath.ends_with("/")) {
        localRedirect(req, res, baseName(upath) + "/");
        return;
      }
      std::string index = rel == "." ? "index.html" : rel + "/index.html";
      if (auto ist = tree_->Stat(index); ist && !ist->isDir) {
        serveFile(res, index);
        return;
      }
      listDir(res, rel);
      return;
    }
    // The opposite case, a file addressed as a directory: "/a.js/" is sent to "../a.js", which
    // resolves to "/a.js". The test uses upath because it still has the slash as requested.
    if (upath.ends_with("/")) {
      localRedirect(req, res, "../" + baseName(upath));
      return;
    }
    serveFile(res, rel);
  }

 private:
  // The contents are held either in bytes or in memory, and size is valid for both.
  struct file {
    std::string bytes;
    std::string type;
    // Kept assets live in a file in memory instead, sent by sendfile as a
    // file server sends its files: no copy through this process.
    std::shared_ptr<const base::UniqueFd> memory;
    std::uint64_t size = 0;
  };

  // Reading happens outside the lock, so a slow read does not hold up other files. Two first
  // requests may therefore both read the same file; the map keeps the first entry, and the other
  // request serves its own copy. A failed read returns null and is not cached, so the next request
  // tries again.
  std::shared_ptr<const file> load(const std::string& rel) {
    if (cache_) {
      std::shared_lock lock(mu_);
      if (auto it = files_.find(rel); it != files_.end()) {
        return it->second;
      }
    }
    auto data = tree_->ReadFile(rel);
    if (!data) {
      return nullptr;
    }
    auto f = std::make_shared<file>();
    f->type = contentTypeForName(rel);
    if (f->type.empty()) {
      f->type = sniffType(*data);
    }
    f->bytes = std::move(*data);
    // Taken now because the bytes may be released below.
    f->size = f->bytes.size();
    if (cache_ && !f->bytes.empty()) {
      // If no memory file can be made, the bytes stay where they are and serveFile sends them from
      // there.
      if (auto mem = base::MemoryFile("static:" + rel, f->bytes)) {
        f->memory = std::make_shared<const base::UniqueFd>(std::move(*mem));
        // Swapping with an empty string gives the storage back, whereas clear() may keep the
        // capacity.
        std::string().swap(f->bytes);
      }
    }
    if (cache_) {
      std::unique_lock lock(mu_);
      files_.emplace(rel, f);
    }
    return f;
  }

  void serveFile(httplib::Response& res, const std::string& rel) {
    auto f = load(rel);
    if (!f) {
      serverError(res);
      return;
    }
    // The status is left to the server, which answers 206 for a range.
    if (f->memory) {
      SetFileContent(res, f->memory, f->size, f->type);
      return;
    }
    // The pointer refers to the bytes but shares ownership of the whole file entry, so the
    // contents outlive this call for as long as the response holds it.
    SetSharedContent(res, std::shared_ptr<const std::string>(f, &f->bytes), f->type);
  }

  void listDir(httplib::Response& res, const std::string& rel) {
    auto entries = tree_->ReadDir(rel);
    if (!entries) {
      res.status = 500;
      res.set_content("Error reading directory\n", "text/plain; charset=utf-8");
      return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
      std::string name = e.isDir ? e.name + "/" : e.name;
      // The name is percent-encoded first and HTML-escaped second, since hrefEscape lets "&"
      // through: "a&b.txt" is linked as "a&amp;b.txt".
      body += "<a href=\"" + assetHTMLEscape(hrefEscape(name)) + "\">" + assetHTMLEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    res.set_content(body, "text/html; charset=utf-8");
  }

  std::shared_ptr<const base::FileTree> tree_;
  bool cache_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const file>> files_;  // guarded by mu_
};

// The lambda holds its own shared pointer, so the treeServer lives as long as any copy of the
// handler.
StaticHandler handlerOf(std::shared_ptr<treeServer> s) {
  return [s](const httplib::Request& req, httplib::Response& res, std::string_view path) { s->Serve(req, res, path); };
}

// Process-wide: embedded files cannot change.
std::shared_mutex& hashMu() {
  static std::shared_mutex mu;
  return mu;
}
std::unordered_map<std::string, std::string>& hashCache() {
  static std::unordered_map<std::string, std::string> c;  // guarded by hashMu()
  return c;
}

// Reads only the first six bytes of the digest, two digits each, so the buffer must hold at least
// six.
std::string hex12(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// An empty result means the digest failed; hashDiskCopy then stores nothing.
std::string hashBytes(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hex12(digest);
}

// Streams the embedded file through the digest; empty when it cannot be read.
std::string hashEmbedded(const std::string& rel) {
  // The unique_ptr frees the context on every early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string name = "static/" + rel;
  std::replace(name.begin(), name.end(), '\\', '/');
  auto st = assets::EmbeddedAssets().Stream(name, [&](std::string_view chunk) -> base::Status {
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) != 1) {
      return base::Fail(std::string("sha256 update failed"));
    }
    return {};
  });
  if (!st) {
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) {
    return {};
  }
  return hex12(digest);
}

// Hashes of files on disk, kept while a file keeps its size and modification
// time, so that a page render does not re-read every asset.
struct diskHash {
  struct timespec mtime {};
  off_t size = 0;
  std::string sha;
};
std::mutex& diskHashMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, diskHash>& diskHashes() {
  static std::unordered_map<std::string, diskHash> c;  // guarded by diskHashMu()
  return c;
}

bool sameStamp(const struct stat& st, const diskHash& h) {
  // Nanoseconds are compared too, so a rewrite of the same length within one second is noticed
  // where the file system records such fine times.
  return st.st_size == h.size && st.st_mtim.tv_sec == h.mtime.tv_sec && st.st_mtim.tv_nsec == h.mtime.tv_nsec;
}

// The hash of a regular file on disk, or empty when there is none or it
// cannot be read.
std::string hashDiskCopy(const std::string& path) {
  struct stat st {};
  // The stamp is taken before the read and checked again afterwards, so a hash is stored only when
  // both stamps agree.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  {
    // The lock is released before the file is read, so hashing one asset does not block lookups of
    // others. Two threads may hash the same file at once.
    std::lock_guard lock(diskHashMu());
    if (auto it = diskHashes().find(path); it != diskHashes().end() && sameStamp(st, it->second)) {
      return it->second.sha;
    }
  }
  auto data = base::ReadFile(path);
  if (!data) {
    return {};
  }
  std::string sha = hashBytes(*data);
  // A file rewritten while it was read keeps no entry; the next render reads it again.
  diskHash fresh{st.st_mtim, st.st_size, sha};
  struct stat after {};
  if (!sha.empty() && ::stat(path.c_str(), &after) == 0 && sameStamp(after, fresh)) {
    std::lock_guard lock(diskHashMu());
    diskHashes()[path] = std::move(fresh);
  }
  return sha;
}

}  // namespace

StaticHandler treeStaticHandler(std::shared_ptr<const base::FileTree> tree, bool cache) {
  return handlerOf(std::make_shared<treeServer>(std::move(tree), cache));
}

StaticHandler embeddedStaticHandler() {
  auto sub = assets::EmbeddedAssets().Sub("static");
  if (!sub) {
    // With no "static" directory embedded, the handler still exists and answers 404.
    return handlerOf(std::make_shared<treeServer>(nullptr, false));
  }
  return treeStaticHandler(std::shared_ptr<const base::FileTree>(std::move(*sub)), true);
}

StaticHandler diskStaticHandler(std::filesystem::path root) {
  // Caching is off, so an edited file is served on the next request.
  return treeStaticHandler(std::make_shared<base::DiskTree>(std::move(root)), false);
}

// Only the last dot of the last path element counts, so "three.min.js" is looked up as ".js".
// Registered types are tried first with the extension as written, then in lower case, and the
// built-in table comes last. An empty result makes load judge the type from the contents.
std::string contentTypeForName(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  std::string ext(base.substr(dot));
  if (std::string t = TypeByExtension(ext); !t.empty()) {
    return t;
  }
  if (std::string t = TypeByExtension(lowerASCII(ext)); !t.empty()) {
    return t;
  }
  const auto& builtin = builtinTypes();
  if (auto it = builtin.find(lowerASCII(ext)); it != builtin.end()) {
    return it->second;
  }
  return {};
}

// Accepts a URL path or a bare name: "/static/css/site.css?v=1", "static/css/site.css" and
// "css/site.css" all give "css/site.css".
std::string staticRelativePath(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path.starts_with("/")) {
    path.remove_prefix(1);
  }
  if (path.starts_with("static/")) {
    path.remove_prefix(7);
  }
  if (path.starts_with("/")) {
    path.remove_prefix(1);
  }
  return base::CleanSlashPath(path);
}

std::string staticAssetSHA(std::string_view path) {
  std::string rel = staticRelativePath(path);
  if (rel.empty() || rel == ".") {
    return {};
  }
  // A source checkout's copy wins, so that edits show at once.
  if (rel != ".." && !rel.starts_with("../") && !rel.starts_with("/")) {
    // These directories are relative, so they are found only when the process runs from a
    // directory that contains them.
    for (const char* dir : {"static", "vexo-web/static"}) {
      std::string p = std::string(dir) + "/" + rel;
      if (std::string sha = hashDiskCopy(p); !sha.empty()) {
        return sha;
      }
    }
  }
  {
    std::shared_lock lock(hashMu());
    if (auto it = hashCache().find(rel); it != hashCache().end() && !it->second.empty()) {
      return it->second;
    }
  }
  // Computed without the lock. Threads that miss together each hash the file and store the same
  // value, and a failure is not stored, so a later call tries again.
  std::string sha = hashEmbedded(rel);
  if (!sha.empty()) {
    std::unique_lock lock(hashMu());
    hashCache()[rel] = sha;
  }
  return sha;
}

void PrepareStaticAssetVersions() {
  // The few files of more than a megabyte (three's core, the geometry
  // module's wasm) are fetched by scripts without a version: hashing them
  // would be most of the work, for nothing.
  constexpr uint64_t kLargest = uint64_t{1} << 20;
  const base::ZipFS& tree = assets::EmbeddedAssets();
  // Called for its side effect of filling the hash caches, so that later page renders find them
  // ready. A file of exactly 1,048,576 bytes is still included.
  for (const std::string& file : tree.Files()) {
    if (!file.starts_with("static/")) {
      continue;
    }
    if (auto st = tree.Stat(file); st && st->size <= kLargest) {
      (void)staticAssetSHA(std::string_view(file).substr(7));
    }
  }
}

// Gives, for example, "/static/css/site.css?v=" followed by twelve hex digits. When no hash can be
// had, the URL is returned without a version.
std::string staticAssetURL(std::string_view path) {
  std::string rel = staticRelativePath(path);
  std::string url = "/static/" + rel;
  if (std::string sha = staticAssetSHA(rel); !sha.empty()) {
    url += "?v=" + sha;
  }
  return url;
}

namespace {

// Being local to functions, this mutex and the map below are built on first use, so types can be
// registered even while other static objects are being initialised.
std::mutex& typesMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string, std::less<>>& types() {
  static std::map<std::string, std::string, std::less<>> t;  // guarded by typesMu()
  return t;
}

}  // namespace

// The extension is stored exactly as given and must include its dot. Lower case is the useful
// form, because contentTypeForName falls back to it: ".glb" also serves "A.GLB", while ".GLB"
// matches only that spelling. Registering again replaces the earlier type.
void RegisterExtensionType(std::string_view ext, std::string_view type) {
  std::lock_guard lock(typesMu());
  types()[std::string(ext)] = std::string(type);
}

// Looks only at registered types, not the built-in table, and returns a copy made under the lock.
std::string TypeByExtension(std::string_view ext) {
  std::lock_guard lock(typesMu());
  auto it = types().find(ext);
  return it == types().end() ? std::string() : it->second;
}

}  // namespace spindrake::server
