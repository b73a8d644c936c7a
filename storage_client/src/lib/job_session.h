#pragma once
// A job's session with the storage service.
//
// JobSession::register_session starts a background registration thread that
// creates the job at the service (retrying server errors with back-off) and
// returns at once. At the end of the job, upload() starts an upload thread
// that waits for the registration, sends the report archive (up to 5
// attempts) and, whatever happens, cancels further registration attempts;
// upload() itself waits for that thread at most `wait_for`.
//
// Threads and ownership: the session's state (JobSessionInner) is shared by
// the job record, the registration thread and each upload thread; both
// threads are detached and keep the state alive until they end. An upload
// that outlives its wait goes on unobserved and may still finish. The
// registration status and the upload status each have their own mutex, held
// only to read or replace the value, never together; the cancelled flag is
// the only signal from the upload side to the registration side.
//
// After fork: a child never uses its parent's session (the job slot is
// re-created empty); the threads do not exist in the child.
//
// The access secret goes to libcurl as the password and nowhere else: no
// log record, status text or error text contains it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/requests.h"
#include "lib/backoff.h"

namespace vantelo::storage_client {

inline constexpr std::chrono::milliseconds REGISTRATION_POLL{50};
inline constexpr int REGISTRATION_POLLS = 100;
inline constexpr int UPLOAD_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds UPLOAD_ATTEMPT_PAUSE{50};
inline constexpr const char* AUTHORIZATION_FAILURE_MESSAGE = "Make sure you're using the correct API key and secret.";

struct JobRegistrationStatus {
  enum class Kind { Unregistered, Registered, AuthorizationFailure };
  Kind kind = Kind::Unregistered;
  std::string message;                    // Unregistered, AuthorizationFailure
  std::optional<CreateJobResult> result;  // Registered

  // "unregistered (...)", "registered (id: ...)", "authorization failure (...)"
  std::string display() const;
};

class JobSessionInner {
 public:
  JobSessionInner(std::string base_url, Credentials credentials);

  JobRegistrationStatus registration_status() const;
  std::string upload_status() const;
  // Stops the registration retries: checked before each attempt, and wakes
  // a registration thread that is waiting between attempts.
  void cancel_registration();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  const std::string& base_url() const { return base_url_; }
  const Credentials& credentials() const { return credentials_; }

  // The registration thread's body (retries with `backoff`).
  void run_registration(Backoff backoff);
  // The upload thread's body: waits for registration, then uploads. Returns
  // the download key, or the error text. Cancels registration on every way
  // out.
  util::Result<std::optional<std::string>> finish_job(const std::vector<std::uint8_t>& archive);

 private:
  void set_registration_status(JobRegistrationStatus status);
  void set_upload_status(std::string status);
  util::Result<std::optional<std::string>> finish_job_impl(const std::vector<std::uint8_t>& archive);

  const std::string base_url_;
  const Credentials credentials_;
  mutable std::mutex registration_lock_;
  JobRegistrationStatus registration_;  // guarded by registration_lock_; written by the registration thread only
  mutable std::mutex upload_lock_;
  std::string upload_status_ = "Not started, blocked on job registration.";  // guarded by upload_lock_
  std::atomic<bool> cancelled_{false};
  // Wakes the registration thread's wait between attempts on cancellation.
  std::mutex wake_lock_;
  std::condition_variable wake_;
};

// The start of upload()'s error when its wait ran out.
inline constexpr const char* UPLOAD_TIMED_OUT = "Upload timed out.";

class JobSession {
 public:
  using Archive = std::shared_ptr<const std::vector<std::uint8_t>>;

  // Loads libcurl (the first time), creates the state and starts the
  // registration thread; does not wait for the service. Fails only if the
  // session cannot be set up (libcurl missing, no thread).
  static util::Result<JobSession> register_session(std::string base_url, Credentials credentials,
                                                   BackoffSettings backoff = {});

  // The registration result, if registered.
  std::optional<CreateJobResult> registration_info() const;
  const JobSessionInner& inner() const { return *inner_; }

  // Uploads `archive`, waiting at most `wait_for`: the download key (none
  // when the service gave none), or the error text ("Error: ...", or
  // "Upload timed out. ..." with both statuses).
  util::Result<std::optional<std::string>> upload(Archive archive, std::chrono::milliseconds wait_for) const;

 private:
  explicit JobSession(std::shared_ptr<JobSessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<JobSessionInner> inner_;
};

}  // namespace vantelo::storage_client
