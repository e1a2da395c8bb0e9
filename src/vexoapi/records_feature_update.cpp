/*
 * Ties the members of the engine's feature and bend answers to their JSON keys, one static table
 * per record. The unnamed pointer argument is never read; its type alone selects the overload. A
 * table is built on the first call, and later calls return a reference to the same object. The
 * batch record keeps a second key list, so its written form differs from what it reads.
 */
#include "vexoapi/records_feature_update.h"

namespace spindrake::vexoapi {

using codec::Field;

const codec::RecordSpec<FeatureUpdateResponse>& RecordSpecOf(const FeatureUpdateResponse*) {
  using F = FeatureUpdateResponse;
  static const codec::RecordSpec<F> spec{
      "FeatureUpdateResponse",
      {
          Field<&F::Feature>("feature"),
          Field<&F::SolidID>("solid_id"),
          Field<&F::Stock>("stock"),
          Field<&F::Features>("features"),
          Field<&F::CutPreview>("cut_preview"),
          Field<&F::Settings>("settings").OmitEmpty(),
          Field<&F::Units>("units").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<BendUpdateResponse>& RecordSpecOf(const BendUpdateResponse*) {
  using B = BendUpdateResponse;
  static const codec::RecordSpec<B> spec{
      "BendUpdateResponse",
      {
          Field<&B::Bend>("bend"),
          Field<&B::SolidID>("solid_id"),
          Field<&B::Stock>("stock"),
          Field<&B::Features>("features"),
          Field<&B::CutPreview>("cut_preview"),
      },
  };
  return spec;
}

// A new member needs a row in both lists: the first governs reading, the second writing. A SolidID
// of "s1" is read from either key and written twice, as "solidId" and "solid_id". The camelCase
// key comes first because 'I' (0x49) sorts before '_' (0x5F).
const codec::RecordSpec<BatchFeatureUpdateResponse>& RecordSpecOf(const BatchFeatureUpdateResponse*) {
  using B = BatchFeatureUpdateResponse;
  static const codec::RecordSpec<B> spec{
      "BatchFeatureUpdateResponse",
      {
          Field<&B::SolidID>("solid_id").Aliases("solidId"),
          Field<&B::Stock>("stock"),
          Field<&B::Features>("features"),
          Field<&B::CutPreview>("cut_preview").Aliases("cutPreview"),
          Field<&B::UpdatedFeatureIDs>("updated_feature_ids").Aliases("updatedFeatureIds"),
          Field<&B::VisualizerHTML>("visualizer_html").Aliases("visualizerHtml"),
      },
      nullptr,
      // browsers read either form; keys in byte order, nothing omitted
      {
          Field<&B::CutPreview>("cutPreview"),
          Field<&B::CutPreview>("cut_preview"),
          Field<&B::Features>("features"),
          Field<&B::SolidID>("solidId"),
          Field<&B::SolidID>("solid_id"),
          Field<&B::Stock>("stock"),
          Field<&B::UpdatedFeatureIDs>("updatedFeatureIds"),
          Field<&B::UpdatedFeatureIDs>("updated_feature_ids"),
          Field<&B::VisualizerHTML>("visualizerHtml"),
          Field<&B::VisualizerHTML>("visualizer_html"),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
