/*
 * Maps each metric to its statement name and to the matching field of a comparison result.
 */
#include "engine/query/metric.h"

namespace murv::query {

std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Psi: return "psi";
    case Metric::Hellinger: return "hellinger";
    case Metric::Wasserstein: return "wasserstein";
    // Jsd breaks out to the shared return, which also covers any value outside the enumerators.
    case Metric::Jsd: break;
  }
  return "jsd";
}

double metric_value(Metric metric, const CompareResult& r) {
  switch (metric) {
    case Metric::Psi: return r.psi;
    case Metric::Hellinger: return r.hellinger;
    case Metric::Wasserstein: return r.wasserstein ? *r.wasserstein : r.jsd;
    case Metric::Jsd: break;
  }
  return r.jsd;
}

}  // namespace murv::query
