// The divergences a statement can rank or tabulate by (USING metric).
#pragma once

#include <string_view>

#include "engine/query/result_types.h"

namespace murv::query {

enum class Metric { Jsd, Psi, Hellinger, Wasserstein };

// Lower-case name as written in statements: "jsd", "psi", ...
std::string_view metric_name(Metric metric);

// The names of every metric, comma separated, for messages.
inline constexpr std::string_view kMetricNames = "jsd, psi, hellinger, wasserstein";

// The metric's value in a comparison. Wasserstein exists for histograms
// only; a categorical comparison falls back to jsd.
double metric_value(Metric metric, const CompareResult& r);

}  // namespace murv::query
