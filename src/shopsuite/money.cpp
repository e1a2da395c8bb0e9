/*
 * Turns a computed amount into whole cents, holding infinities and oversized values at the limit
 * before the integer cast could overflow.
 */
#include "shopsuite/money.h"

#include <cmath>

namespace spindrake::shopsuite {

Money roundCurrency(double x) {
  const double c = std::round(x * 100);
  if (std::isnan(c)) {
    return {};
  }
  const auto limit = static_cast<double>(kMaxCents);
  if (c >= limit) {
    return {kMaxCents};
  }
  if (c <= -limit) {
    return {-kMaxCents};
  }
  return {static_cast<std::int64_t>(c)};
}

}  // namespace spindrake::shopsuite
