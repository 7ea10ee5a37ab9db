// The statement entry point and the executor: a parsed statement is answered
// with a table of text cells. The executor keeps no state between statements;
// it reads the database and asks the query engine, and writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "engine/query/query_engine.h"
#include "engine/sql/query_result.h"
#include "engine/sql/statement.h"
#include "engine/storage/database.h"

namespace murv::sql {

// Parses and executes `text`. A syntax error m becomes the EngineError
// "parse error: {m}"; errors of the execution pass unchanged.
QueryResult query(const storage::Database& db, const query::QueryEngine& engine, std::string_view text);

// Answers one statement. Throws EngineError.
QueryResult execute(const storage::Database& db, const query::QueryEngine& engine, const Statement& statement);

}  // namespace murv::sql
