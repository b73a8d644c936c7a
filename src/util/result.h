#pragma once
// Result<T>: a value or an error message. Errors gain context as
// "context: cause", the way every message of this library is built.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantelo::util {

struct Error {
  std::string message;
  // The outermost message only, without the causes appended by context().
  std::string outermost;

  static Error of(std::string msg) {
    Error e;
    e.outermost = msg;
    e.message = std::move(msg);
    return e;
  }
  Error context(const std::string& ctx) const {
    Error e;
    e.outermost = ctx;
    e.message = ctx + ": " + message;
    return e;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace vantelo::util
