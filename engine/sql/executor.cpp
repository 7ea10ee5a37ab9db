/*
 * Turns statement text into a result table. query parses the text, and execute dispatches on the
 * statement's variant kind to the matching exec function. Syntax errors and core errors reach
 * callers as EngineError. EXPORT runs its inner statement through execute again and wraps the
 * resulting table as a single CSV or JSON cell.
 */
#include "engine/sql/executor.h"

#include <type_traits>
#include <variant>

#include "engine/core/error.h"
#include "engine/sql/comparison_statements.h"
#include "engine/sql/dependence_statements.h"
#include "engine/sql/listing_statements.h"
#include "engine/sql/parser.h"

namespace murv::sql {

namespace {

// EXPORT: the inner statement's table as one CSV or JSON text cell.
QueryResult exec_export(const storage::Database& db, const query::QueryEngine& engine,
                        const Statement::Export& st) {
  // An EXPORT holding no inner statement is rejected before the recursive call.
  if (!st.statement) throw EngineError("EXPORT without a statement");
  const QueryResult inner = execute(db, engine, *st.statement);
  // The result has one header, Output, and one row of one cell, whatever shape the inner table
  // has.
  return QueryResult{{"Output"}, {{st.json ? to_json(inner) : to_csv(inner)}}};
}

}  // namespace

QueryResult execute(const storage::Database& db, const query::QueryEngine& engine, const Statement& statement) {
  // decay_t strips the const reference from each alternative, so the branches compare bare
  // statement types.
  return std::visit(
      [&](const auto& st) -> QueryResult {
        using T = std::decay_t<decltype(st)>;
        // Branches are chosen at compile time. The closing static_assert uses !sizeof(T), which is
        // false yet depends on T, so only an alternative with no branch fails the build.
        if constexpr (std::is_same_v<T, Statement::Compare>) return exec_compare(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Test>) return exec_test(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::CompareAcross>) return exec_compare_across(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Explain>) return exec_explain(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Track>) return exec_track(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Nearest>) return exec_nearest(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Show>) return exec_show(db, st);
        else if constexpr (std::is_same_v<T, Statement::Rank>) return exec_rank(db, st);
        else if constexpr (std::is_same_v<T, Statement::Stats>) return exec_stats(db);
        else if constexpr (std::is_same_v<T, Statement::Schema>) return exec_schema(db);
        else if constexpr (std::is_same_v<T, Statement::Dimensions>) return exec_dimensions(db, st);
        else if constexpr (std::is_same_v<T, Statement::Export>) return exec_export(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Mi>) return execute_mi(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Cmi>) return execute_cmi(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Correlations>) return execute_correlations(db, engine, st);
        else if constexpr (std::is_same_v<T, Statement::Pairwise>) return execute_pairwise(db, engine, st);
        else static_assert(!sizeof(T), "statement kind without a branch");
      },
      statement.kind);
}

QueryResult query(const storage::Database& db, const query::QueryEngine& engine, std::string_view text) {
  // Declared before the try so the parsed statement is still in scope for execute.
  Statement statement;
  try {
    statement = parse(text);
  } catch (const SyntaxError& e) {
    // Syntax errors become Parse engine errors whose text starts with "parse error: ".
    throw EngineError(ErrorCode::Parse, "parse error: " + e.message());
  }
  try {
    return execute(db, engine, statement);
  } catch (const core::MurvError& e) {
    // Core errors travel on as engine errors with the same text.
    throw EngineError(e);
  }
}

}  // namespace murv::sql
