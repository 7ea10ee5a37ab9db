/*
 * Answers mutual-information questions on declared variable pairs, and every entry point first
 * checks that the schema declares the pair. A single-slice query reads the one joint stored under
 * that exact key. The conditional query walks each value of a dimension, measures each non-empty
 * joint, and weighs their mutual information by sample share.
 */
#include "engine/query/mutual_info_query.h"

#include <cstdint>
#include <string>

#include "engine/core/dimension_key.h"
#include "engine/core/error.h"
#include "engine/math/mutual_info.h"
#include "engine/query/joint_table.h"

namespace murv::query {

void require_declared_joint(const storage::Database& db, std::string_view a, std::string_view b) {
  for (const auto& [x, y] : db.schema().joints) {
    // Either order matches, so asking for (b, a) finds a joint that was declared as (a, b).
    if ((x == a && y == b) || (x == b && y == a)) return;
  }
  throw EngineError("no joint distribution defined for '" + std::string(a) + "' and '" + std::string(b) +
                    "'; call define_joint() first");
}

const core::JointDistributionObject& joint_at(const storage::Database& db, std::string_view a, std::string_view b,
                                             const Slice& key) {
  // Checked before the lookup, so an undeclared pair reports the declaration error rather than
  // not-found.
  require_declared_joint(db, a, b);
  const core::JointDistributionObject* joint = db.get_joint_distribution(a, b, key);
  if (joint == nullptr) {
    throw EngineError(ErrorCode::NotFound, "joint distribution not found for '" + std::string(a) + "' and '" + std::string(b) +
                      "' at " + debug_map(key));
  }
  return *joint;
}

double mutual_info(const QueryEngine&, const storage::Database& db, std::string_view a, std::string_view b,
                   const Slice& at) {
  const JointTable t = joint_table(joint_at(db, a, b, at).repr);
  return math::mutual_information(t.table, t.table.size(), t.total);
}

void weigh_conditional_mi(CondMutualInfoResult& result) {
  // The weights divide by the sum taken in doubles, so that totals near the
  // top of u64 cannot wrap into wrong shares.
  uint64_t total = 0;
  double total_d = 0.0;
  for (const auto& e : result.per_value) {
    // Clamped to UINT64_MAX instead of wrapping when adding the next entry would overflow.
    total = e.samples > UINT64_MAX - total ? UINT64_MAX : total + e.samples;
    total_d += static_cast<double>(e.samples);
  }
  double cmi = 0.0;
  if (total_d > 0.0) {
    // E.g. samples 30 and 10 with mi 0.5 and 0.1: total_d is 40, so cmi = 0.75 * 0.5 + 0.25 * 0.1
    // = 0.4.
    for (const auto& e : result.per_value) cmi += static_cast<double>(e.samples) / total_d * e.mi;
  }
  result.total_samples = total;
  result.cmi = cmi;
}

std::string_view mi_strength(double mi) {
  // The comparisons are strict, so exactly 0.3 counts as moderate and exactly 0.1 as weak.
  if (mi > 0.3) return "strong";
  if (mi > 0.1) return "moderate";
  return "weak";
}

CondMutualInfoResult conditional_mutual_info(const QueryEngine&, const storage::Database& db,
                                             std::string_view a, std::string_view b,
                                             std::string_view dimension) {
  require_declared_joint(db, a, b);
  const std::vector<std::string> values = db.dimension_values(dimension);
  if (values.empty()) throw EngineError("no values found for dimension '" + std::string(dimension) + "'");

  CondMutualInfoResult result;
  result.dimension = std::string(dimension);
  core::DimensionKey key;
  for (const std::string& v : values) {
    // One key is reused across iterations; clearing it leaves only {dimension: v}, the exact key
    // under which each joint must be stored.
    key.clear();
    key.emplace(std::string(dimension), v);
    const core::JointDistributionObject* joint = db.get_joint_distribution(a, b, key);
    if (joint == nullptr) continue;
    const JointTable t = joint_table(joint->repr);
    // A joint with zero total is skipped just like a missing one, so it adds no entry and no
    // weight.
    if (t.total == 0) continue;
    const JointMeasures m = joint_measures(t);
    result.per_value.push_back({v, m.mi, m.nmi, m.cramers_v, t.total});
  }
  if (result.per_value.empty()) {
    throw EngineError("no joint distributions found across dimension '" + std::string(dimension) + "'");
  }
  weigh_conditional_mi(result);
  return result;
}

}  // namespace murv::query
