#pragma once

// Plain-text answers of the handlers that relay an engine call: the
// engine's refusal keeps its status and message, anything else is 502.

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

// Plain text with a status, as browsers expect of an error answer.
void writePlainError(httplib::Response& res, int status, std::string_view message);

// A route whose handler is not built yet: 501 "not implemented yet". The
// change that builds one replaces its placeholder where it stands.
void writeNotBuiltYet(httplib::Response& res);

// Whether the request's Accept header asks for JSON.
bool acceptsJSON(const httplib::Request& req);

// Whether the request's body is JSON by its Content-Type.
bool isJSONRequest(const httplib::Request& req);

}  // namespace spindrake::server
