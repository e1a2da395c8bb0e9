#pragma once
// JSON form of the quote, through the engine records' codec: keys in
// snake_case, no key left out, money as a number of the currency unit.

#include "shopsuite/quote.h"
#include "shopsuite/shop_rates_json.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi::codec {

template <>
struct ValueCodec<shopsuite::Money> {
  static Status Decode(const Json& j, shopsuite::Money& out, const Where& w) {
    double v = 0;
    if (auto s = ValueCodec<double>::Decode(j, v, w); !s) {
      return s;
    }
    out = shopsuite::roundCurrency(v);
    return {};
  }
  static Status Encode(Writer& w, shopsuite::Money v) { return w.Double(v.Amount()); }
  static bool IsEmpty(shopsuite::Money v) { return v.cents == 0; }
  static bool AliasGiven(shopsuite::Money) { return true; }
  static std::string TypeName() { return "float64"; }
};

}  // namespace spindrake::vexoapi::codec

namespace spindrake::shopsuite {

const codec::RecordSpec<QuoteLineItem>& RecordSpecOf(const QuoteLineItem*);
const codec::RecordSpec<JobQuoteBreakdown>& RecordSpecOf(const JobQuoteBreakdown*);

}  // namespace spindrake::shopsuite
