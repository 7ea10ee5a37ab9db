/*
 * Gives EXPORT value semantics over its heap-held inner statement: a copy clones the inner
 * Statement, a move transfers ownership, and equality compares the inner statements rather than
 * the pointers.
 */
#include "engine/sql/statement.h"

#include <utility>

namespace murv::sql {

using Export = Statement::Export;

Export::Export() = default;
Export::Export(Statement inner, bool json_)
    : statement(std::make_unique<Statement>(std::move(inner))), json(json_) {}
Export::Export(const Export& other)
    : statement(other.statement ? std::make_unique<Statement>(*other.statement) : nullptr),
      json(other.json) {}
Export::Export(Export&&) noexcept = default;
Export& Export::operator=(const Export& other) {
  // The deep copy is built before anything is assigned, so a clone that throws leaves this object
  // unchanged.
  if (this != &other) *this = Export(other);
  return *this;
}
Export& Export::operator=(Export&&) noexcept = default;
Export::~Export() = default;

bool operator==(const Export& a, const Export& b) {
  if (a.json != b.json) return false;
  if (!a.statement || !b.statement) return a.statement == b.statement;
  return *a.statement == *b.statement;
}

}  // namespace murv::sql
