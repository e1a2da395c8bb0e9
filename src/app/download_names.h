#pragma once

// Names of files the application hands out: the download name of an
// answer and the entry names inside its archives. Names come from request
// paths and from the engine, so none is trusted: a quote, a line break or a
// path in one must neither change the header nor let an archive write
// outside the folder it is unpacked into.

#include <set>
#include <string>
#include <string_view>

namespace spindrake::app {

// The name reduced to ASCII letters, digits, '.', '_' and '-' (anything else
// becomes '_'), without leading dots, at most 200 bytes; `fallback` when
// nothing is left.
std::string safeDownloadName(std::string_view name, std::string_view fallback = "download");

// The "Content-Disposition" value of an attachment: the safe name between
// the quotes and, for browsers that read it, the original (valid UTF-8,
// percent-encoded) as filename*.
std::string attachmentDisposition(std::string_view name);

// Entry names of one archive: each a safe base name (no folders, drive
// letters, "..", control or quote characters), unique within the archive
// without regard to letter case, so nothing collides when unpacked on a
// case-blind file system. A repeated name gets "-2", "-3", ... before its
// extension.
class ArchiveEntryNames {
 public:
  // Keeps `name` for an entry added later (such as a guide written last).
  void reserve(std::string_view name);
  // The entry name for `name` (`fallback` when nothing safe is left).
  std::string take(std::string_view name, std::string_view fallback);

 private:
  bool used(const std::string& name) const;
  std::set<std::string> used_;  // lower case
};

}  // namespace spindrake::app
