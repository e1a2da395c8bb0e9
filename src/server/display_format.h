#pragma once

// How sizes, units and plain values are shown on the pages: nominal inch
// sizes and gauges the way a fabrication shop names them, the one test of
// the unit system, and the lenient number reading of the page functions.

#include <string>
#include <string_view>

#include "base/json.h"
#include "web/template/template.h"

namespace spindrake::server {

// A size in mm as a nominal inch label (2"), whole mm ("30mm") or "60.3mm".
std::string formatProfileDimension(double mm);
// A wall or sheet thickness as a gauge label (.125"), whole mm or "5.50mm".
std::string formatProfileThickness(double mm);
// The same two in millimetres only, for a session shown in mm: "51mm",
// "50.8mm"; a thickness "3.18mm".
std::string formatMetricDimension(double mm);
std::string formatMetricThickness(double mm);

// True for "in", "inch", "inches", "imperial" and "g20" in any case, with
// surrounding white space ignored; a value that is no text is tested by its
// printed form, and an absent value is never imperial.
bool isImperialUnit(const web::tmpl::Value& v);
bool isImperialUnit(const base::Json& v);
bool isImperialUnitText(std::string_view text);

// A number from a value of any kind: numbers as they are, text that spells a
// number (not trimmed), else 0.
double toFloat(const web::tmpl::Value& v);
double toFloat(const base::Json& v);

// The printed form of a value as the page functions compare it: text as it
// is, numbers in their shortest form, "<nil>" for an absent value.
std::string defaultTextForm(const web::tmpl::Value& v);

// The number value of a page function argument: integers and floating values
// count, everything else (text, booleans, absent values) is 0.
double numberValue(const web::tmpl::Value& v);
double numberValue(const base::Json& v);

// A numeric member of a record object (0 when missing or not a number).
double memberNumber(const base::Json& obj, std::string_view key);

}  // namespace spindrake::server
