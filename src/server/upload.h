#pragma once

// Reading an upload's form: the body a streamed route lends its handler,
// the multipart form read from it under its bound, and the files taken out
// of the form. What the files are is app/upload_files.h's business. No HTTP
// library headers here.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/session_workflows.h"
#include "app/upload_files.h"
#include "base/error.h"
#include "server/multipart.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace spindrake::server {

// ---- the body of a streamed route ----

// The router lends a streamed route's unread body to its handler for the
// length of one handler call, on the handler's own thread.
class StreamedBody {
 public:
  StreamedBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t max);
  ~StreamedBody();
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;

  // The body lent for `req`, or null.
  static StreamedBody* For(const httplib::Request& req);

  const httplib::ContentReader& reader;
  const std::size_t max;
  // Set by the handler once the whole body was read; otherwise the router
  // closes the connection, since the rest cannot be taken as a request.
  bool consumed = false;

 private:
  const httplib::Request* req_;
  StreamedBody* outer_;
};

enum class FormReadOutcome { Complete, TooLarge, Malformed, Failed };

struct FormRead {
  FormReadOutcome outcome = FormReadOutcome::Malformed;
  MultipartForm form;
  base::Error err;
};

// Reads the request's multipart form: from the lent body when there is one
// (bounded by its `max`), else from req.body. A declared length over the
// bound is refused before anything is read.
FormRead readMultipartUpload(const httplib::Request& req, MultipartLimits limits = {});

// ---- the files of the form ----

// The files of "file" (or, when it has none, "files"), then "markings_file"
// and "markings", each field in form order, read whole.
app::UploadResult<std::vector<app::uploadedFileEntry>> collectUploadedFiles(const MultipartForm& form);

// An upload of one STEP, DXF or SVG file (no archive by its first bytes),
// as a file the bundle takes over without reading it whole; none for every
// other upload. The source refers to `form`, which must outlive it.
struct SingleUploadFile {
  std::string name;  // as collectUploadedFiles names it
  app::UploadFile file;
};
std::optional<SingleUploadFile> singleUploadFile(const MultipartForm& form);

}  // namespace spindrake::server
