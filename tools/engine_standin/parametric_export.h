#pragma once

// Parametric generation as the stand-in fakes it, for both protocols.
//
// An export-only request gets its files written into the request's
// output_dir and an export manifest back. Request keys steer the export for
// tests:
//   "standin_files": names to list (default "part_1.dxf", "part_2.dxf");
//                    each plain file name is written, others only listed;
//   "standin_links": names created as symbolic links to a file outside the
//                    folder, and listed;
//   "standin_archive_filename": the suggested archive name ("batch.zip").
// An export of tube parts (mode "3d" or "frame") without "standin_files"
// is one STEP file instead: for "3d" named after the first item, for a
// frame always "frame_assembly.step".
// Otherwise "standin_binary": true asks for one generated file; any other
// request becomes a new session from the flat-part fixture.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "engine_standin/json_keys.h"

namespace spindrake::standin {

class SessionStore;

inline constexpr const char* kStandinBinaryFile = "STANDIN-DXF\n0\nEOF\n";

struct ParametricFile {
  std::string name;
  std::string content;
};

std::optional<ParametricFile> ParametricStepExport(const base::Json& request);

base::Result<base::Json> WriteParametricExport(const base::Json& request, const std::string& output_dir);

// A new live session for generated parts; returns its id.
base::Result<std::string> NewParametricSession(SessionStore& sessions);

}  // namespace spindrake::standin
