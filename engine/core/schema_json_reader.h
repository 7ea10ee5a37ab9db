// Reading the JSON form of the schema, and the small set of JSON reading
// helpers that the storage records share with it.
//
// Reading rules: object members may come in any order, unknown members are
// ignored, a member given twice is an error, and members are required unless
// the caller marks them optional. Unions are externally tagged objects such
// as {"Continuous":{...}}. Every failure throws murv::EngineError with a
// message in the style "missing field `bins`", "duplicate field `name`" or
// "invalid type: string \"x\", expected u64".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/schema.h"

namespace simdjson::dom {
class element;
}

namespace murv::core {

// A whole JSON text holding one schema object; white space around it is
// allowed, anything else after it is an error.
Schema schema_from_json(std::string_view text);

namespace json_read {

using Element = simdjson::dom::element;

// Parses a whole document and hands its root value to `read`. Syntax errors
// throw with the parser's own message.
void parse_document(std::string_view text, const std::function<void(const Element&)>& read);

struct Field {
  std::string_view name;
  bool required = true;
};

// Walks an object's members in document order and calls on_field(i, value)
// for each member named fields[i]. `expected` names the record in type
// errors ("struct Schema"). Returns a bit mask of the fields seen (bit i for
// fields[i], at most 64 fields).
uint64_t read_object(const Element& value, std::string_view expected,
                     std::initializer_list<Field> fields,
                     const std::function<void(size_t, const Element&)>& on_field);

// An externally tagged union: an object with exactly one member named after
// a variant. Calls on_variant(index of the variant, its value).
void read_variant(const Element& value, std::string_view type_name,
                  std::initializer_list<std::string_view> variants,
                  const std::function<void(size_t, const Element&)>& on_variant);

// Calls on_item(i, item) for every array element; returns the count.
size_t read_array(const Element& value, const std::function<void(size_t, const Element&)>& on_item);
// A two-element array.
void read_pair(const Element& value, const std::function<void(size_t, const Element&)>& on_item);
// Calls on_entry(key, value) for every object member in document order.
void read_map(const Element& value,
              const std::function<void(std::string_view, const Element&)>& on_entry);

bool is_null(const Element& value);
uint64_t read_u64(const Element& value);
uint32_t read_u32(const Element& value);
// Any JSON number.
double read_f64(const Element& value);
bool read_bool(const Element& value);
std::string read_string(const Element& value);
std::vector<std::string> read_strings(const Element& value);
std::vector<uint64_t> read_u64s(const Element& value);

}  // namespace json_read

// The schema object at `value` (for records that embed a schema).
Schema schema_from_json(const json_read::Element& value);

}  // namespace murv::core
