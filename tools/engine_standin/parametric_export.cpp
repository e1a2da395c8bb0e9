#include "engine_standin/parametric_export.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/files.h"
#include "engine_standin/session_store.h"

namespace spindrake::standin {

namespace {

using base::Json;

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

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
  static std::atomic<int> next{1};
  return sessions.AddFromFixture("flat_part", "param-" + std::to_string(next++));
}

}  // namespace spindrake::standin
