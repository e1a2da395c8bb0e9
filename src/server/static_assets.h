#pragma once

// The static files of the browser interface: a file server over the
// embedded "static" folder (or, in development, the one on disk), and the
// content-hash versions that asset URLs carry. No HTTP library headers here.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::base {
class FileTree;
}

namespace spindrake::server {

// Serves `path` (the request path with the mount prefix removed) from a
// tree: GET and HEAD, the type from the extension, byte ranges, folder
// listings and index pages, 404 for what is not there. Cleaned paths only
// ever name entries inside the tree.
using StaticHandler = std::function<void(const httplib::Request&, httplib::Response&, std::string_view path)>;

// Over the "static" folder of the embedded assets; every request answers
// 404 when that folder is missing. Embedded files are read once and kept.
StaticHandler embeddedStaticHandler();
// Over a folder on disk, read on every request.
StaticHandler diskStaticHandler(std::filesystem::path root);
// Over any tree (tests); `cache` keeps file contents after the first read.
StaticHandler treeStaticHandler(std::shared_ptr<const base::FileTree> tree, bool cache);

// The platform's extension-to-type table used for static files; start-up
// registers what the platform lacks.
void RegisterExtensionType(std::string_view ext, std::string_view type);
std::string TypeByExtension(std::string_view ext);

// The content type for a file name's extension ("application/wasm" for
// ".wasm"; the table registered at start-up first), or empty.
std::string contentTypeForName(std::string_view name);

// The asset path that versions and URLs are built from: the query cut off,
// one "/", "static/" and "/" removed from the front, cleaned ("." if empty).
std::string staticRelativePath(std::string_view path);

// The first 12 hexadecimal digits of the asset's SHA-256: the copy under
// "static" or "vexo-web/static" of the working directory when one can be
// read (kept while its size and modification time stay), else the embedded
// file (cached). Empty when missing.
std::string staticAssetSHA(std::string_view path);

// "/static/<path>" with "?v=<12 hex>" when the asset has a version.
std::string staticAssetURL(std::string_view path);

// Works out the versions of the embedded static assets ahead of the first
// page, which otherwise hashes each file it names. Safe beside page renders.
void PrepareStaticAssetVersions();

}  // namespace spindrake::server
