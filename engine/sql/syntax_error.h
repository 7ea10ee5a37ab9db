// The failure of tokenizing or parsing a statement: a plain message such as
// "empty query" or "expected identifier, got Eof". The statement entry point
// wraps it into an EngineError as "parse error: {message}".
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace murv::sql {

class SyntaxError : public std::exception {
 public:
  explicit SyntaxError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace murv::sql
