#pragma once
// JSON form of the shop rates document, through the engine records' codec:
// keys in snake_case, no key left out.

#include "shopsuite/shop_rates.h"
#include "vexoapi/record_codec.h"

namespace spindrake::shopsuite {

namespace codec = vexoapi::codec;

const codec::RecordSpec<ShopMaterialRate>& RecordSpecOf(const ShopMaterialRate*);
const codec::RecordSpec<ShopRateCard>& RecordSpecOf(const ShopRateCard*);
const codec::RecordSpec<ShopLetterhead>& RecordSpecOf(const ShopLetterhead*);
const codec::RecordSpec<ShopRatesStorePayload>& RecordSpecOf(const ShopRatesStorePayload*);

}  // namespace spindrake::shopsuite
