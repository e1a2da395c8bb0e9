#include "app/program_archive.h"

#include <fmt/format.h>

#include "app/sheet_index_guide.h"
#include "base/utf8.h"

namespace spindrake::app {

namespace {

using vexoapi::GCodeFileDetail;

constexpr std::string_view kGuideName = "HOWTO.md";

}  // namespace

std::string programEntryName(std::string_view name, std::string_view fallback) {
  std::string out = base::ToValidUTF8(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) {
      c = '_';
    }
  }
  if (out.empty() || out == "." || out == "..") {
    return std::string(fallback);
  }
  return out;
}

base::Status writeGCodeArchive(const std::vector<GCodeFileDetail>& files, base::ZipStreamWriter& zip) {
  std::vector<GCodeFileDetail> named;
  named.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    GCodeFileDetail f = files[i];
    f.Name = programEntryName(f.Name, fmt::format("pack_stick_{}.nc", i + 1));
    named.push_back(std::move(f));
  }
  // The guide names the entries as they are in the archive.
  const std::string guide = buildSheetIndexHowtoMD(named);
  auto entry = [&](const std::string& name, std::string_view data) -> base::Status {
    if (!zip.CreateEntry(name)) {
      // A name the archive cannot hold costs that entry only; a sink that
      // failed stops the rest, and Close says so.
      return {};
    }
    return zip.Write(data);
  };
  for (const GCodeFileDetail& f : named) {
    if (auto st = entry(f.Name, f.GCode); !st) {
      return st;
    }
  }
  if (!guide.empty()) {
    if (auto st = entry(std::string(kGuideName), guide); !st) {
      return st;
    }
  }
  return zip.Close();
}

std::string gcodeArchiveBytes(const std::vector<GCodeFileDetail>& files) {
  std::string out;
  base::ZipStreamWriter zip([&out](std::string_view bytes) -> base::Status {
    out.append(bytes);
    return {};
  });
  // Writing to memory cannot fail.
  (void)writeGCodeArchive(files, zip);
  return out;
}

}  // namespace spindrake::app
