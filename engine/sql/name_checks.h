// Names in a statement are checked against the schema before anything is
// computed, so a typo fails with the name instead of answering an empty or
// different question. A known name without data is no error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/query/slice.h"
#include "engine/sql/dim_ref.h"
#include "engine/storage/database.h"

namespace murv::sql {

// "unknown variable '{}'" (code Parse) unless the schema declares it.
void require_variable(const storage::Database& db, std::string_view name);
// "unknown dimension '{}'" (code Parse) unless the schema declares it.
void require_dimension(const storage::Database& db, std::string_view name);

// A written slice as the query layer takes it.
struct CheckedSlice {
  query::Slice dimensions;
  // Set by a pair named "variable".
  std::optional<std::string> variable;
};

// The pairs then the filters, a later pair for a name replacing an earlier
// one. Every dimension must be declared and every value must occur in the
// data ("no data for {dimension}:{value}", code NotFound); a "variable"
// pair must name a declared variable.
CheckedSlice check_slice(const storage::Database& db, const SliceRef& pairs,
                         const std::vector<DimRef>& filters = {});

}  // namespace murv::sql
