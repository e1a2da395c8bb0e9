#pragma once

// The answer to a batch change of features. Read with snake_case or
// camelCase keys; written with both keys of each pair, in key byte order.

#include <string>
#include <vector>

#include "vexoapi/record_codec.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

struct BatchFeatureUpdateResponse {
  std::string SolidID;
  StockDetail Stock;
  NullableList<FeatureDetail> Features;
  NullableList<CutPreviewFeature> CutPreview;
  NullableList<std::string> UpdatedFeatureIDs;
  std::string VisualizerHTML;
};

const codec::RecordSpec<BatchFeatureUpdateResponse>& RecordSpecOf(const BatchFeatureUpdateResponse*);

}  // namespace spindrake::vexoapi
