// The one shape of an operation that can fail: `Result<T>` holds the value or an `Error`, and
// `Error` names what failed the way the log and the replies say it ("open PATH: no such file or
// directory"). Holds no behaviour of its own beyond composing that text.
//
// Who logs: a function that only finds a failure returns it and never logs it. The code that
// decides what happens next writes the one line, in its own words around message(): main's
// start-up (which ends the process or goes on), the loader (which leaves a check file out), a
// check run, the reload (which keeps the running configuration), a connection (which answers or
// closes). So each failure is logged once, by the code that knows what it meant.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvo {

struct Error {
  std::string operation;  // "open", "read", "lstat"...; empty when `text` says it all
  std::string path;       // the object operated on, where there is one
  int errnum = 0;         // the errno captured right after the call; 0 when `text` describes it
  std::string text;       // the description when there is no errno (a parse fault, a limit)

  // A failure described by a text alone: "unexpected end of JSON input".
  explicit Error(std::string description) : text(std::move(description)) {}
  // A system call's failure: Error("open", path, errno).
  Error(std::string_view op, std::string_view object, int err) : operation(op), path(object), errnum(err) {}
  // An operation's failure that is not an errno: Error("open", path, "not a regular file").
  Error(std::string_view op, std::string_view object, std::string description)
      : operation(op), path(object), text(std::move(description)) {}

  // "OPERATION PATH: DESCRIPTION" (as opError), or the description alone when no operation is named; the
  // description is the system's text of errnum (lower-case first letter) or `text`.
  std::string message() const;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return *get(); }
  const T& value() const& { return *get(); }
  T&& value() && { return std::move(*get()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

  // The error; only when !ok().
  const Error& error() const {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }

 private:
  T* get() {
    assert(ok());
    return std::get_if<0>(&state_);
  }
  const T* get() const {
    assert(ok());
    return std::get_if<0>(&state_);
  }

  std::variant<T, Error> state_;
};

// An operation that gives nothing but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace korvo
