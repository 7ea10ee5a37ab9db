// Counted representations and the stored records that carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/dimension_key.h"
#include "engine/core/schema.h"
#include "engine/core/shared_value.h"

namespace murv::core {

// The name of a distribution's variable: one immutable text that every
// distribution of the variable shares. Reads as the string it holds;
// copying it copies a pointer.
class SharedName {
 public:
  SharedName() = default;
  SharedName(std::string name)  // NOLINT: implicit, a name is a name
      : name_(std::move(name)) {}
  SharedName(const char* name) : SharedName(std::string(name)) {}  // NOLINT

  const std::string& str() const { return name_ ? *name_.get() : empty_name(); }
  operator const std::string&() const { return str(); }         // NOLINT: read as the string
  operator std::string_view() const { return str(); }           // NOLINT
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* c_str() const { return str().c_str(); }
  bool shares(const SharedName& other) const { return name_ == other.name_; }

  friend bool operator==(const SharedName& a, const SharedName& b) { return a.name_ == b.name_ || a.str() == b.str(); }
  friend bool operator==(const SharedName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedName& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedName& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const SharedName& a, const SharedName& b) { return a.str() <=> b.str(); }
  friend std::string operator+(const std::string& a, const SharedName& b) { return a + b.str(); }
  friend std::string operator+(const char* a, const SharedName& b) { return a + b.str(); }
  friend std::string operator+(const SharedName& a, const char* b) { return a.str() + b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedName& n) { return out << n.str(); }

 private:
  static const std::string& empty_name() {
    static const std::string kEmpty;
    return kEmpty;
  }
  SharedValue<std::string> name_;
};

// The categories of a categorical table: one immutable list that every
// table of a variable shares (a variable of 30 categories over 30,000
// slices holds its names once). Reads like the vector it holds; copying it
// copies a pointer.
class CategoryList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  CategoryList() = default;
  CategoryList(std::vector<std::string> names)  // NOLINT: implicit, a list is a list
      : names_(names.empty() ? SharedValue<std::vector<std::string>>()
                             : SharedValue<std::vector<std::string>>(std::move(names))) {}
  CategoryList(std::initializer_list<std::string> names) : CategoryList(std::vector<std::string>(names)) {}

  const std::vector<std::string>& get() const { return names_ ? *names_.get() : empty_list(); }
  operator const std::vector<std::string>&() const { return get(); }  // NOLINT: read as the vector

  size_t size() const { return names_ ? names_.get()->size() : 0; }
  bool empty() const { return !names_; }
  const std::string& operator[](size_t i) const { return (*names_.get())[i]; }
  const std::string& at(size_t i) const { return get().at(i); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const std::string& front() const { return get().front(); }
  const std::string& back() const { return get().back(); }
  bool shares(const CategoryList& other) const { return names_ == other.names_; }

  friend bool operator==(const CategoryList& a, const CategoryList& b) {
    return a.names_ == b.names_ || a.get() == b.get();
  }
  friend bool operator==(const CategoryList& a, const std::vector<std::string>& b) { return a.get() == b; }

 private:
  static const std::vector<std::string>& empty_list() {
    static const std::vector<std::string> kEmpty;
    return kEmpty;
  }
  SharedValue<std::vector<std::string>> names_;
};

namespace repr_types {
// Equal-width bins over [min, max].
struct Histogram {
  double min = 0.0;
  double max = 1.0;
  std::vector<uint64_t> bin_counts;
  uint64_t total_count = 0;
  bool operator==(const Histogram&) const = default;
};
// total_count = sum(counts) + unknown_count.
struct Categorical {
  CategoryList categories;
  std::vector<uint64_t> counts;
  uint64_t unknown_count = 0;
  uint64_t total_count = 0;
  bool operator==(const Categorical&) const = default;
};
}  // namespace repr_types

struct DistributionRepr {
  using Histogram = repr_types::Histogram;
  using Categorical = repr_types::Categorical;

  std::variant<Histogram, Categorical> value;

  // The empty representation for a schema variable type.
  static DistributionRepr from_variable(const VariableType& var_type);

  Histogram* histogram() { return std::get_if<Histogram>(&value); }
  const Histogram* histogram() const { return std::get_if<Histogram>(&value); }
  Categorical* categorical() { return std::get_if<Categorical>(&value); }
  const Categorical* categorical() const { return std::get_if<Categorical>(&value); }

  uint64_t total_count() const;
  // bin_counts or counts.
  const std::vector<uint64_t>& counts() const;

  bool operator==(const DistributionRepr&) const = default;
};

struct DistributionObject {
  uint64_t id = 0;
  SharedName variable;
  SharedKey dimension_key;
  DistributionRepr repr;
  uint64_t sample_count = 0;
  double entropy = 0.0;
  uint64_t last_updated = 0;
  uint64_t version = 1;

  // sample_count from the repr, entropy 0, version 1, last_updated now.
  static DistributionObject make(uint64_t id, std::string variable, SharedKey key,
                                 DistributionRepr repr);

  bool operator==(const DistributionObject&) const = default;
};

namespace joint_types {
// Two continuous variables: counts[i][j] for x bin i and y bin j.
struct HistogramGrid {
  double x_min = 0.0;
  double x_max = 1.0;
  uint32_t x_bins = 0;
  double y_min = 0.0;
  double y_max = 1.0;
  uint32_t y_bins = 0;
  std::vector<std::vector<uint64_t>> counts;
  uint64_t total_count = 0;
  bool operator==(const HistogramGrid&) const = default;
};
// Two categorical variables: one row per x category.
struct ContingencyTable {
  std::vector<std::string> x_categories;
  std::vector<std::string> y_categories;
  std::vector<std::vector<uint64_t>> counts;
  uint64_t total_count = 0;
  bool operator==(const ContingencyTable&) const = default;
};
// One categorical and one continuous variable: a histogram of the
// continuous variable per category.
struct ConditionalHistograms {
  std::vector<std::string> condition_categories;
  std::vector<DistributionRepr> histograms;
  uint64_t total_count = 0;
  bool operator==(const ConditionalHistograms&) const = default;
};
}  // namespace joint_types

struct JointRepr {
  using HistogramGrid = joint_types::HistogramGrid;
  using ContingencyTable = joint_types::ContingencyTable;
  using ConditionalHistograms = joint_types::ConditionalHistograms;

  std::variant<HistogramGrid, ContingencyTable, ConditionalHistograms> value;

  // The empty joint for two variables; `x` must be the byte-wise smaller (or
  // equal) name. A mixed pair is conditioned on the categorical variable.
  static JointRepr empty_for(const VariableDefinition& x, const VariableDefinition& y);

  uint64_t total_count() const;

  bool operator==(const JointRepr&) const = default;
};

struct JointDistributionObject {
  uint64_t id = 0;
  // Byte-wise smaller name first.
  std::pair<std::string, std::string> variables;
  DimensionKey dimension_key;
  JointRepr repr;
  uint64_t sample_count = 0;
  uint64_t last_updated = 0;
  uint64_t version = 1;

  bool operator==(const JointDistributionObject&) const = default;
};

// Histogram bin of `v` for `bins` equal-width bins over [min, max]: below min
// -> 0, at or above max -> bins-1, NaN -> 0. None when the width is not
// positive (or bins is 0).
std::optional<uint32_t> histogram_bin(double v, uint32_t bins, double min, double max);
// Same, with an absent range meaning [0, 1].
std::optional<uint32_t> histogram_bin(double v, const VariableType::Continuous& var);

// Index of the first category equal to `t`, or none.
std::optional<uint32_t> category_position(const std::vector<std::string>& categories,
                                          std::string_view t);

// Shannon entropy in bits of counts over `total`; starts from negative zero,
// so an all-zero vector with a positive total gives -0.0. Zero total -> 0.0.
double stored_entropy(std::span<const uint64_t> counts, uint64_t total);
inline double stored_entropy(const std::vector<uint64_t>& counts, uint64_t total) {
  return stored_entropy(std::span<const uint64_t>(counts), total);
}
// Entropy of a representation (bin_counts or counts over total_count).
double stored_entropy(const DistributionRepr& repr);

// Seconds since the Unix epoch (UTC).
uint64_t unix_now();

}  // namespace murv::core
