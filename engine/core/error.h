// Error types shared by every layer.
//
// core::MurvError is the typed error of the core model: a kind and a message
// printed through the kind's template. murv::EngineError is the error of every
// other layer: a root cause plus the context messages added by callers on the
// way up, printed outermost first and joined by ": ". Both are thrown as
// exceptions; the Python layer turns them into murv_engine.MurvError.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murv {

namespace core {

enum class ErrorKind : unsigned {
  SchemaValidation = 0,
  DistributionNotFound = 1,
  TypeMismatch = 2,
  InvalidReference = 3,
  InsufficientSamples = 4,
  NoSnapshots = 5,
  NoJointDistribution = 6,
  Io = 7,
  Serialization = 8,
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

class EngineError : public std::exception {
 public:
  // A root cause made from a plain message.
  explicit EngineError(std::string root);
  // A root cause from a core error: only its printed text travels on.
  explicit EngineError(const core::MurvError& err);

  // A root cause from an OS error number (strerror text).
  static EngineError from_errno(int err);

  // Adds `context` as the new outermost message.
  EngineError& add_context(std::string context);

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  const std::string& full() const { return full_; }
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  void rebuild();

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
