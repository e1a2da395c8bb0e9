#pragma once
// Reading submitted HTML form values. A key is present when it carries at
// least one value, even an empty one; its value is its first value.
//
// Checkboxes come with a hidden companion field, named after the snake key
// plus "_present" or the camel key plus "Present", so that an unticked box
// (which browsers do not send) can be told from a form without the box.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/gofmt.h"

namespace spindrake::base {

bool hasFormField(const FormValues& form, std::initializer_list<std::string_view> names);

// The first value of `name`, or empty text when it is absent.
std::string FormValue(const FormValues& form, std::string_view name);

// True at the first value of the named fields, in order, that is "true",
// "on" or "1" once trimmed and lower-cased ("yes" is not a checkbox value).
bool isCheckboxChecked(const FormValues& form, std::initializer_list<std::string_view> names);

// Whether a checkbox was on the submitted form: the box itself under its
// snake or camel key, or its hidden companion.
bool isCheckboxSent(const FormValues& form, std::string_view snakeKey, std::string_view camelKey);

// A loose boolean word: true/false, yes/no, on/off, 1/0, trimmed, in any
// letter case; anything else is none.
std::optional<bool> ParseFormBool(std::string_view text);

}  // namespace spindrake::base
