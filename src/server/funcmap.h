#pragma once

// The functions the page templates call. None fails on absent, mistyped or
// zero arguments: each has a defined result (0 for a division by 0, "-" for
// an absent number in fmtFloat, "{}" for a value JSON cannot hold). The
// comparisons eq, ne, lt, le, gt, ge and printf replace the template
// language's own and take exactly two arguments (printf any number).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "web/template/template.h"

namespace spindrake::server {

// The versioned URL of a static asset ("/static/<path>?v=<hash>").
using AssetURLFunc = std::function<std::string(std::string_view path)>;

web::tmpl::FuncMap buildFuncMap(AssetURLFunc assetURL);

// What the renders on this thread take besides their data, noted while a
// KeepRenderNotes lives: the answers of the functions that look outside
// (an asset's URL, a maker link's setting) and whether they read the
// clock. A page kept for later is the same page only while those functions
// give the same answers, and never when it read the clock.
struct RenderNotes {
  struct Lookup {
    std::string func;
    std::string arg;
    std::string answer;
    auto operator<=>(const Lookup&) const = default;
  };
  std::vector<Lookup> lookups;
  bool readClock = false;
};
class KeepRenderNotes {
 public:
  explicit KeepRenderNotes(RenderNotes& notes);
  ~KeepRenderNotes();
  KeepRenderNotes(const KeepRenderNotes&) = delete;
  KeepRenderNotes& operator=(const KeepRenderNotes&) = delete;

 private:
  RenderNotes* previous_;
};

// The maker's addresses the pages link to; each is a setting (its
// environment variable), with the maker's own as the default.
struct MakerLinkSetting {
  std::string_view name;
  std::string_view env;
  std::string_view dflt;
};
inline constexpr MakerLinkSetting kMakerLinks[] = {
    {"support_email", "SPINDRAKE_SUPPORT_EMAIL", "support@spindrake.example"},
    {"controller_import_docs", "SPINDRAKE_CONTROLLER_IMPORT_DOCS_URL", "https://spindrake.example/docs/controller-import"},
    {"lua_post_tutorial", "SPINDRAKE_LUA_TUTORIAL_URL", "https://spindrake.example/docs/lua-post-tutorial"},
};
// The setting `name` of kMakerLinks ("" for an unknown name).
std::string makerLink(std::string_view name);

// SVG path data of a pack entry on a sheet (its outline with holes, else its
// rectangle); the drawing's Y axis points up from the sheet height.
std::string flatEntryPathD(const base::Json& entry, double sheetWidth);
// SVG polyline points of an unrolled tube path ({"x", "a"} points).
std::string pointsToSvg(const base::Json& points, double length, double xOrigin, double xSpan, double yOrigin,
                        double ySpan);
// JSON text safe inside a script element; "{}" when the value has none.
std::string toJsonText(const web::tmpl::Value& v);

}  // namespace spindrake::server
