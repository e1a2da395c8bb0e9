/*
 * Answers a parametric request in one of three ways: STEP text kept in memory, files written to a
 * folder with a manifest that lists them, or a new session from a fixture. The three entry points
 * do not call each other, so the caller chooses; ParametricStepExport returns nullopt for a
 * request it does not cover. Nothing is kept in memory here between calls but the counter that
 * numbers the sessions.
 */
#include "engine_standin/parametric_export.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/files.h"
#include "engine_standin/session_store.h"

namespace spindrake::standin {

namespace {

using base::Json;

// Accepts a single path component, so that joining it to output_dir names an entry directly in
// that folder; "a/b.dxf" and ".." are refused.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// Letters, digits, '-' and '_' of a part name, so the stand-in's own header
// stays well formed whatever the request holds.
std::string FileStem(const std::string& name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  // "Leg #2" gives "Leg2"; a name with no kept character gives "part".
  return out.empty() ? "part" : out.substr(0, 64);
}

}  // namespace

std::optional<ParametricFile> ParametricStepExport(const Json& request) {
  const std::string mode = TextKey(request, "mode");
  // The mere presence of standin_files, even as null, leaves the request to the folder export.
  if ((mode != "3d" && mode != "frame") || request.contains("standin_files")) {
    return std::nullopt;
  }
  std::string name = "frame_assembly.step";
  if (mode == "3d") {
    std::string first;
    if (auto it = request.find("items"); it != request.end() && it->is_array() && !it->empty() &&
                                         it->front().is_object()) {
      first = TextKey(it->front(), "name");
    }
    name = FileStem(first) + ".step";
  }
  std::string content =
      "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('stand-in tube export'),'2;1');\nFILE_NAME('" + name +
      "','',(''),(''),'spin-drake-engine stand-in','','');\nFILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n"
      "ENDSEC;\nEND-ISO-10303-21;\n";
  return ParametricFile{std::move(name), std::move(content)};
}

base::Result<Json> WriteParametricExport(const Json& request, const std::string& output_dir) {
  namespace fs = std::filesystem;
  if (output_dir.empty() || !fs::path(output_dir).is_absolute() || !fs::is_directory(output_dir)) {
    return base::Fail("output_dir must name an existing absolute folder");
  }
  Json files = request.value("standin_files", Json::array({"part_1.dxf", "part_2.dxf"}));
  if (!files.is_array()) {
    return base::Fail("standin_files must be a list");
  }
  Json listed = Json::array();
  for (const Json& f : files) {
    if (!f.is_string()) {
      continue;
    }
    const std::string name = f.get<std::string>();
    if (PlainName(name)) {
      std::string content = "0\nSECTION\n2\nENTITIES\n999\n" + name + "\n0\nENDSEC\n0\nEOF\n";
      // The first failed write ends the export, and files written before it stay.
      if (auto s = base::WriteFileAtomic(fs::path(output_dir) / name, content); !s) {
        return base::Fail(s.error());
      }
    }
    listed.push_back(name);
  }
  for (const Json& l : request.value("standin_links", Json::array())) {
    if (!l.is_string() || !PlainName(l.get<std::string>())) {
      continue;
    }
    const std::string name = l.get<std::string>();
    // symlink fails when the name already exists, so a link cannot share a name with a file
    // written above.
    if (::symlink("/etc/hostname", (fs::path(output_dir) / name).c_str()) != 0) {
      return base::Fail("could not create the requested link");
    }
    listed.push_back(name);
  }
  return Json{{"export_manifest", true},
              {"files", listed},
              {"archive_filename", request.value("standin_archive_filename", Json("batch.zip"))}};
}

base::Result<std::string> NewParametricSession(SessionStore& sessions) {
  // Atomic, so that calls on different threads get different numbers: param-1, param-2 and on.
  static std::atomic<int> next{1};
  return sessions.AddFromFixture("flat_part", "param-" + std::to_string(next++));
}

}  // namespace spindrake::standin
