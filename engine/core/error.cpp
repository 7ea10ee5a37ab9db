/*
 * Fills MurvError's printed text from its kind's template and builds EngineError's message chain,
 * mapping core kinds to error codes and OS error numbers to Io errors. Each change EngineError
 * makes to the chain goes through rebuild, which keeps full_ (the text what() returns) equal to
 * the chain joined by ": ".
 */
#include "engine/core/error.h"

#include <cstring>

namespace murv {
namespace core {

std::string_view error_template(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::SchemaValidation: return "schema validation error: {}";
  }
  return "{}";
}

// The template is split around its "{}": "schema validation error: {}" with the message "x" prints
// "schema validation error: x".
MurvError::MurvError(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  std::string_view tmpl = error_template(kind_);
  size_t at = tmpl.find("{}");
  printed_.assign(tmpl.substr(0, at));
  printed_ += message_;
  printed_.append(tmpl.substr(at + 2));
}

}  // namespace core

EngineError::EngineError(std::string root) {
  chain_.push_back(std::move(root));
  rebuild();
}

EngineError::EngineError(ErrorCode code, std::string root) : EngineError(std::move(root)) { code_ = code; }

namespace {
ErrorCode code_of(core::ErrorKind kind) {
  using core::ErrorKind;
  switch (kind) {
    case ErrorKind::SchemaValidation: return ErrorCode::Schema;
  }
  return ErrorCode::InvalidArgument;
}
}  // namespace

EngineError::EngineError(const core::MurvError& err) : EngineError(code_of(err.kind()), err.printed()) {}

EngineError EngineError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(msg);
  text += " (os error " + std::to_string(err) + ")";
  EngineError e(ErrorCode::Io, std::move(text));
  e.os_errno_ = err;
  return e;
}

// Context goes at the front because the chain is printed outermost first; a root of "disk full"
// with "saving" added gives "saving: disk full".
EngineError& EngineError::add_context(std::string context) {
  chain_.insert(chain_.begin(), std::move(context));
  rebuild();
  return *this;
}

void EngineError::rebuild() {
  full_.clear();
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) full_ += ": ";
    full_ += chain_[i];
  }
}

}  // namespace murv
