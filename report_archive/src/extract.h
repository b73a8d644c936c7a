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
// Every file is written under its temporary name first, and the files are
// renamed into place only once all of them are whole: the first error (I/O,
// a full disk, a malformed tar stream) stops the extraction, removes what it
// wrote (temporary files, the directories it created, the target directory
// if it created it) and is returned, so no part of an archive is left
// behind. Only a rename failing midway (which takes no room on the disk)
// leaves the files already renamed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vantelo/util/result.h"

namespace vantelo::report_archive {

struct ExtractSummary {
  std::size_t files_written = 0;
  std::size_t entries_skipped = 0;
  // The files written, relative to the target, components joined with "/"
  // ("." and empty components dropped), in archive order.
  std::vector<std::string> written;
};

// Extraction of a tar stream given piece by piece, as it is decompressed:
// each file's data goes to its temporary file as it comes, so nothing of the
// stream is held beyond one header block (and a GNU long name). Errors, and
// the all-or-nothing rule, as above: the first error of write() or finish()
// removes what was written; so does destroying an unfinished extractor.
class TarExtractor {
 public:
  explicit TarExtractor(const std::filesystem::path& target_dir);
  ~TarExtractor();
  TarExtractor(const TarExtractor&) = delete;
  TarExtractor& operator=(const TarExtractor&) = delete;

  util::Status write(std::span<const std::uint8_t> bytes);
  // The stream has ended: checks that it did not end inside an entry, then
  // renames the files into place.
  util::Result<ExtractSummary> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

util::Result<ExtractSummary> extract_tar(std::span<const std::uint8_t> tar_stream,
                                         const std::filesystem::path& target_dir);

// The file in a report directory that lists the files its report wrote, one
// relative path a line.
inline constexpr const char* REPORT_MANIFEST = ".vantelo-report-files";

// After a report was extracted into `target_dir` (writing `written`): removes
// the files that the previous report there listed in its REPORT_MANIFEST and
// this one did not write again, then lists `written` in a new manifest. So a
// report written over an earlier one never leaves the earlier one's files
// (say, the timeline of a thread the new run did not have) beside its own,
// and a file the manifest did not name is never touched. Removal follows the
// rules of extraction: paths that are absolute, contain "..", or pass
// through a symbolic link are left alone, and only regular files are removed
// (never a directory or a link). A missing or unreadable manifest removes
// nothing; the first error writing the new one is returned.
util::Status replace_previous_report(const std::filesystem::path& target_dir, const std::vector<std::string>& written);

}  // namespace vantelo::report_archive
