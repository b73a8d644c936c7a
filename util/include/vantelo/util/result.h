#pragma once
// Result<T>: a value or an error message, the one error-returning type of the
// whole project (the cores and the preloaded library alike). Errors gain
// context as "context: cause", the way every message the user sees is built.
// A caller that must decide on more than the message (the storage client
// retries by HTTP status) names its own error type: Result<T, E>.
#include <string>
#include <utility>
#include <variant>

namespace vantelo::util {

struct Error {
  std::string message;
  // The outermost message only, without the causes appended by context().
  std::string outermost;

  Error() = default;
  explicit Error(std::string msg) : message(msg), outermost(std::move(msg)) {}

  static Error of(std::string msg) { return Error(std::move(msg)); }
  Error context(const std::string& ctx) const {
    Error e(ctx);
    e.message = ctx + ": " + message;
    return e;
  }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E err) : v_(std::move(err)) {}      // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  // Passes this error on as the error of a result of another type.
  E take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace vantelo::util
