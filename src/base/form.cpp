/*
 * Looks up fields in a submitted form and reads its checkbox and boolean words. Field lookups
 * share one presence test, except where the values themselves are needed, and both readers of
 * boolean words trim and lower-case a value before comparing it. Nothing here changes the form or
 * keeps state.
 */
#include "base/form.h"

#include "base/text_space.h"

namespace spindrake::base {

namespace {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool Present(const FormValues& form, std::string_view name) {
  // This map has no lookup by string_view, so a std::string key is built for it.
  auto it = form.find(std::string(name));
  return it != form.end() && !it->second.empty();
}

}  // namespace

bool hasFormField(const FormValues& form, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (Present(form, name)) {
      return true;
    }
  }
  return false;
}

std::string FormValue(const FormValues& form, std::string_view name) {
  auto it = form.find(std::string(name));
  if (it == form.end() || it->second.empty()) {
    return {};
  }
  return it->second.front();
}

bool isCheckboxChecked(const FormValues& form, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = form.find(std::string(name));
    if (it == form.end()) {
      continue;
    }
    // All values count, not just the first: a field holding "false" and then "on" is checked,
    // though FormValue gives "false".
    for (const auto& v : it->second) {
      std::string t = LowerASCII(TrimSpace(v));
      if (t == "true" || t == "on" || t == "1") {
        return true;
      }
    }
  }
  return false;
}

bool isCheckboxSent(const FormValues& form, std::string_view snakeKey, std::string_view camelKey) {
  return Present(form, snakeKey) || Present(form, camelKey) || Present(form, std::string(snakeKey) + "_present") ||
         Present(form, std::string(camelKey) + "Present");
}

std::optional<bool> ParseFormBool(std::string_view text) {
  std::string t = LowerASCII(TrimSpace(text));
  if (t == "true" || t == "yes" || t == "on" || t == "1") {
    return true;
  }
  if (t == "false" || t == "no" || t == "off" || t == "0") {
    return false;
  }
  // Blank text ends here too, so callers can tell "no answer" from false.
  return std::nullopt;
}

}  // namespace spindrake::base
