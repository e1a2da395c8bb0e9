#pragma once
// JSON forms of the batch export's records (the job status the browser polls
// and the archive's manifest), keys in the order they are written.

#include "shopsuite/batch_export.h"
#include "shopsuite/batch_export_archive.h"
#include "vexoapi/record_codec.h"

namespace spindrake::shopsuite {

namespace codec = vexoapi::codec;

const codec::RecordSpec<BatchExportWarning>& RecordSpecOf(const BatchExportWarning*);
const codec::RecordSpec<BatchExportManifestFile>& RecordSpecOf(const BatchExportManifestFile*);
const codec::RecordSpec<BatchExportManifestSummary>& RecordSpecOf(const BatchExportManifestSummary*);
const codec::RecordSpec<BatchExportManifest>& RecordSpecOf(const BatchExportManifest*);
const codec::RecordSpec<BatchExportProfileStatus>& RecordSpecOf(const BatchExportProfileStatus*);
const codec::RecordSpec<BatchExportJobStatus>& RecordSpecOf(const BatchExportJobStatus*);

}  // namespace spindrake::shopsuite
