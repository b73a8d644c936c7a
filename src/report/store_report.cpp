#include "report/store_report.h"

#include <fcntl.h>
#include <stdlib.h>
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

// The archive's own file while it is written and unpacked: a nameless file
// in the temporary directory, gone when closed (or when the process ends,
// whatever ends it). -1 when none can be made.
int open_archive_file() {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string path = dir + "/vantelo-archive-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

util::Result<report_archive::ExtractSummary> unpack_archive(int fd, const std::vector<std::uint8_t>& in_memory,
                                                            const std::string& key, const std::filesystem::path& dir) {
  if (fd < 0) return report_archive::unpack(in_memory, key, dir);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return util::Error::of(std::string("could not read the archive: ") + std::strerror(errno));
  }
  return report_archive::unpack_fd(fd, key, dir);
}

class ArchiveFile {
 public:
  ArchiveFile() : fd_(open_archive_file()) {}
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  int fd() const { return fd_; }

  // The whole file, for the upload.
  util::Result<std::vector<std::uint8_t>> read_all() const {
    std::vector<std::uint8_t> bytes;
    struct stat st;
    if (::fstat(fd_, &st) == 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t piece[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, piece, sizeof piece, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Error::of(std::string("could not read the archive: ") + std::strerror(errno));
      if (n == 0) return bytes;
      bytes.insert(bytes.end(), piece, piece + n);
      at += n;
    }
  }

 private:
  int fd_;
};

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
  // The archive streams into its file as the report is written, and is
  // unpacked from there; only an upload reads it into memory (the service
  // client takes it whole), and only once it is complete and compressed.
  // Without a temporary file it is built in memory.
  ArchiveFile file;
  auto in_memory = std::make_shared<std::vector<std::uint8_t>>();
  auto archiver = report_archive::ArchiverV1::create(
      encryption_key, file.fd() >= 0 ? report_archive::fd_sink(file.fd()) : report_archive::vector_sink(*in_memory));
  if (!archiver) return archiver.error();
  if (auto st = write_report(*archiver); !st) return st.error();
  if (auto st = archiver->finish(); !st) return st.error();

  StoredReport result;
  if (session != nullptr) {
    std::shared_ptr<const std::vector<std::uint8_t>> archive;
    if (file.fd() >= 0) {
      auto bytes = file.read_all();
      if (!bytes) return bytes.error();
      archive = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    } else {
      archive = in_memory;
    }
    // Shared with the upload thread, which may outlive this call.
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
      auto unpacked = unpack_archive(file.fd(), *in_memory, encryption_key, dir);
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
