// Error types shared by every layer.
//
// core::MurvError is the typed error of the core model: a kind and a message
// printed through the kind's template. murv::EngineError is the error of every
// other layer: a code saying what went wrong (so callers can tell an I/O
// failure from a damaged file or a bad statement), a root cause, and the
// context messages added by callers on the way up, printed outermost first
// and joined by ": ". Both are thrown as exceptions; the Python layer turns
// them into murv_engine.MurvError or the subclass of the code.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murv {

namespace core {

// The core model reports only definitions that conflict with the schema;
// every other failure is an EngineError with its code.
enum class ErrorKind : unsigned {
  SchemaValidation = 0,
};

// The fixed template of a kind, with "{}" standing for the message.
std::string_view error_template(ErrorKind kind);

class MurvError : public std::exception {
 public:
  MurvError(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The kind's template filled with the message.
  const std::string& printed() const { return printed_; }
  const char* what() const noexcept override { return printed_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string printed_;
};

}  // namespace core

// What kind of failure an EngineError reports. Context added on the way up
// never changes it.
enum class ErrorCode : unsigned {
  InvalidArgument = 0,  // a value or call the engine cannot accept
  Io,                   // the operating system refused a file operation
  Corruption,           // a stored file is damaged or inconsistent
  Schema,               // a definition conflicts with the schema
  Parse,                // a statement that does not parse or names nothing known
  Lock,                 // the database lock could not be taken
  ReadOnly,             // a write through a read-only handle
  NotFound,             // a distribution, joint or file that does not exist
  Threading,            // a handle used from another thread or process
};

class EngineError : public std::exception {
 public:
  // A root cause made from a plain message.
  explicit EngineError(std::string root);
  EngineError(ErrorCode code, std::string root);
  // A root cause from a core error: its printed text and the matching code.
  explicit EngineError(const core::MurvError& err);

  // A root cause from an OS error number (strerror text); code Io, and the
  // number is kept for callers that report it.
  static EngineError from_errno(int err);

  ErrorCode code() const { return code_; }
  // The OS error number of an Io error made by from_errno, else 0.
  int os_errno() const { return os_errno_; }

  // Adds `context` as the new outermost message.
  EngineError& add_context(std::string context);

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  const std::string& full() const { return full_; }
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  void rebuild();

  ErrorCode code_ = ErrorCode::InvalidArgument;
  int os_errno_ = 0;
  std::vector<std::string> chain_;
  std::string full_;
};

// Runs `f`; an EngineError escaping it gets `context` added. Any other
// std::exception escaping it becomes an EngineError root first.
template <class F>
auto with_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (EngineError& e) {
    e.add_context(std::string(context));
    throw;
  } catch (const core::MurvError& e) {
    EngineError err(e);
    err.add_context(std::string(context));
    throw err;
  }
}

}  // namespace murv
