/*
 * Turns any stored joint representation into one table of count rows plus its recorded total.
 * Mutual information, normalised mutual information and Cramér's V are then all computed from that
 * single table.
 */
#include "engine/query/joint_table.h"

#include <type_traits>
#include <variant>

#include "engine/math/cramers_v.h"
#include "engine/math/mutual_info.h"

namespace murv::query {

JointTable joint_table(const core::JointRepr& repr) {
  return std::visit(
      [](const auto& r) -> JointTable {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, core::JointRepr::ConditionalHistograms>) {
          JointTable out;
          out.table.reserve(r.histograms.size());
          for (const auto& h : r.histograms) out.table.push_back(h.counts());
          out.total = r.total_count;
          return out;
        } else {
          // The remaining representations already hold a count table and a total, so both are
          // copied over directly.
          return {r.counts, r.total_count};
        }
      },
      repr.value);
}

JointMeasures joint_measures(const JointTable& t) {
  // The row count is passed explicitly alongside the table to each of the three measures.
  const size_t rows = t.table.size();
  return {math::mutual_information(t.table, rows, t.total),
          math::normalized_mutual_information(t.table, rows, t.total),
          math::cramers_v(t.table, rows, t.total)};
}

}  // namespace murv::query
