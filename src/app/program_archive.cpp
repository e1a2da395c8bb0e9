#include "app/program_archive.h"

#include <mutex>

#include <fmt/format.h>

#include "app/download_names.h"
#include "app/sheet_index_guide.h"
#include "base/zip.h"

namespace spindrake::app {

namespace {

using vexoapi::GCodeFileDetail;

constexpr std::string_view kGuideName = "HOWTO.md";

std::mutex archiveFaultMu;
std::function<base::Status(std::string_view)> archiveFault;  // guarded by archiveFaultMu

base::Status archiveEntryFault(std::string_view name) {
  std::lock_guard lock(archiveFaultMu);
  if (archiveFault) {
    return archiveFault(name);
  }
  return {};
}

}  // namespace

void setArchiveEntryFaultForTest(std::function<base::Status(std::string_view entryName)> hook) {
  std::lock_guard lock(archiveFaultMu);
  archiveFault = std::move(hook);
}

base::Result<std::string> buildGCodeArchive(const std::vector<GCodeFileDetail>& files) {
  ArchiveEntryNames names;
  if (sheetIndexGuideApplies(files)) {
    names.reserve(kGuideName);
  }
  std::vector<GCodeFileDetail> named;
  named.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    GCodeFileDetail f = files[i];
    f.Name = names.take(f.Name, fmt::format("pack_stick_{}.nc", i + 1));
    named.push_back(std::move(f));
  }
  // The guide names the entries as they are in the archive.
  std::string guide = buildSheetIndexHowtoMD(named);

  std::vector<base::ZipWriteEntry> entries;
  entries.reserve(named.size() + 1);
  for (GCodeFileDetail& f : named) {
    entries.push_back({std::move(f.Name), std::move(f.GCode)});
  }
  if (!guide.empty()) {
    entries.push_back({std::string(kGuideName), std::move(guide)});
  }
  for (const base::ZipWriteEntry& e : entries) {
    if (auto st = archiveEntryFault(e.name); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to write entry {}: {}", e.name));
    }
  }
  return base::WriteZipBytes(entries);
}

}  // namespace spindrake::app
