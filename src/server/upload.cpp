/*
 * Reads a multipart upload, either from a body lent by the router or from one already in memory,
 * and takes the files out of the finished form. Lent bodies form a stack per thread, which
 * readMultipartUpload searches by the request's address before it feeds the bytes to a
 * MultipartParser. From the form, singleUploadFile offers a lone drawing file without reading it
 * whole, while collectUploadedFiles reads each file into memory. Both choose and name files
 * through the same two helpers, so they agree on order and names.
 */
#include "server/upload.h"

#include <httplib.h>

#include <charconv>

#include "base/files.h"
#include "server/http_server_impl.h"
#include "server/routes.h"

namespace spindrake::server {

namespace {

// Innermost lent body of this thread, linked to the outer ones through outer_. Being thread-local
// it needs no lock, but no other thread can find the body.
thread_local StreamedBody* currentBody = nullptr;

app::UploadRefusal refuse(int status, std::string message) { return app::UploadRefusal{status, std::move(message)}; }

}  // namespace

// ---- the body of a streamed route ----

StreamedBody::StreamedBody(const httplib::Request& req, const httplib::ContentReader& r, std::size_t m)
    : reader(r), max(m), req_(&req), outer_(currentBody) {
  currentBody = this;
}

// Pops what the constructor pushed, so nested bodies must end in reverse order on the thread that
// made them.
StreamedBody::~StreamedBody() { currentBody = outer_; }

StreamedBody* StreamedBody::For(const httplib::Request& req) {
  for (StreamedBody* b = currentBody; b != nullptr; b = b->outer_) {
    // Addresses are compared, not contents: a copy of the request finds no body.
    if (b->req_ == &req) {
      return b;
    }
  }
  return nullptr;
}

FormRead readMultipartUpload(const httplib::Request& creq, MultipartLimits limits) {
  FormRead out;
  // The request belongs to this call; its Content-Type is lent below.
  auto& req = const_cast<httplib::Request&>(creq);
  const std::string contentType = req.get_header_value("Content-Type");
  StreamedBody* lent = StreamedBody::For(req);
  // A lent max of 0 sets no bound of its own, so kUploadBodyLimit applies.
  const std::size_t max = lent != nullptr && lent->max != 0 ? lent->max : kUploadBodyLimit;
  if (lent != nullptr && req.has_header("Content-Length")) {
    const std::string len = req.get_header_value("Content-Length");
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // The whole value must be a number that fits 64 bits: "12x" stops before the end and an empty
    // value sets ec, and both are Malformed.
    if (ec != std::errc() || p != len.data() + len.size()) {
      out.outcome = FormReadOutcome::Malformed;
      return out;
    }
    if (n > max) {
      out.outcome = FormReadOutcome::TooLarge;
      return out;
    }
    // A body that cannot fit the memory budget spills its files from their
    // first byte, rather than growing them in memory and then moving them.
    if (n > limits.memoryBudget) {
      limits.memoryBudget = 0;
    }
  }
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) {
    out.outcome = FormReadOutcome::Malformed;
    out.err = boundary.error();
    return out;
  }
  MultipartParser parser(*boundary, std::move(limits));
  base::Error parseErr;
  if (lent == nullptr) {
    if (auto st = parser.Write(req.body); !st) {
      parseErr = st.error();
    }
  } else {
    // The HTTP library would parse a form itself, whole in memory; under
    // another type the raw bytes come to us as they arrive.
    req.headers.erase("Content-Type");
    req.headers.emplace("Content-Type", "application/octet-stream");
    std::size_t total = 0;
    bool over = false;
    const bool ok = lent->reader([&](const char* data, std::size_t n) {
      // total never passes max, so this subtraction cannot wrap. With max 100 and total 90, a
      // piece of 11 bytes sets over and stops the reader before the parser sees it.
      if (n > max - total) {
        over = true;
        return false;
      }
      total += n;
      if (auto st = parser.Write(std::string_view(data, n)); !st) {
        parseErr = st.error();
        return false;
      }
      return true;
    });
    // Restored ahead of the returns below, so that later users of the request see the type the
    // client sent.
    req.headers.erase("Content-Type");
    req.headers.emplace("Content-Type", contentType);
    if (over) {
      out.outcome = FormReadOutcome::TooLarge;
      return out;
    }
    // The callback can also stop the reader, but then over or parseErr is set; what remains is a
    // failure of the read itself.
    if (!ok && parseErr.empty()) {
      out.outcome = FormReadOutcome::Malformed;
      out.err = base::Error("failed to read request body");
      return out;
    }
    lent->consumed = ok;
  }
  if (parseErr.empty()) {
    auto form = parser.Finish();
    if (form) {
      out.outcome = FormReadOutcome::Complete;
      out.form = std::move(*form);
      return out;
    }
    parseErr = form.error();
  }
  out.err = parseErr;
  // Breaking the parser's own limits counts as Malformed here; TooLarge is kept for a body over
  // max.
  out.outcome = parseErr.Is(ErrMultipartMalformed) || parseErr.Is(ErrMultipartTooLarge) ? FormReadOutcome::Malformed
                                                                                         : FormReadOutcome::Failed;
  return out;
}

// ---- the files of the form ----

namespace {

// "files" is used only when "file" is empty, but the markings fields are added in either case: two
// files under "files" and one under "markings" make three.
std::vector<const MultipartFile*> uploadFilesOf(const MultipartForm& form) {
  std::vector<const MultipartFile*> files = form.Files("file");
  if (files.empty()) {
    files = form.Files("files");
  }
  for (const char* field : {"markings_file", "markings"}) {
    auto more = form.Files(field);
    files.insert(files.end(), more.begin(), more.end());
  }
  return files;
}

std::string uploadNameOf(const MultipartFile& f) { return base::SafeFileName(app::lastPathElement(f.filename)); }

}  // namespace

// Failures to open or read give nullopt just as an unsuitable file does; collectUploadedFiles is
// where such failures get a status and message.
std::optional<SingleUploadFile> singleUploadFile(const MultipartForm& form) {
  const app::UploadFaultsForTest injected = app::injectedUploadFaults();
  const std::vector<const MultipartFile*> files = uploadFilesOf(form);
  if (files.size() != 1 || injected.openFails || injected.readFails) {
    return std::nullopt;
  }
  const MultipartFile& f = *files.front();
  std::string name = uploadNameOf(f);
  // Hidden companions of another system stay with the road that skips them.
  if (f.size() == 0 || name.starts_with("._") || !app::isModelFileName(name) || !f.Open()) {
    return std::nullopt;
  }
  // Four bytes show the ZIP signature, so an archive named "part.step" is turned away despite its
  // extension.
  auto head = f.ReadPrefix(4);
  if (!head || *head == std::string_view("PK\x03\x04", 4)) {
    return std::nullopt;
  }
  app::UploadFile file;
  file.size = static_cast<int64_t>(f.size());
  file.sha256 = f.sha256();
  file.head = std::move(*head);
  file.placeAt = [&f](const std::string& path) { return f.SaveAs(path); };
  return SingleUploadFile{std::move(name), std::move(file)};
}

app::UploadResult<std::vector<app::uploadedFileEntry>> collectUploadedFiles(const MultipartForm& form) {
  const app::UploadFaultsForTest injected = app::injectedUploadFaults();
  std::vector<const MultipartFile*> files = uploadFilesOf(form);
  std::vector<app::uploadedFileEntry> out;
  out.reserve(files.size());
  for (const MultipartFile* f : files) {
    if (injected.openFails || !f->Open()) {
      return std::unexpected(refuse(400, "Failed to open uploaded file"));
    }
    auto data = injected.readFails ? base::Result<std::string>(std::unexpected(base::Error("injected")))
                                   : f->ReadAll();
    if (!data) {
      return std::unexpected(refuse(500, "Failed to read file"));
    }
    out.push_back(app::uploadedFileEntry{uploadNameOf(*f), std::move(*data)});
  }
  // Failures have returned already, so an empty list means that none of the four fields held a
  // file.
  if (out.empty()) {
    return std::unexpected(refuse(400, "Missing file in upload"));
  }
  return out;
}

}  // namespace spindrake::server
