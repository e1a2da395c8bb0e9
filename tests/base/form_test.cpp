/*
 * Checks how submitted form fields are read as booleans. The functions differ in what they ask:
 * whether a box is ticked, whether a field was sent at all, and which boolean a word means. The
 * distinction matters because browsers send nothing for an unticked box.
 */
#include "base/form.h"

#include <gtest/gtest.h>

namespace spindrake::base {
namespace {

// Values are compared without regard to case or surrounding spaces, so " ON " counts. "yes" does
// not, although ParseFormBool accepts it.
TEST(FormTest, CheckboxIsOnlyTrueOnOrOne) {
  struct Case {
    FormValues form;
    bool checked;
  };
  const std::vector<Case> cases = {
      {{{"box", {" ON "}}}, true},
      {{{"box", {"True"}}}, true},
      {{{"box", {"1"}}}, true},
      {{{"box", {"yes"}}}, false},
      {{{"box", {"checked"}}}, false},
      {{{"box", {""}}}, false},
      {{{"box", {"off", "on"}}}, true},  // any value counts
      {{{"boxCamel", {"on"}}}, true},    // any of the names
      {{{"other", {"on"}}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCheckboxChecked(c.form, {"box", "boxCamel"}), c.checked) << EncodeForm(c.form);
  }
}

TEST(FormTest, PresenceCountsEmptyValuesAndCompanions) {
  // A key with an empty string is present, while a key with no values at all is not.
  FormValues form = {{"empty", {""}}, {"noValues", {}}};
  EXPECT_TRUE(hasFormField(form, {"empty"}));
  EXPECT_FALSE(hasFormField(form, {"noValues", "missing"}));
  EXPECT_EQ(FormValue(form, "empty"), "");
  EXPECT_EQ(FormValue({{"k", {"a", "b"}}}, "k"), "a");

  // The companion's suffix follows the naming style: "_present" for the snake case name, "Present"
  // for the camel case one. Mixing them, as in "invertMotorX_present", does not count. The
  // companion's own value is ignored, even when empty.
  EXPECT_TRUE(isCheckboxSent({{"invert_motor_x_present", {"true"}}}, "invert_motor_x", "invertMotorX"));
  EXPECT_TRUE(isCheckboxSent({{"invertMotorXPresent", {""}}}, "invert_motor_x", "invertMotorX"));
  EXPECT_TRUE(isCheckboxSent({{"invertMotorX", {"on"}}}, "invert_motor_x", "invertMotorX"));
  EXPECT_FALSE(isCheckboxSent({{"invertMotorX_present", {"on"}}}, "invert_motor_x", "invertMotorX"));
  EXPECT_FALSE(isCheckboxSent({}, "invert_motor_x", "invertMotorX"));
}

TEST(FormTest, LooseBooleanWords) {
  for (std::string_view t : {"true", " YES ", "On", "1"}) {
    EXPECT_EQ(ParseFormBool(t), true) << t;
  }
  for (std::string_view t : {"false", "no", "OFF", " 0"}) {
    EXPECT_EQ(ParseFormBool(t), false) << t;
  }
  // Unknown words give nullopt and not false, so a caller can tell a typing error from a refusal.
  for (std::string_view t : {"", "y", "2", "truee"}) {
    EXPECT_EQ(ParseFormBool(t), std::nullopt) << t;
  }
}

}  // namespace
}  // namespace spindrake::base
