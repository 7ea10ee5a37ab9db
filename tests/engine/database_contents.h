// Test-only views of a whole database: every distribution and joint in
// creation order, copied out through the public accessors (which decode
// every chunk).
#pragma once

#include <vector>

#include "engine/core/distribution.h"
#include "engine/storage/database.h"
#include "engine/storage/file_format.h"

namespace murv::test_support {

inline std::vector<core::DistributionObject> all_distributions(const storage::Database& db) {
  std::vector<core::DistributionObject> out;
  out.reserve(db.distribution_count());
  for (size_t i = 0; i < db.distribution_count(); ++i) out.push_back(db.distribution_at(i));
  return out;
}

inline std::vector<core::JointDistributionObject> all_joints(const storage::Database& db) {
  std::vector<core::JointDistributionObject> out;
  out.reserve(db.joint_count());
  for (size_t i = 0; i < db.joint_count(); ++i) out.push_back(db.joint(i));
  return out;
}

inline storage::DistributionFile contents(const storage::Database& db) {
  return storage::DistributionFile{all_distributions(db), all_joints(db)};
}

}  // namespace murv::test_support
