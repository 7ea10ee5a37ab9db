// Writing JSON text the way the system prints it everywhere: compact, strings
// escaped minimally, floats in the shortest form that reads back to the same
// double (a whole float keeps ".0", large and tiny ones use an exponent such
// as 1e21), non-finite floats as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murv::core {

// Appends `s` as a quoted JSON string. Escapes '"', '\\' and control
// characters (\b \f \n \r \t, others as \u00xx); everything else is copied.
void append_json_string(std::string& out, std::string_view s);

// Appends a double in the shortest round-trip form ("1.0", "0.1", "1e21",
// "1.5e-7", "-0.0"); NaN and infinities are written as null.
void append_json_double(std::string& out, double v);
std::string json_double_text(double v);

void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

}  // namespace murv::core
