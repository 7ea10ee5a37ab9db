// The dependence statements: MI, CMI, CORRELATIONS and PAIRWISE.
#pragma once

#include "engine/query/query_engine.h"
#include "engine/sql/query_result.h"
#include "engine/sql/statement.h"
#include "engine/storage/database.h"

namespace murv::sql {

// Mutual information of two variables at one slice, as Metric and Value rows.
QueryResult execute_mi(const storage::Database& db, const query::QueryEngine& engine, const Statement::Mi& st);
// Conditional mutual information given a dimension, with one row per value of it.
QueryResult execute_cmi(const storage::Database& db, const query::QueryEngine& engine, const Statement::Cmi& st);
QueryResult execute_correlations(const storage::Database& db, const query::QueryEngine& engine,
                                 const Statement::Correlations& st);
// A square matrix of one metric between every pair of a dimension's values.
QueryResult execute_pairwise(const storage::Database& db, const query::QueryEngine& engine,
                             const Statement::Pairwise& st);

}  // namespace murv::sql
