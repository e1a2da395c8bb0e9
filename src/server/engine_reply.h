#pragma once

// Plain-text answers of the handlers that relay an engine call: the
// engine's refusal keeps its status and message, anything else is 502.

#include <string>
#include <string_view>

#include "base/error.h"

namespace httplib {
struct Response;
struct Request;
}  // namespace httplib

namespace spindrake::server {

// An APIError with a status from 400 to 599 answers that status and its
// message; any other failure 502 with the error's text.
void writeEngineFailure(httplib::Response& res, const base::Error& err);

// The answer to a failed call of the application services: a store's
// validation failure 400, a built-in machine profile 403, a missing record
// 404 (tested in that order, so a class wins over a wrapped engine record),
// then as writeEngineFailure. Plain text with the error's text.
void writeAPIError(httplib::Response& res, const base::Error& err);

// A JSON text as the reply: <, > and & escaped so that it can never end a
// script element, and a line break.
void writeJSONText(httplib::Response& res, int status, std::string_view json);
// The same for a record's encoding; a failed encoding answers 500 and is
// handed back for the caller to record.
base::Status writeJSONReply(httplib::Response& res, int status, base::Result<std::string> json);
// As writeJSONReply, for a large text the record writer wrote from values
// alone (no JSON passed through as it came), which it escaped as it wrote,
// into a buffer from takeAnswerBuffer: it is not read again, and its buffer
// is kept for the next such answer once this one is sent.
base::Status writeEscapedJSONReply(httplib::Response& res, int status, base::Result<std::string> json);
// An empty buffer with room an earlier large answer left, so that writing
// one does not fault its pages in anew each time.
std::string takeAnswerBuffer();

// The body moved into the answer (httplib's set_content copies it), with
// its content type.
void setContent(httplib::Response& res, std::string body, std::string_view contentType);

// Plain text with a status, as browsers expect of an error answer.
void writePlainError(httplib::Response& res, int status, std::string_view message);

// Whether the request's Accept header asks for JSON.
bool acceptsJSON(const httplib::Request& req);

// Whether the request's body is JSON by its Content-Type.
bool isJSONRequest(const httplib::Request& req);

}  // namespace spindrake::server
