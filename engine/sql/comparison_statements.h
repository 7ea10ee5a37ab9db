// The statements answered through distribution comparisons: COMPARE (both
// forms), TEST, EXPLAIN, TRACK and NEAREST.
#pragma once

#include <string>

#include "engine/query/query_engine.h"
#include "engine/sql/query_result.h"
#include "engine/sql/statement.h"
#include "engine/storage/database.h"

namespace murv::sql {

QueryResult exec_compare(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Compare& st);
QueryResult exec_test(const storage::Database& db, const query::QueryEngine& engine, const Statement::Test& st);
QueryResult exec_compare_across(const storage::Database& db, const query::QueryEngine& engine,
                                const Statement::CompareAcross& st);
QueryResult exec_explain(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Explain& st);
QueryResult exec_track(const storage::Database& db, const query::QueryEngine& engine, const Statement::Track& st);
QueryResult exec_nearest(const storage::Database& db, const query::QueryEngine& engine,
                         const Statement::Nearest& st);

// A TRACK drift cell for the step to `next_time`: the drift with 4
// decimals, and " ← shift to {next_time}" when it is above 0.05.
std::string drift_cell(double drift, const std::string& next_time);

}  // namespace murv::sql
