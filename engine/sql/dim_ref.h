// One dimension:value pair as the statement wrote it, quotes removed.
#pragma once

#include <string>
#include <vector>

namespace murv::sql {

struct DimRef {
  std::string dimension;
  std::string value;

  friend bool operator==(const DimRef&, const DimRef&) = default;
};

// A slice as written: `region:EU/channel:web` is two pairs. The pair named
// "variable" names a variable instead of a dimension.
using SliceRef = std::vector<DimRef>;

}  // namespace murv::sql
