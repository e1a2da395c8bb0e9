#pragma once
// Money of quotes, in whole cents.

#include <algorithm>
#include <compare>
#include <cstdint>

namespace spindrake::shopsuite {

// Amounts beyond this (about 90 trillion in the currency unit) are held
// there, so cents stay exact in a double and sums cannot overflow.
inline constexpr std::int64_t kMaxCents = (std::int64_t{1} << 53) - 1;

// An amount in whole cents. Written to JSON as a number of the currency
// unit (119.1 for 11910 cents).
struct Money {
  std::int64_t cents = 0;
  double Amount() const { return static_cast<double>(cents) / 100.0; }
  friend Money operator+(Money a, Money b) { return {std::clamp(a.cents + b.cents, -kMaxCents, kMaxCents)}; }
  friend Money operator-(Money a, Money b) { return {std::clamp(a.cents - b.cents, -kMaxCents, kMaxCents)}; }
  friend auto operator<=>(const Money&, const Money&) = default;
};

// round(x * 100) cents, halves away from zero; not-a-number counts as 0.
Money roundCurrency(double x);

}  // namespace spindrake::shopsuite
