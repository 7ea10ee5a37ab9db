#include "engine/sql/dependence_statements.h"

#include "engine/core/error.h"

namespace murv::sql {

QueryResult execute_mi(const storage::Database&, const query::QueryEngine&, const Statement::Mi&) {
  throw EngineError("MI is not supported yet");
}
QueryResult execute_cmi(const storage::Database&, const query::QueryEngine&, const Statement::Cmi&) {
  throw EngineError("CMI is not supported yet");
}
QueryResult execute_correlations(const storage::Database&, const query::QueryEngine&, const Statement::Correlations&) {
  throw EngineError("CORRELATIONS is not supported yet");
}
QueryResult execute_pairwise(const storage::Database&, const query::QueryEngine&, const Statement::Pairwise&) {
  throw EngineError("PAIRWISE is not supported yet");
}

}  // namespace murv::sql
