#pragma once
// Extraction of a tar stream into a directory, hardened against archives
// that try to write elsewhere.
//
// Only regular-file entries are written. An entry is skipped, not written,
// when its path is absolute, contains "..", names nothing, or would pass
// through a symbolic link (existing in the directory, at any depth); other
// entry types (links, directories, devices) are skipped too. Directories are
// walked one component at a time with O_NOFOLLOW, so no symbolic link can
// redirect a write, and every file is written to a fresh temporary file in
// its final directory and renamed over the old name: an existing file (or
// symbolic link, or hard link to a file elsewhere) of that name is replaced,
// never written through. Missing parent directories are created, the target
// directory too (only once there is a file to write, so an empty archive
// creates nothing). The header's mode and owner are not applied: files get
// 0666 and directories 0777, less the umask.
//
// The first error (I/O, or a malformed tar stream) stops the extraction and
// is returned; files written before it stay.
#include <cstdint>
#include <filesystem>
#include <span>

#include "result.h"

namespace vantelo::report_archive {

struct ExtractSummary {
  std::size_t files_written = 0;
  std::size_t entries_skipped = 0;
};

Result<ExtractSummary> extract_tar(std::span<const std::uint8_t> tar_stream, const std::filesystem::path& target_dir);

}  // namespace vantelo::report_archive
