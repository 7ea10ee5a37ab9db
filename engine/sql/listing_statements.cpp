/*
 * Answers the listing statements straight from the stored distributions and the schema, each as a
 * QueryResult of text cells. SHOW turns one distribution's histogram bins or categories into
 * labelled items with count and probability, then optionally sorts and cuts them; RANK gathers
 * every distribution of a variable that matches the filters and carries the ranked dimension, and
 * sorts them by entropy. STATS, SCHEMA and DIMENSIONS copy database counts and schema entries into
 * rows. Names are checked through name_checks before any lookup, numbers are written through
 * number_format, and bar draws the '#' columns for SHOW and RANK.
 */
#include "engine/sql/listing_statements.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <utility>

#include "engine/core/error.h"
#include "engine/sql/name_checks.h"
#include "engine/sql/number_format.h"

namespace murv::sql {

namespace {

// Bars are this many characters for a probability of 1 in SHOW, and per bit
// of entropy in RANK.
constexpr double kShowBarScale = 40.0;
// Eight characters per bit: an entropy of 2.5 bits draws 20 characters.
constexpr double kRankBarScale = 8.0;
// Significant digits for the bounds of a continuous range in SCHEMA.
constexpr int kRangeDigits = 10;

// Probability as count over total; a zero total gives 0 instead of dividing by zero.
double share(uint64_t count, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
}

// One SHOW item: its label, count and probability.
struct Item {
  std::string label;
  uint64_t count = 0;
  double p = 0.0;
};

// Histogram bins get equal-width labels from min and max: min 0, max 10 and 4 bins give width 2.5,
// so bin 1 is [2.50, 5.00). A representation that is neither histogram nor categorical yields no
// items.
std::vector<Item> items_of(const core::DistributionRepr& repr) {
  std::vector<Item> items;
  if (const auto* h = repr.histogram()) {
    const std::size_t n = h->bin_counts.size();
    const double width = n == 0 ? 0.0 : (h->max - h->min) / static_cast<double>(n);
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double lo = h->min + static_cast<double>(i) * width;
      const double hi = lo + width;
      items.push_back({"[" + fixed(lo, 2) + ", " + fixed(hi, 2) + ")", h->bin_counts[i],
                       share(h->bin_counts[i], h->total_count)});
    }
  } else if (const auto* c = repr.categorical()) {
    // The unknown bucket has no row, though it is part of the total.
    const std::size_t n = std::min(c->categories.size(), c->counts.size());
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      items.push_back({c->categories[i], c->counts[i], share(c->counts[i], c->total_count)});
    }
  }
  return items;
}

// std::strong_order is a total order over all doubles, NaN included, so the stable sorts below get
// a valid comparator whatever probabilities are stored.
bool more_likely(const Item& x, const Item& y) { return std::strong_order(x.p, y.p) > 0; }
bool less_likely(const Item& x, const Item& y) { return std::strong_order(x.p, y.p) < 0; }

std::string details_of(const core::VariableType& type) {
  if (const auto* c = type.categorical()) {
    return "categorical  cats=" + std::to_string(c->categories.size()) +
           "  unknown=" + (c->allow_unknown ? "true" : "false");
  }
  // Any type that is not categorical is read as continuous; without a stored range the range text
  // stays empty.
  const auto* c = type.continuous();
  std::string range;
  // Ten significant digits: the stored bounds keep every bit, but a
  // reader wants 0.337333, not 0.33733300000000005.
  if (c->range) {
    range = "[" + significant(c->range->first, kRangeDigits) + ", " + significant(c->range->second, kRangeDigits) + "]";
  }
  return "continuous  bins=" + std::to_string(c->bins) + "  range=" + range;
}

}  // namespace

std::string bar(double units) {
  // The negated comparison is also true for NaN, because every comparison with NaN is false.
  if (!(units >= 1.0)) return {};  // negative, NaN or below one bar
  // Capping before the cast keeps the conversion to size_t in range: 12.9 units give 12
  // characters, 1e300 gives kMaxBarLength.
  const double capped = std::min(units, static_cast<double>(kMaxBarLength));
  return std::string(static_cast<std::size_t>(capped), '#');
}

QueryResult exec_show(const storage::Database& db, const Statement::Show& st) {
  require_variable(db, st.variable);
  // AT pairs and WHERE filters merge into one key, a filter replacing an AT pair on the same
  // dimension; only the dimensions of the checked slice form the key.
  const core::DimensionKey key = check_slice(db, st.at, st.filters).dimensions;
  const std::optional<std::size_t> position = db.position_of(st.variable, key);
  const core::DistributionObject* dist = position ? &db.distribution_at(*position) : nullptr;
  // Every value can occur somewhere while no distribution exists for this exact combination; that
  // case fails here with NotFound.
  if (dist == nullptr) throw EngineError(ErrorCode::NotFound, "distribution not found");

  std::vector<Item> items = items_of(dist->repr);
  if (st.top) {
    std::stable_sort(items.begin(), items.end(), more_likely);
    // The uint64_t limit is compared before resizing, so a limit above the item count keeps every
    // item, and TOP 0 keeps none.
    if (items.size() > *st.top) items.resize(static_cast<std::size_t>(*st.top));
  } else if (st.bottom) {
    // Both sorts are stable, so rows of equal probability keep stored order.
    std::stable_sort(items.begin(), items.end(), more_likely);
    std::stable_sort(items.begin(), items.end(), less_likely);
    if (items.size() > *st.bottom) items.resize(static_cast<std::size_t>(*st.bottom));
  }

  QueryResult out;
  out.header = {"Category/Bin", "Count / Prob"};
  // Four fixed rows precede the items; the blank last one separates the summary from the list.
  out.rows = {
      {"Entropy", bits(dist->entropy) + " bits"},
      {"Samples", std::to_string(dist->sample_count)},
      {"Version", std::to_string(dist->version)},
      {"", ""},
  };
  out.rows.reserve(out.rows.size() + items.size());
  for (Item& item : items) {
    out.rows.push_back({std::move(item.label),
                        right_align(item.count, 6) + "  " + fixed(item.p, 4) + "  " + bar(item.p * kShowBarScale)});
  }
  return out;
}

QueryResult exec_rank(const storage::Database& db, const Statement::Rank& st) {
  struct Record {
    // Points into the stored distribution's dimension key instead of copying the value; the
    // database is only read while the result is built.
    const std::string* value;
    double entropy;
    uint64_t samples;
  };
  require_variable(db, st.variable);
  require_dimension(db, st.dimension);
  // Only the WHERE pairs go through check_slice; the ranked dimension is checked by name alone.
  const CheckedSlice filters = check_slice(db, {}, st.filters);
  std::vector<Record> records;
  for (std::size_t pos : db.positions_of_variable(st.variable)) {
    const core::DistributionObject& d = db.distribution_at(pos);
    // A distribution matches only when it holds every filter dimension with exactly the filtered
    // value.
    const bool matches = std::all_of(filters.dimensions.begin(), filters.dimensions.end(), [&](const auto& f) {
      auto it = d.dimension_key.find(f.first);
      return it != d.dimension_key.end() && it->second == f.second;
    });
    if (!matches || d.sample_count < st.min_samples) continue;
    auto it = d.dimension_key.find(st.dimension);
    // Distributions without the ranked dimension get no row.
    if (it == d.dimension_key.end()) continue;
    records.push_back({&it->second, d.entropy, d.sample_count});
  }
  // Highest entropy first; stability keeps the order of positions_of_variable among equal
  // entropies.
  std::stable_sort(records.begin(), records.end(), [](const Record& x, const Record& y) {
    return std::strong_order(x.entropy, y.entropy) > 0;
  });

  QueryResult out;
  out.header = {st.dimension, "Entropy", "Samples", ""};
  out.rows.reserve(records.size());
  for (const Record& r : records) {
    out.rows.push_back({*r.value, bits(r.entropy) + " bits", std::to_string(r.samples),
                        bar(r.entropy * kRankBarScale)});
  }
  return out;
}

QueryResult exec_stats(const storage::Database& db) {
  const storage::DatabaseStats s = db.stats();
  QueryResult out{{"Stat", "Value"},
                  {{"Distributions", std::to_string(s.distributions)},
                   // One count per row and variable, summed over the stored
                   // distributions: not a number of rows.
                   {"Total counts", std::to_string(s.total_samples)}}};
  // Every counted row takes one record id while the raw log is kept, so the
  // counter is the number of rows only then.
  if (db.raw_log_enabled()) {
    // Subtracting one turns the next record id into a count: a next id of 101 shows 100 rows.
    out.rows.push_back({"Rows ingested", std::to_string(db.meta().next_raw_record_id - 1)});
  }
  out.rows.push_back({"Variables", std::to_string(s.variables)});
  out.rows.push_back({"Dimensions", std::to_string(s.dimensions)});
  return out;
}

QueryResult exec_schema(const storage::Database& db) {
  const core::Schema& schema = db.schema();
  QueryResult out;
  out.header = {"Type", "Name", "Details"};
  // Rows follow schema order: variables, then dimensions, then joints.
  for (const auto& v : schema.variables) out.rows.push_back({"variable", v.name, details_of(v.var_type)});
  for (const auto& d : schema.dimensions) {
    out.rows.push_back({"dimension", d.name,
                        "source=" + d.source_column + "  granularity=" + d.granularity.value_or("none")});
  }
  for (const auto& [a, b] : schema.joints) out.rows.push_back({"joint", a + " × " + b, ""});
  return out;
}

QueryResult exec_dimensions(const storage::Database& db, const Statement::Dimensions& st) {
  QueryResult out;
  if (st.dimension) {
    out.header = {*st.dimension};
    // dimension_values returns its list by value, so its strings are moved into the rows.
    for (std::string& v : db.dimension_values(*st.dimension)) out.rows.push_back({std::move(v)});
    return out;
  }
  out.header = {"Dimension", "Cardinality"};
  for (const auto& d : db.schema().dimensions) {
    // The cardinality is the length of the list dimension_values returns for that dimension.
    out.rows.push_back({d.name, std::to_string(db.dimension_values(d.name).size()) + " values"});
  }
  return out;
}

}  // namespace murv::sql
