// Mutual information of two declared joint variables: in one slice, and
// conditioned on a dimension value by value.
#pragma once

#include <string_view>
#include <vector>

#include "engine/query/dependence_types.h"
#include "engine/query/query_engine.h"
#include "engine/storage/database.h"

namespace murv::query {

// Throws "no joint distribution defined for '{a}' and '{b}'; call
// define_joint() first" unless the schema declares (a, b) or (b, a).
void require_declared_joint(const storage::Database& db, std::string_view a, std::string_view b);

// Bits, of the joint stored under exactly the reference's dimensions (a
// "variable" segment is ignored; nothing is aggregated). Reference errors
// come first; then the declared-joint check; then "joint distribution not
// found for '{a}' and '{b}' at {debug map of the key}".
double mutual_info(const QueryEngine& engine, const storage::Database& db, std::string_view a,
                   std::string_view b, std::string_view reference_text);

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
