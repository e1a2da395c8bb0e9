#pragma once

// The engine's answers to feature and bend changes, for the solid that holds
// the changed feature or bend.

#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_bend.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {

// The answer to a change of one feature.
struct FeatureUpdateResponse {
  FeatureDetail Feature;
  std::string SolidID;
  StockDetail Stock;
  NullableList<FeatureDetail> Features;
  NullableList<CutPreviewFeature> CutPreview;
  base::Json Settings;  // left out when absent
  std::string Units;    // left out when empty
};

// The answer to a change of one bend's relief cuts.
struct BendUpdateResponse {
  BendSegmentInfo Bend;
  std::string SolidID;
  StockDetail Stock;
  NullableList<FeatureDetail> Features;
  NullableList<CutPreviewFeature> CutPreview;
};

// The answer to a batch change of features. Read with snake_case or
// camelCase keys; written with both keys of each pair, in key byte order.
struct BatchFeatureUpdateResponse {
  std::string SolidID;
  StockDetail Stock;
  NullableList<FeatureDetail> Features;
  NullableList<CutPreviewFeature> CutPreview;
  NullableList<std::string> UpdatedFeatureIDs;
  std::string VisualizerHTML;
};

const codec::RecordSpec<FeatureUpdateResponse>& RecordSpecOf(const FeatureUpdateResponse*);
const codec::RecordSpec<BendUpdateResponse>& RecordSpecOf(const BendUpdateResponse*);
const codec::RecordSpec<BatchFeatureUpdateResponse>& RecordSpecOf(const BatchFeatureUpdateResponse*);

}  // namespace spindrake::vexoapi
