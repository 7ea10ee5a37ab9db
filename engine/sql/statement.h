// The parsed form of one statement: a tagged union over the fifteen kinds of
// question. Every kind owns its texts; EXPORT owns its inner statement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace murv::sql {

// A dimension:value pair as written, split at the first colon. The value may
// hold further colons and slashes.
struct DimRef {
  std::string dimension;
  std::string value;

  friend bool operator==(const DimRef&, const DimRef&) = default;
};

struct Statement {
  // COMPARE variable BETWEEN a AND b [WHERE filters]
  struct Compare {
    std::string variable;
    DimRef a;
    DimRef b;
    std::vector<DimRef> filters;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  // COMPARE variable ACROSS dimension [WHERE filters]
  struct CompareAcross {
    std::string variable;
    std::string dimension;
    std::vector<DimRef> filters;
    friend bool operator==(const CompareAcross&, const CompareAcross&) = default;
  };
  // EXPLAIN a VS b
  struct Explain {
    DimRef a;
    DimRef b;
    friend bool operator==(const Explain&, const Explain&) = default;
  };
  // TRACK variable FROM from [GRANULARITY name]
  struct Track {
    std::string variable;
    DimRef from;
    std::optional<std::string> granularity;
    friend bool operator==(const Track&, const Track&) = default;
  };
  // SHOW variable AT at [WHERE filters] [TOP n | BOTTOM n]; at most one of
  // top and bottom is set.
  struct Show {
    std::string variable;
    DimRef at;
    std::vector<DimRef> filters;
    std::optional<std::uint64_t> top;
    std::optional<std::uint64_t> bottom;
    friend bool operator==(const Show&, const Show&) = default;
  };
  // RANK variable BY ENTROPY OVER dimension [WHERE filters]
  struct Rank {
    std::string variable;
    std::string dimension;
    std::vector<DimRef> filters;
    friend bool operator==(const Rank&, const Rank&) = default;
  };
  // MI variable_a [,] variable_b AT at
  struct Mi {
    std::string variable_a;
    std::string variable_b;
    DimRef at;
    friend bool operator==(const Mi&, const Mi&) = default;
  };
  // CMI variable_a [,] variable_b GIVEN given
  struct Cmi {
    std::string variable_a;
    std::string variable_b;
    std::string given;
    friend bool operator==(const Cmi&, const Cmi&) = default;
  };
  // CORRELATIONS {LIMIT n | OVER dimension}
  struct Correlations {
    std::optional<std::string> over;
    std::uint64_t limit = 20;
    friend bool operator==(const Correlations&, const Correlations&) = default;
  };
  // PAIRWISE dimension ON variable [USING metric]
  struct Pairwise {
    std::string dimension;
    std::string variable;
    std::string metric = "jsd";
    friend bool operator==(const Pairwise&, const Pairwise&) = default;
  };
  // NEAREST target ON dimension {LIMIT n | USING metric}
  struct Nearest {
    DimRef target;
    std::string dimension;
    std::string metric = "jsd";
    std::uint64_t limit = 3;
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
                            Dimensions>;
  Kind kind;

  friend bool operator==(const Statement&, const Statement&) = default;
};

}  // namespace murv::sql
