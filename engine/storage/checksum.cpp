/*
 * Hashes a byte range with XXH3 into a 64-bit checksum.
 */
#include "engine/storage/checksum.h"

#include <xxhash.h>

namespace murv::storage {

uint64_t checksum64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace murv::storage
