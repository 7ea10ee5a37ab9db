// The statements that read the stored distributions and the schema directly:
// SHOW, RANK, STATS, SCHEMA and DIMENSIONS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sql/query_result.h"
#include "engine/sql/statement.h"
#include "engine/storage/database.h"

namespace murv::sql {

QueryResult exec_show(const storage::Database& db, const Statement::Show& st);
QueryResult exec_rank(const storage::Database& db, const Statement::Rank& st);
QueryResult exec_stats(const storage::Database& db);
QueryResult exec_schema(const storage::Database& db);
QueryResult exec_dimensions(const storage::Database& db, const Statement::Dimensions& st);

// Bars never grow beyond this many characters, whatever the stored numbers.
inline constexpr std::uint64_t kMaxBarLength = 10000;

// "#" repeated floor(units) times; none for a negative or NaN value, at most
// kMaxBarLength.
std::string bar(double units);

}  // namespace murv::sql
