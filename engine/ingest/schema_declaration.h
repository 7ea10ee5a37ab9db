// What a caller says about the schema before rows are counted: which
// columns are dimensions, how variables are counted, which columns are
// never counted, and which variable pairs get joint tables. Every entry
// point that counts rows (files, records, columnar batches) takes one, so
// the rules below hold for all of them.
//
// A declaration only ever extends the schema. Resolving it against the
// current schema either yields the definitions to add, or fails with an
// EngineError of code Schema naming the column, and then nothing is added:
//   - a name declared as a dimension that is a variable (or the reverse),
//     or declared both ways in one declaration, or declared and ignored;
//   - a declared definition that differs from the stored one (other bins,
//     range, categories, unknown handling, granularity or source column).
// Declaring a definition equal to the stored one, or one whose open parts
// (left to the data) fit the stored one, adds nothing. A new dimension whose
// column the rows lack fails (InvalidArgument): it would skip every row.
//
// Parts left open are taken from the sample rows by the inference rules
// (see schema_inference.h): categories in order of first appearance,
// 20 bins, a padded [min, max] range or the 0.1% / 99.9% quantiles. Without
// rows (a declaration on its own) every variable must be complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/schema.h"
#include "engine/ingest/row_set.h"
#include "engine/ingest/schema_inference.h"

namespace murv::ingest {

struct DeclaredDimension {
  std::string name;
  // The input column feeding it; empty means the column of its name.
  std::string source_column;
  // Whether `granularity` was given. When not, a new dimension is a date
  // dimension (with the inference granularity) if inference would make its
  // column one (dates, or years), and an existing one is accepted as it is.
  bool granularity_given = false;
  std::optional<std::string> granularity;
};

struct DeclaredVariable {
  enum class Kind { Categorical, Continuous };
  enum class RangeRule { FromData, Fixed, Quantile };

  std::string name;
  Kind kind = Kind::Continuous;
  // Categorical: the categories, or nothing to take them from the data.
  std::optional<std::vector<std::string>> categories;
  bool allow_unknown = true;
  // Continuous: the bin count (nothing: 20 for a new variable, any for an
  // existing one) and how the range is found.
  std::optional<uint32_t> bins;
  RangeRule range_rule = RangeRule::FromData;
  core::Range range{0.0, 1.0};  // when range_rule is Fixed
};

struct SchemaDeclaration {
  std::vector<DeclaredDimension> dimensions;
  std::vector<DeclaredVariable> variables;
  std::vector<std::string> ignore;  // columns never counted by this call
  std::vector<std::pair<std::string, std::string>> joints;

  bool empty() const { return dimensions.empty() && variables.empty() && ignore.empty() && joints.empty(); }
};

// The definitions a declaration adds to `current`. Joints are checked
// against `current` plus the added variables plus `more_variables` (for
// callers that infer further variables before counting); an already
// declared pair (in either order) is left out.
struct SchemaAdditions {
  std::vector<core::VariableDefinition> variables;
  std::vector<core::DimensionDefinition> dimensions;
};

// `rows` may be null (no data). Throws EngineError(Schema) as described.
SchemaAdditions resolve_declaration(const core::Schema& current, const SchemaDeclaration& declaration,
                                    const RowSet* rows, const InferConfig& config);

// The declared joints not yet in `schema`, each checked: both names are
// variables of `schema`, and distinct.
std::vector<std::pair<std::string, std::string>> new_joints(const core::Schema& schema,
                                                            const SchemaDeclaration& declaration);

// Columns inference must leave alone: every declared or ignored name, the
// source columns of declared dimensions, and every name and source column
// the schema already has.
std::vector<std::string> decided_columns(const core::Schema& current, const SchemaDeclaration& declaration);

}  // namespace murv::ingest
