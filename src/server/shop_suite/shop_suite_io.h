#pragma once

// What the shop-suite handlers read of a request: the session and job ids
// of their paths, and an uploaded file (the logo, a BOM CSV) sent either
// as a multipart form or as the raw body, under the suite's limits. No HTTP
// library headers here.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::server {

// JSON bodies of the suite; the CSV apply body; an uploaded file; the
// multipart body that carries one.
inline constexpr std::size_t kShopJSONBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kShopApplyBodyLimit = std::size_t{2} << 20;
inline constexpr std::size_t kShopUploadFileLimit = std::size_t{2} << 20;
inline constexpr std::size_t kShopUploadBodyLimit = kShopUploadFileLimit + (std::size_t{64} << 10);

// The body passed the route's bound (answered 413).
inline const base::ErrorClass ErrShopBodyTooLarge{"http: request body too large"};

// The session id of "/process/<id><suffix>" (also under "/api"), from the
// decoded path: one segment, not "." or "..".
std::optional<std::string> extractCommercialProcessID(std::string_view path, std::string_view suffix);

// The ids of ".../process/<id>/bom/batch-export[/<job>[/download]]", each
// percent-decoded once from the path as it was sent.
struct BatchExportRoute {
  std::string processID;
  std::string jobID;  // empty for the start route
  bool download = false;
};
std::optional<BatchExportRoute> parseBatchExportRoute(std::string_view rawPath);

// The type of an image by its signature (PNG, JPEG, GIF), else
// "application/octet-stream".
std::string sniffContentType(std::string_view bytes);

// An uploaded file's first kShopUploadFileLimit + 1 bytes (one more than
// allowed, so that the caller sees an oversized file).
struct ShopUpload {
  bool multipart = false;
  std::string bytes;
  // The request's Content-Type, or the file part's for a form, trimmed and
  // in lower case.
  std::string contentType;
};

// How a multipart upload names its file and its refusals.
struct ShopUploadForm {
  std::vector<std::string_view> fields;  // tried in order
  std::string_view invalidPrefix;        // "invalid multipart logo upload"
  std::string_view missingPrefix;        // "missing 'logo' form file"
};

// Reads the file from a "multipart/form-data" body (under
// kShopUploadBodyLimit) or takes the raw body. A body over its bound fails
// with ErrShopBodyTooLarge.
base::Result<ShopUpload> readShopUpload(const httplib::Request& req, const ShopUploadForm& form);

// The bounded JSON body of a route whose router hands over one byte more
// than `limit`: fails with ErrShopBodyTooLarge when it is longer.
base::Result<std::string_view> shopJSONBody(const httplib::Request& req, std::size_t limit);

// A download: the type, `attachment; filename="<name>"` (the name reduced
// to safe characters), its length, no caching, and the bytes, sent from
// `body` without a copy.
void writeShopDownload(httplib::Response& res, std::string_view contentType, std::string_view fileName,
                       std::shared_ptr<const std::string> body);
// A PDF download named `prefix` + token + ".pdf": the token is `name`
// reduced to ASCII letters, digits, '-' and '_', or `fallback` so reduced
// when nothing of `name` is left.
void writeShopPDF(httplib::Response& res, std::string_view prefix, std::string_view name, std::string_view fallback,
                  std::string pdf);

}  // namespace spindrake::server
