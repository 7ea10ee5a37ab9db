// The checksum of stored bytes: XXH3, 64 bits.
#pragma once

#include <cstdint>
#include <string_view>

namespace murv::storage {

uint64_t checksum64(std::string_view bytes);

}  // namespace murv::storage
