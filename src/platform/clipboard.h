#pragma once

// Putting text on the desktop clipboard through the clipboard programs of
// the system: wl-copy (Wayland), then xclip, then xsel (X11), each fed the
// text on standard input.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::platform {

// Runs `program` (found through PATH unless it holds a "/") with `args`,
// `stdinText` on its standard input when not empty, and our environment
// followed by `extraEnv` when that is not empty. A failed start or a
// non-zero exit status is the error.
base::Status RunClipboardCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view stdinText, const std::vector<std::string>& extraEnv);

struct ClipboardStep {
  std::string program;
  std::vector<std::string> args;
};
// wl-copy, xclip -selection clipboard, xsel --clipboard --input.
const std::vector<ClipboardStep>& DefaultClipboardChain();

// Tries each step in turn until one succeeds. When none of the programs is
// installed: "no clipboard program found (tried wl-copy, xclip, xsel)";
// when some ran and failed, the last failure.
base::Status CopyToClipboard(std::string_view text, const std::vector<ClipboardStep>& chain = DefaultClipboardChain());

}  // namespace spindrake::platform
