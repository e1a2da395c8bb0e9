#pragma once

#include <map>
#include <string>

#include "web/template/ast.h"

namespace spindrake::web::tmpl {

struct Set::Impl {
  FuncMap funcs;  // identifiers of the trees point into this map
  internal::TreeMap trees;
  // Templates that failed contextual escaping, with the error.
  std::map<std::string, std::string, std::less<>> escape_errors;
  Mode mode = Mode::kHTML;
};

namespace internal {

// Runs one template of the set; appends to `out` (the caller drops it on error).
base::Status ExecuteTree(const Set::Impl& set, const Tree& tree, const Value& dot, std::string& out);

}  // namespace internal

}  // namespace spindrake::web::tmpl
