// Benjamini-Hochberg adjustment of p-values for many tests at once.
#pragma once

#include <vector>

namespace murv::math {

// Adjusted p-values in the input order: for the i-th smallest of m values,
// min over j >= i of p_(j) * m / j, at most 1. NaN inputs stay NaN and do
// not count among the m tests.
std::vector<double> benjamini_hochberg(const std::vector<double>& p_values);

}  // namespace murv::math
