/*
 * Registers a job on a background thread and later uploads its archive on a second one, with the
 * caller waiting for a limited time. The threads share a JobSessionInner through shared_ptr:
 * run_registration writes the registration status, finish_job_impl polls it until it is registered
 * or has failed, then uploads under the id it found. Each status has its own mutex, and readers
 * get copies. Cancelling wakes the registration thread from its back-off wait, but does not
 * interrupt a request in progress.
 */
#include "lib/job_session.h"

#include <future>
#include <span>
#include <thread>

#include "lib/curl.h"
#include "lib/hooks.h"

namespace vantelo::storage_client {

std::string JobRegistrationStatus::display() const {
  switch (kind) {
    case Kind::Unregistered:
      return "unregistered (" + message + ")";
    case Kind::Registered:
      return "registered (id: " + (result ? result->id : std::string()) + ")";
    case Kind::AuthorizationFailure:
      return "authorization failure (" + message + ")";
  }
  return {};
}

JobSessionInner::JobSessionInner(std::string base_url, Credentials credentials)
    : base_url_(std::move(base_url)), credentials_(std::move(credentials)) {}

JobRegistrationStatus JobSessionInner::registration_status() const {
  std::lock_guard<std::mutex> g(registration_lock_);
  return registration_;
}

std::string JobSessionInner::upload_status() const {
  std::lock_guard<std::mutex> g(upload_lock_);
  return upload_status_;
}

void JobSessionInner::set_registration_status(JobRegistrationStatus status) {
  std::lock_guard<std::mutex> g(registration_lock_);
  registration_ = std::move(status);
}

void JobSessionInner::set_upload_status(std::string status) {
  std::lock_guard<std::mutex> g(upload_lock_);
  upload_status_ = std::move(status);
}

void JobSessionInner::cancel_registration() {
  {
    // Under wake_lock_ so that a registration thread between its check and
    // its wait cannot miss the notification.
    std::lock_guard<std::mutex> g(wake_lock_);
    cancelled_.store(true, std::memory_order_release);  // pairs with is_cancelled()
  }
  wake_.notify_all();
}

void JobSessionInner::run_registration(Backoff backoff) {
  Span span("Register job, implementation");
  for (;;) {
    if (is_cancelled()) return;
    auto result = register_job(base_url_, credentials_);
    if (result) {
      // Registered is set only here, together with its result; finish_job_impl relies on that when
      // it dereferences the result.
      set_registration_status({JobRegistrationStatus::Kind::Registered, {}, std::move(*result)});
      return;
    }
    const ClientError& error = result.error();
    if (error.status == 401) {
      set_registration_status({JobRegistrationStatus::Kind::AuthorizationFailure, AUTHORIZATION_FAILURE_MESSAGE, {}});
    } else {
      set_registration_status({JobRegistrationStatus::Kind::Unregistered, error.message, {}});
    }
    // For example, 404 ends the loop while 503 is retried. An error without a status, such as a
    // failed connection, is retried too.
    if (error.status && *error.status < 500) return;  // client errors are not retried
    auto wait = backoff.next();
    if (!wait) return;
    // With the default back-off, intervals of 50 to 400 ms give waits of at most 500, so nothing
    // is logged. Only at the 500 ms cap can jitter reach 501 to 625 and write the message.
    if (*wait > std::chrono::milliseconds(500)) {
      log(LogLevel::Error, "=vantelo= Failed to register with the server: " + error.message);
    }
    std::unique_lock<std::mutex> lock(wake_lock_);
    // The predicate is tested before waiting, so a cancellation that came during the request ends
    // the wait at once; the check at the top of the loop then returns.
    wake_.wait_for(lock, *wait, [&] { return is_cancelled(); });
  }
}

util::Result<std::optional<std::string>> JobSessionInner::finish_job(const std::vector<std::uint8_t>& archive) {
  // A destructor does the cancelling so that every way out of this method, an exception included,
  // stops the registration thread.
  struct CancelOnExit {
    JobSessionInner* self;
    ~CancelOnExit() { self->cancel_registration(); }
  } cancel_on_exit{this};
  Span span("Finish job report, implementation", {{"path", std::to_string(archive.size()) + " bytes in memory"}});
  auto result = finish_job_impl(archive);
  if (!result) span.fail(result.error().message);
  return result;
}

util::Result<std::optional<std::string>> JobSessionInner::finish_job_impl(const std::vector<std::uint8_t>& archive) {
  CreateJobResult registered;
  // Unregistered is not final, because a retry may still succeed, so it is polled. The status is
  // read up to REGISTRATION_POLLS + 1 times with a sleep between reads, and the last read decides.
  for (int observed = 1;; ++observed) {
    JobRegistrationStatus status = registration_status();
    if (status.kind == JobRegistrationStatus::Kind::AuthorizationFailure) {
      return util::Error::of("Failed to authenticate: " + status.message);
    }
    if (status.kind == JobRegistrationStatus::Kind::Registered) {
      registered = std::move(*status.result);
      break;
    }
    if (observed > REGISTRATION_POLLS) return util::Error::of("Registration failed: " + status.message);
    std::this_thread::sleep_for(REGISTRATION_POLL);
  }
  set_upload_status("trying to upload");
  for (int attempt = 0; attempt < UPLOAD_ATTEMPTS; ++attempt) {
    // No download key: the service keeps nothing for this job, so nothing
    // is sent but the end of the job.
    std::optional<std::span<const std::uint8_t>> body;
    if (registered.download_key) body = std::span<const std::uint8_t>(archive);
    auto result = upload_report(base_url_, credentials_, registered.id, body);
    if (result) return registered.download_key;
    const std::string& error = result.error().message;
    log(LogLevel::Error, "=vantelo= Failed to finish the job: " + error);
    // Stored as well as logged, so that a caller whose wait runs out meanwhile can show the latest
    // upload error.
    set_upload_status(error);
    std::this_thread::sleep_for(UPLOAD_ATTEMPT_PAUSE);
  }
  return util::Error::of("Failed to finish the job: " + upload_status());
}

util::Result<JobSession> JobSession::register_session(std::string base_url, Credentials credentials,
                                                      BackoffSettings backoff) {
  Span span("Register job", {{"base_url", base_url}, {"api_access_key", credentials.access_key}});
  // Loading libcurl here reports a missing library to the caller directly, before a thread exists.
  auto loaded = curl();
  if (!loaded) return std::move(loaded).take_error();
  auto inner = std::make_shared<JobSessionInner>(std::move(base_url), std::move(credentials));
  // The lambda holds its own reference to inner, so the thread may outlive the session. Backoff is
  // built inside the thread, so its time budget starts when the thread runs.
  if (!start_thread("vantelo-register", [inner, backoff] { inner->run_registration(Backoff(backoff)); })) {
    return util::Error::of("could not start the registration thread");
  }
  return JobSession(std::move(inner));
}

std::optional<CreateJobResult> JobSession::registration_info() const {
  JobRegistrationStatus status = inner_->registration_status();
  if (status.kind != JobRegistrationStatus::Kind::Registered) return std::nullopt;
  return status.result;
}

util::Result<std::optional<std::string>> JobSession::upload(Archive archive, std::chrono::milliseconds wait_for) const {
  Span span("Finish job", {{"path", std::to_string(archive ? archive->size() : 0) + " bytes in memory"},
                           {"wait_for", format_duration(wait_for)}});
  using Outcome = util::Result<std::optional<std::string>>;
  // Shared because std::function needs a copyable callable and a promise can only be moved. It
  // also lets the upload thread set its result after this call has returned.
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  auto statuses = [this] {
    return "Registration status:\n" + inner_->registration_status().display() + "\n\nUpload status:\n" +
           inner_->upload_status();
  };
  const bool started = start_thread("vantelo-upload", [inner = inner_, archive, promise] {
    try {
      static const std::vector<std::uint8_t> NO_ARCHIVE;
      promise->set_value(inner->finish_job(archive ? *archive : NO_ARCHIVE));
    } catch (...) {
      // Gives up without a result; the waiting side reports a timeout.
      inner->cancel_registration();
    }
  });
  if (!started) {
    // finish_job, which would otherwise cancel the registration, will not run.
    inner_->cancel_registration();
    return util::Error::of("Error:\ncould not start the upload thread\n\n.\n" + statuses());
  }
  // The local promise keeps the shared state alive, so an upload thread that gives up leaves the
  // future unready and the wait lasts its full time. After a timeout the upload thread goes on by
  // itself, as this future's destructor does not block.
  if (future.wait_for(wait_for) == std::future_status::ready) {
    try {
      Outcome outcome = future.get();
      if (!outcome) return util::Error::of("Error:\n" + outcome.error().message + "\n\n.\n" + statuses());
      return outcome;
    } catch (const std::future_error&) {
      // The thread ended without a result.
    }
  }
  return util::Error::of(std::string(UPLOAD_TIMED_OUT) + "\n" + statuses());
}

}  // namespace vantelo::storage_client
