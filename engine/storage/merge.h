// Adding the counts of one database (or of a partial count made against the
// same schema) into another. Counts add up, so counting rows in pieces and
// merging the pieces gives exactly the counts of counting them all at once.
//
// A merge works in two steps. The first checks everything and changes
// nothing: the schemas must be compatible (the union of dimensions and
// variables, a shared variable having the same kind, bins, range and
// categories, where the other side may add categories) and every stored
// table of the source must have the shape its schema gives it. Only then
// does the second step change the target: new definitions, appended
// categories, then counts summed per (variable, dimension key), each
// touched distribution and joint finalised once. Nothing is flushed.
#pragma once

#include <cstdint>
#include <span>

#include "engine/core/distribution.h"
#include "engine/core/schema.h"
#include "engine/storage/database.h"

namespace murv::storage {

// What a merge reads: a schema and the tables counted against it, either
// as lists or as an open database (read through its accessors, so only
// what the merge reads is decoded). Borrowed; it must outlive the call.
struct MergeSource {
  const core::Schema* schema = nullptr;
  std::span<const core::DistributionObject> distributions;
  std::span<const core::JointDistributionObject> joints;
  // When set, the tables are this database's instead of the lists.
  const Database* database = nullptr;

  static MergeSource of(const Database& db) { return MergeSource{&db.schema(), {}, {}, &db}; }

  size_t distribution_count() const { return database ? database->distribution_count() : distributions.size(); }
  const core::DistributionObject& distribution(size_t i) const {
    return database ? database->distribution_at(i) : distributions[i];
  }
  size_t joint_count() const { return database ? database->joint_count() : joints.size(); }
  const core::JointDistributionObject& joint(size_t i) const { return database ? database->joint(i) : joints[i]; }
};

struct MergeOptions {
  // When false only the schema is merged (definitions, categories, joint
  // pairs) and no count changes: a way to declare another database's schema.
  bool counts = true;
};

struct MergeReport {
  uint64_t distributions_created = 0;
  uint64_t distributions_updated = 0;  // existing ones that received counts
  uint64_t joints_created = 0;
  uint64_t joints_updated = 0;
};

// Adds `source` into `target`. Throws EngineError (code Schema naming the
// variable or dimension for incompatible schemas, Corruption for a table
// whose shape disagrees with its schema, InvalidArgument for a source that
// is the target itself); the target is unchanged when the check fails.
MergeReport merge_into(Database& target, const MergeSource& source, const MergeOptions& options = {});

// The same for a whole database; refuses merging a database into itself
// (the same object, or the same directory opened twice).
MergeReport merge_database(Database& target, const Database& source, const MergeOptions& options = {});

}  // namespace murv::storage
