// The parsed form of one statement: a tagged union over the kinds of
// question. Every kind owns its texts; EXPORT owns its inner statement.
// Slices are kept as the pairs written (SliceRef); `min_samples` drops
// slices with fewer samples where a statement takes MIN SAMPLES n.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/query/metric.h"
#include "engine/sql/dim_ref.h"

namespace murv::sql {

struct Statement {
  // COMPARE variable BETWEEN a AND b [WHERE filters]
  struct Compare {
    std::string variable;
    SliceRef a;
    SliceRef b;
    std::vector<DimRef> filters;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  // COMPARE variable ACROSS dimension [WHERE filters] [MIN SAMPLES n]
  struct CompareAcross {
    std::string variable;
    std::string dimension;
    std::vector<DimRef> filters;
    std::uint64_t min_samples = 0;
    friend bool operator==(const CompareAcross&, const CompareAcross&) = default;
  };
  // EXPLAIN a VS b [WITH TESTS]
  struct Explain {
    SliceRef a;
    SliceRef b;
    bool with_tests = false;
    friend bool operator==(const Explain&, const Explain&) = default;
  };
  // TRACK variable FROM from [OVER dimension] [GRANULARITY name]
  struct Track {
    std::string variable;
    SliceRef from;
    std::optional<std::string> granularity;
    std::optional<std::string> over;
    friend bool operator==(const Track&, const Track&) = default;
  };
  // SHOW variable AT at [WHERE filters] [TOP n | BOTTOM n]; at most one of
  // top and bottom is set.
  struct Show {
    std::string variable;
    SliceRef at;
    std::vector<DimRef> filters;
    std::optional<std::uint64_t> top;
    std::optional<std::uint64_t> bottom;
    friend bool operator==(const Show&, const Show&) = default;
  };
  // RANK variable BY ENTROPY OVER dimension [WHERE filters] [MIN SAMPLES n]
  struct Rank {
    std::string variable;
    std::string dimension;
    std::vector<DimRef> filters;
    std::uint64_t min_samples = 0;
    friend bool operator==(const Rank&, const Rank&) = default;
  };
  // MI variable_a [,] variable_b AT at
  struct Mi {
    std::string variable_a;
    std::string variable_b;
    SliceRef at;
    friend bool operator==(const Mi&, const Mi&) = default;
  };
  // CMI variable_a [,] variable_b GIVEN given
  struct Cmi {
    std::string variable_a;
    std::string variable_b;
    std::string given;
    friend bool operator==(const Cmi&, const Cmi&) = default;
  };
  // CORRELATIONS {LIMIT n | OVER dimension | MIN SAMPLES n}
  struct Correlations {
    std::optional<std::string> over;
    std::uint64_t limit = 20;
    std::uint64_t min_samples = 0;
    friend bool operator==(const Correlations&, const Correlations&) = default;
  };
  // PAIRWISE dimension ON variable {USING metric | MIN SAMPLES n}
  struct Pairwise {
    std::string dimension;
    std::string variable;
    query::Metric metric = query::Metric::Jsd;
    std::uint64_t min_samples = 0;
    friend bool operator==(const Pairwise&, const Pairwise&) = default;
  };
  // NEAREST target ON dimension {LIMIT n | USING metric | MIN SAMPLES n}
  struct Nearest {
    SliceRef target;
    std::string dimension;
    query::Metric metric = query::Metric::Jsd;
    std::uint64_t limit = 3;
    std::uint64_t min_samples = 0;
    friend bool operator==(const Nearest&, const Nearest&) = default;
  };
  // EXPORT statement AS (CSV | JSON). Copies are deep.
  struct Export {
    std::unique_ptr<Statement> statement;  // never null once parsed
    bool json = false;

    Export();
    Export(Statement inner, bool json);
    Export(const Export& other);
    Export(Export&&) noexcept;
    Export& operator=(const Export& other);
    Export& operator=(Export&&) noexcept;
    ~Export();
    friend bool operator==(const Export& a, const Export& b);
  };
  // TEST variable BETWEEN a AND b [WHERE filters]
  struct Test {
    std::string variable;
    SliceRef a;
    SliceRef b;
    std::vector<DimRef> filters;
    friend bool operator==(const Test&, const Test&) = default;
  };
  struct Stats {
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Schema {
    friend bool operator==(const Schema&, const Schema&) = default;
  };
  // DIMENSIONS [dimension]
  struct Dimensions {
    std::optional<std::string> dimension;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
  };

  using Kind = std::variant<Compare, CompareAcross, Explain, Track, Show, Rank, Mi, Cmi,
                            Correlations, Pairwise, Nearest, Export, Stats, Schema,
                            Dimensions, Test>;
  Kind kind;

  friend bool operator==(const Statement&, const Statement&) = default;
};

}  // namespace murv::sql
