// Mutual information of two declared joint variables: in one slice, and
// conditioned on a dimension value by value.
#pragma once

#include <string_view>
#include <vector>

#include "engine/query/dependence_types.h"
#include "engine/query/query_engine.h"
#include "engine/query/slice.h"
#include "engine/storage/database.h"

namespace murv::query {

// Throws "no joint distribution defined for '{a}' and '{b}'; call
// define_joint() first" unless the schema declares (a, b) or (b, a).
void require_declared_joint(const storage::Database& db, std::string_view a, std::string_view b);

// The joint stored under exactly the slice (nothing is aggregated). Throws
// the declared-joint error, then "joint distribution not found for '{a}'
// and '{b}' at {debug map of the key}".
const core::JointDistributionObject& joint_at(const storage::Database& db, std::string_view a, std::string_view b,
                                             const Slice& key);

// Bits, of joint_at(a, b, at).
double mutual_info(const QueryEngine& engine, const storage::Database& db, std::string_view a,
                   std::string_view b, const Slice& at);

// One entry per value of `dimension` whose joint, stored under exactly
// {dimension: value}, has a non-zero total. Throws the declared-joint error,
// "no values found for dimension '{}'" and "no joint distributions found
// across dimension '{}'".
CondMutualInfoResult conditional_mutual_info(const QueryEngine& engine, const storage::Database& db,
                                             std::string_view a, std::string_view b,
                                             std::string_view dimension);

// Sets total_samples (saturating) and cmi, each entry's mi weighted by its
// share of all samples, summed in entry order.
void weigh_conditional_mi(CondMutualInfoResult& result);

// How strong a dependence of `mi` bits is: "strong" above 0.3, "moderate"
// above 0.1, else "weak" (NaN included).
std::string_view mi_strength(double mi);

}  // namespace murv::query
