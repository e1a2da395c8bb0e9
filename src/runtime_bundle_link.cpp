// Hands the runtime archive linked into this executable to the extraction,
// in place of the empty default that tests and tools get.
#include <string_view>

#include "assets/archives.h"
#include "desktop/runtime_bundle.h"

namespace spindrake::desktop {

std::string_view embeddedRuntimeZip() { return assets::embedded::runtimeZip(); }

}  // namespace spindrake::desktop
