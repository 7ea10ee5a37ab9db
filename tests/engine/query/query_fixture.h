// A temporary database with helpers to define variables and put counts into
// distributions.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/error.h"
#include "engine/storage/database.h"
#include "test_support.h"

namespace murv::query::testing {

using test_support::error_of;

// Each test gets a new database in a unique temporary directory. Anything already at that path is
// removed before create, and raw_log is off.
class QueryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::unique_temp_path("murv_query_test_");
    std::filesystem::remove_all(dir_);
    db_ = storage::Database::create(dir_, {.raw_log = false, .open = {}});
  }
  void TearDown() override {
    // The database is released before its directory is deleted, so it is closed while its files
    // still exist.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Defines a continuous variable with the given bin count over the range, 0 to 10 unless stated
  // otherwise.
  void cont(std::string name, uint32_t bins, core::Range range = {0.0, 10.0}) {
    db_->define_variable({std::move(name), core::VariableType{core::VariableType::Continuous{bins, range}}});
  }
  void cat(std::string name, std::vector<std::string> categories) {
    db_->define_variable(
        {std::move(name), core::VariableType{core::VariableType::Categorical{std::move(categories), true}}});
  }

  // The dimension's first two fields both get the name. Without a granularity it is not a date
  // dimension.
  void dim(std::string name, std::optional<std::string> granularity = std::nullopt) {
    db_->define_dimension({name, name, std::move(granularity)});
  }

  // Adds counts (bin or category positions) and unknown values to the
  // distribution of (variable, key), creating it on demand, and finalises it.
  void add(const std::string& variable, const core::DimensionKey& key, std::vector<uint64_t> counts,
           uint64_t unknown = 0) {
    const auto* def = db_->schema().find_variable(variable);
    // A failing ASSERT here ends only this helper call, not the calling test.
    ASSERT_NE(def, nullptr);
    // The delta kind follows the variable's type: a histogram for continuous variables and
    // categorical for the rest.
    const auto kind = def->var_type.continuous() ? storage::CountDelta::Kind::Histogram
                                                 : storage::CountDelta::Kind::Categorical;
    db_->increment_distribution(variable, key, {kind, std::move(counts), unknown});
    // Finalising right after the increment means the distribution is ready to query as soon as add
    // returns.
    db_->finalize_distributions({{variable, key}});
  }

  std::filesystem::path dir_;
  std::unique_ptr<storage::Database> db_;
};

}  // namespace murv::query::testing
