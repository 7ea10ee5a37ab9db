// Helpers every engine test suite uses: the message of a thrown
// EngineError, whole-file reads and writes, and a temporary directory per
// test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/core/error.h"

namespace murv::test_support {

// The full printed chain of the EngineError thrown by `f` (its code stored
// in *code when given), or "<no error>".
inline std::string error_of(const std::function<void()>& f, ErrorCode* code = nullptr) {
  try {
    f();
  } catch (const EngineError& e) {
    if (code) *code = e.code();
    return e.full();
  }
  return "<no error>";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A path under the system temporary directory that no other test process or
// earlier call uses: `prefix`, the process id and a random number.
inline std::filesystem::path unique_temp_path(std::string_view prefix) {
  std::random_device rd;
  return std::filesystem::temp_directory_path() /
         (std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(rd()));
}

// dir_ names a directory that does not exist yet when the test starts; it is
// removed afterwards, even when the test left it read-only.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = unique_temp_path("murv_test_");
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (std::filesystem::exists(dir_, ec)) {
      std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
};

}  // namespace murv::test_support
