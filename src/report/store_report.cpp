#include "report/store_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage_client/src/lib/hooks.h"
#include "util/logging.h"

namespace vantelo::job {

namespace {

// Makes `dir` ours: its parents may exist or be created, the directory itself
// must be new (mkdir does not follow a symlink standing at the path).
util::Status create_own_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return util::Error::of(ec.message());
  if (::mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return util::Error::of(dir.native() + " appeared while the job ran");
    return util::Error::of(std::strerror(errno));
  }
  return util::ok_status();
}

}  // namespace

util::Result<StoredReport> store_and_upload_report(const storage_client::JobSession* session,
                                                   const ReportWriter& write_report, std::chrono::milliseconds wait_for,
                                                   const std::optional<OutputDirectory>& write_to_directory,
                                                   const std::string& encryption_key) {
  // Informational span; the key itself is never recorded, only whether
  // there is one.
  storage_client::Span span(
      "Store and upload report",
      {{"wait_for", storage_client::format_duration(wait_for)},
       {"write_to_directory", write_to_directory ? write_to_directory->path.native() : std::string("none")},
       {"encryption_key", encryption_key.empty() ? "none" : "<redacted>"}});
  auto archiver = report_archive::ArchiverV1::create(encryption_key);
  if (!archiver) return archiver.error();
  if (auto st = write_report(*archiver); !st) return st.error();
  auto finished = archiver->finish();
  if (!finished) return finished.error();
  // Shared with the upload thread, which may outlive this call.
  auto archive = std::make_shared<const std::vector<std::uint8_t>>(std::move(finished.value()));

  StoredReport result;
  if (session != nullptr) {
    auto uploaded = session->upload(archive, wait_for);
    if (!uploaded) {
      result.upload_error = uploaded.error().message;
      result.upload_abandoned = uploaded.error().message.starts_with(storage_client::UPLOAD_TIMED_OUT);
    } else if (const std::optional<std::string>& key = *uploaded) {
      result.download_key = *key;
      result.decryption_key = encryption_key;
    }
  }
  if (write_to_directory) {
    const std::filesystem::path& dir = write_to_directory->path;
    util::Status written = util::ok_status();
    if (write_to_directory->create) {
      written = create_own_directory(dir);
    } else {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) written = util::Error::of(ec.message());
    }
    if (!written) {
      written = util::Error::of("could not create " + dir.native() + ": " + written.error().message);
    } else {
      // All or nothing: a failed unpack takes away what it wrote.
      auto unpacked = report_archive::unpack(*archive, encryption_key, dir);
      if (!unpacked) {
        written = unpacked.error();
        if (write_to_directory->create) ::rmdir(dir.c_str());  // ours, and empty again
      } else {
        // A directory that held an earlier report keeps none of its files;
        // files that are not a report's stay. The report itself is whole
        // either way.
        if (auto replaced = report_archive::replace_previous_report(dir, unpacked->written); !replaced) {
          util::log_error("Failed to record the report's files: " + replaced.error().message);
        }
        // Only a directory that holds the report is ever shown to the user.
        result.report_directory = dir;
      }
    }
    if (!written) result.local_error = written.error().message;
  }
  return result;
}

}  // namespace vantelo::job
