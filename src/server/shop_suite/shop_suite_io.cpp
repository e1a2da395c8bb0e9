/*
 * Turns request paths and bodies into checked values for the shop-suite handlers, and writes their
 * file answers. A path that does not fit its route yields nullopt. Uploads split on Content-Type:
 * a form goes through the multipart reader, anything else is taken as the raw file, and both end
 * in a ShopUpload whose size the caller still has to compare with the limit. PDF answers get their
 * name first and then go through the general download writer.
 */
#include "server/shop_suite/shop_suite_io.h"

#include <httplib.h>

#include "app/download_names.h"
#include "app/shop_suite_services.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "server/http_server.h"
#include "server/path_segment.h"
#include "server/upload.h"

namespace spindrake::server {

namespace {

constexpr std::string_view kBatchExportSegment = "/bom/batch-export";
constexpr std::string_view kDownloadSuffix = "/download";
// One byte more than a file may hold, so that an oversized one shows.
constexpr std::size_t kUploadReadBytes = kShopUploadFileLimit + 1;

// The slash test runs on the text as sent, before decoding: "a/b" is refused as two segments,
// while "a%2Fb" is one segment and gives "a/b".
std::optional<std::string> decodedSegment(std::string_view raw) {
  if (raw.empty() || raw.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  auto decoded = base::PathUnescape(raw);
  if (!decoded || decoded->empty()) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::string lowerTrimmed(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// The first `n` bytes of the body: the streamed body the router lends, read
// no further than that, else the body it read already.
base::Result<std::string> rawBodyPrefix(const httplib::Request& req, std::size_t n) {
  StreamedBody* lent = StreamedBody::For(req);
  if (lent == nullptr) {
    return req.body.substr(0, n);
  }
  std::string out;
  bool stopped = false;
  // Returning false from the callback makes the reader report failure, so `stopped` tells a
  // deliberate stop from a failed read. `n - out.size()` cannot wrap, because reading ends as soon
  // as `out` holds n bytes.
  const bool ok = lent->reader([&](const char* data, std::size_t len) {
    const std::size_t take = std::min(len, n - out.size());
    out.append(data, take);
    if (out.size() >= n) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!ok && !stopped) {
    return base::Fail("failed to read request body");
  }
  // Whatever is left unread closes the connection after the answer.
  lent->consumed = ok;
  return out;
}

base::Result<ShopUpload> readMultipartFile(const httplib::Request& req, const ShopUploadForm& spec) {
  MultipartLimits limits;
  limits.memoryBudget = kShopUploadFileLimit;
  FormRead read = readMultipartUpload(req, limits);
  if (read.outcome == FormReadOutcome::TooLarge) {
    return base::Fail(base::Error(ErrShopBodyTooLarge));
  }
  if (read.outcome != FormReadOutcome::Complete) {
    const base::Error cause = read.err.empty() ? base::Error("malformed form") : read.err;
    return base::Fail(base::Wrapf(cause, "{}: {}", spec.invalidPrefix));
  }
  const MultipartFile* file = nullptr;
  // The first field that carries a file wins; further files, in that field or in later ones, are
  // ignored.
  for (std::string_view field : spec.fields) {
    if (auto files = read.form.Files(field); !files.empty()) {
      file = files.front();
      break;
    }
  }
  if (file == nullptr) {
    return base::Fail(fmt::format("{}: http: no such file", spec.missingPrefix));
  }
  auto bytes = file->ReadPrefix(kUploadReadBytes);
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  return ShopUpload{.multipart = true, .bytes = std::move(*bytes), .contentType = lowerTrimmed(file->contentType)};
}

}  // namespace

std::optional<std::string> extractCommercialProcessID(std::string_view path, std::string_view suffix) {
  if (path.starts_with("/api")) {
    path.remove_prefix(4);
  }
  constexpr std::string_view kPrefix = "/process/";
  // The size test keeps prefix and suffix from sharing a slash. With suffix "/quote",
  // "/process/quote" passes both text tests but has 14 characters where 9 + 6 = 15 are needed;
  // without the test the length below would wrap and "quote" would pass as an id.
  if (!path.starts_with(kPrefix) || !path.ends_with(suffix) || path.size() < kPrefix.size() + suffix.size()) {
    return std::nullopt;
  }
  path = path.substr(kPrefix.size(), path.size() - kPrefix.size() - suffix.size());
  auto id = singlePathSegment(path);
  if (!id || *id == "." || *id == "..") {
    return std::nullopt;
  }
  return id;
}

std::optional<BatchExportRoute> parseBatchExportRoute(std::string_view path) {
  if (path.starts_with("/api/process/")) {
    path.remove_prefix(std::string_view("/api/process/").size());
  } else if (path.starts_with("/process/")) {
    path.remove_prefix(std::string_view("/process/").size());
  } else {
    return std::nullopt;
  }
  // The first match splits the path: "s1/bom/batch-export/j1/download" gives the session "s1" and
  // leaves "/j1/download". A match at 0 means the session id is missing.
  const std::size_t at = path.find(kBatchExportSegment);
  if (at == std::string_view::npos || at == 0) {
    return std::nullopt;
  }
  BatchExportRoute out;
  auto pid = decodedSegment(path.substr(0, at));
  if (!pid) {
    return std::nullopt;
  }
  out.processID = std::move(*pid);
  std::string_view rest = path.substr(at + kBatchExportSegment.size());
  if (rest.empty()) {
    return out;
  }
  if (rest.size() < 2 || rest.front() != '/') {
    return std::nullopt;
  }
  std::string_view job = rest.substr(1);
  // 9 is the length of "/download". "j1/download" becomes job "j1" with the flag set, whereas a
  // bare "download" has 8 characters and is taken as a job id.
  if (job.size() >= 9 && job.ends_with(kDownloadSuffix)) {
    job.remove_suffix(kDownloadSuffix.size());
    out.download = true;
  }
  auto jobID = decodedSegment(job);
  if (!jobID) {
    return std::nullopt;
  }
  out.jobID = std::move(*jobID);
  return out;
}

std::string sniffContentType(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    return "image/png";
  }
  if (bytes.starts_with("\xFF\xD8\xFF")) {
    return "image/jpeg";
  }
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
    return "image/gif";
  }
  return "application/octet-stream";
}

base::Result<ShopUpload> readShopUpload(const httplib::Request& req, const ShopUploadForm& form) {
  const std::string type = lowerTrimmed(req.get_header_value("Content-Type"));
  if (type.starts_with("multipart/form-data")) {
    return readMultipartFile(req, form);
  }
  // An oversized raw file is not an error here: it comes back cut to 2,097,153 bytes, one above
  // the limit.
  auto bytes = rawBodyPrefix(req, kUploadReadBytes);
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  return ShopUpload{.multipart = false, .bytes = std::move(*bytes), .contentType = type};
}

base::Result<std::string_view> shopJSONBody(const httplib::Request& req, std::size_t limit) {
  // A body of exactly `limit` bytes passes. The returned view points into `req.body`, so it must
  // not outlive the request.
  if (req.body.size() > limit) {
    return base::Fail(base::Error(ErrShopBodyTooLarge));
  }
  return std::string_view(req.body);
}

void writeShopDownload(httplib::Response& res, std::string_view contentType, std::string_view fileName,
                       std::shared_ptr<const std::string> body) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"" + app::safeDownloadName(fileName) + "\"");
  res.set_header("Cache-Control", "no-store");
  SetSharedContent(res, std::move(body), std::string(contentType));
}

void writeShopPDF(httplib::Response& res, std::string_view prefix, std::string_view name, std::string_view fallback,
                  std::string pdf) {
  std::string token = app::SanitizeFilenameToken(name);
  // If the fallback is reduced to nothing as well, the file is named `prefix` + ".pdf".
  if (token.empty()) {
    token = app::SanitizeFilenameToken(fallback);
  }
  writeShopDownload(res, "application/pdf", std::string(prefix) + token + ".pdf",
                    std::make_shared<const std::string>(std::move(pdf)));
}

}  // namespace spindrake::server
