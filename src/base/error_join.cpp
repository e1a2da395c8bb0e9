/*
 * Folds several errors into one whose payload is the list itself, and searches that list by class.
 * A joined error has neither cause nor class, so plain Is cannot see its members; IsAny recurses
 * into them.
 */
#include "base/error_join.h"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace spindrake::base {

std::optional<Error> JoinErrors(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return e.empty(); });
  if (errors.empty()) {
    return std::nullopt;
  }
  if (errors.size() == 1) {
    return errors.front();
  }
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const auto& e : errors) {
    texts.push_back(e.message());
  }
  std::string text = fmt::format("{}", fmt::join(texts, "\n"));
  return Error::FromValue(JoinedErrorList{std::move(errors)}, std::move(text));
}

std::vector<Error> JoinedErrors(const Error& err) {
  // As also follows causes, so a wrapped joined error still yields its members, without the
  // wrapper's text.
  if (const auto* list = err.As<JoinedErrorList>()) {
    return list->errors;
  }
  return {err};
}

bool IsAny(const Error& err, const ErrorClass& cls) {
  if (err.Is(cls)) {
    return true;
  }
  if (const auto* list = err.As<JoinedErrorList>()) {
    for (const auto& e : list->errors) {
      if (IsAny(e, cls)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace spindrake::base
