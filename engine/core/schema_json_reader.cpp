/*
 * Turns JSON text into a Schema through a few generic readers over a simdjson DOM. parse_document
 * owns the parser and passes the root to a callback. read_object, read_variant, read_array and
 * read_pair walk containers and hand each child, with its index, to a callback. The scalar readers
 * convert leaves and throw EngineError with messages built by describe. Elements point into the
 * parser's storage, so each reader copies what it keeps (strings become std::string) before
 * parse_document returns.
 */
#include "engine/core/schema_json_reader.h"

#include <simdjson.h>

#include "engine/core/error.h"
#include "engine/core/json_text.h"

namespace murv::core {

namespace json_read {

namespace {

using simdjson::dom::element_type;

// How a value shows up in "invalid type: {}, expected {}" messages.
std::string describe(const Element& value) {
  // Integers and floats are shown with their value and strings are JSON-quoted, so a message reads
  // like invalid type: string "x", expected u64. Containers are named only by their kind.
  std::string out;
  switch (value.type()) {
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL:
      return std::string("boolean `") + (value.get_bool().value_unsafe() ? "true" : "false") + "`";
    case element_type::INT64:
      out = "integer `";
      append_i64(out, value.get_int64().value_unsafe());
      out += "`";
      return out;
    case element_type::UINT64:
      out = "integer `";
      append_u64(out, value.get_uint64().value_unsafe());
      out += "`";
      return out;
    case element_type::DOUBLE:
      return "floating point `" + json_double_text(value.get_double().value_unsafe()) + "`";
    case element_type::STRING:
      out = "string ";
      append_json_string(out, value.get_string().value_unsafe());
      return out;
  }
  return "value";
}

[[noreturn]] void invalid_type(const Element& value, std::string_view expected) {
  throw EngineError("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

[[noreturn]] void invalid_value(const Element& value, std::string_view expected) {
  throw EngineError("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

// Both helpers throw the invalid type message instead of returning an empty container.
simdjson::dom::object as_object(const Element& value, std::string_view expected) {
  simdjson::dom::object obj;
  if (value.get_object().get(obj) != simdjson::SUCCESS) invalid_type(value, expected);
  return obj;
}

simdjson::dom::array as_array(const Element& value, std::string_view expected) {
  simdjson::dom::array arr;
  if (value.get_array().get(arr) != simdjson::SUCCESS) invalid_type(value, expected);
  return arr;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::initializer_list<std::string_view> variants) {
  // One variant is just quoted, two are joined by " or ", and more are joined by commas after "one
  // of ". Example: a, b, c gives one of `a`, `b`, `c`.
  std::string out;
  if (variants.size() > 2) out = "one of ";
  size_t i = 0;
  for (std::string_view v : variants) {
    if (i > 0) out += variants.size() == 2 ? " or " : ", ";
    out += "`" + std::string(v) + "`";
    ++i;
  }
  return out;
}

}  // namespace

// The parser lives only for this call, so `read` must finish using root, and everything reached
// from it, before returning.
void parse_document(std::string_view text, const std::function<void(const Element&)>& read) {
  simdjson::dom::parser parser;
  Element root;
  // An empty view may carry a null pointer, which the parser must not copy from.
  const char* data = text.empty() ? "" : text.data();
  auto err = parser.parse(data, text.size()).get(root);
  if (err != simdjson::SUCCESS) throw EngineError(simdjson::error_message(err));
  read(root);
}

uint64_t read_object(const Element& value, std::string_view expected,
                     std::initializer_list<Field> fields,
                     const std::function<void(size_t, const Element&)>& on_field) {
  // Bit i of `seen` records fields[i], so field lists longer than 64 would shift past the mask's
  // width.
  uint64_t seen = 0;
  for (auto member : as_object(value, expected)) {
    size_t i = 0;
    for (const Field& f : fields) {
      // Field lookup is a linear scan; i ends equal to fields.size() when no name matches.
      if (f.name == member.key) break;
      ++i;
    }
    if (i == fields.size()) continue;  // unknown members are ignored
    // on_field has already run for the first occurrence by the time the second one throws here, so
    // callers see partial effects before the error.
    if (seen & (uint64_t{1} << i)) {
      throw EngineError("duplicate field `" + std::string(member.key) + "`");
    }
    seen |= uint64_t{1} << i;
    on_field(i, member.value);
  }
  // Required fields are checked only after all members are read, so a missing-field error is
  // raised only when no earlier member threw. Example: {"range":null} against the Continuous
  // fields sets seen to 0b10 and then throws missing field `bins`.
  size_t i = 0;
  for (const Field& f : fields) {
    if (f.required && !(seen & (uint64_t{1} << i))) {
      throw EngineError("missing field `" + std::string(f.name) + "`");
    }
    ++i;
  }
  return seen;
}

void read_variant(const Element& value, std::string_view type_name,
                  std::initializer_list<std::string_view> variants,
                  const std::function<void(size_t, const Element&)>& on_variant) {
  // An object with zero or several members is rejected before any variant name is looked at; {}
  // reports found 0 members.
  auto obj = as_object(value, "enum " + std::string(type_name));
  if (obj.size() != 1) {
    throw EngineError("expected an object with exactly one variant of enum " +
                      std::string(type_name) + ", found " + std::to_string(obj.size()) +
                      " members");
  }
  // The index passed on is the position in `variants`, which callers switch on. A name not in the
  // list throws with the whole list, e.g. unknown variant `Foo`, expected `Continuous` or
  // `Categorical`.
  auto member = *obj.begin();
  size_t i = 0;
  for (std::string_view v : variants) {
    if (v == member.key) {
      on_variant(i, member.value);
      return;
    }
    ++i;
  }
  throw EngineError("unknown variant `" + std::string(member.key) + "`, expected " +
                    expected_variants(variants));
}

size_t read_array(const Element& value, const std::function<void(size_t, const Element&)>& on_item) {
  size_t i = 0;
  for (Element item : as_array(value, "a sequence")) on_item(i++, item);
  return i;
}

void read_pair(const Element& value, const std::function<void(size_t, const Element&)>& on_item) {
  auto arr = as_array(value, "a tuple of size 2");
  // Exactly two elements; on_item receives index 0 and then index 1.
  if (arr.size() != 2) {
    throw EngineError("invalid length " + std::to_string(arr.size()) +
                      ", expected a tuple of size 2");
  }
  size_t i = 0;
  for (Element item : arr) on_item(i++, item);
}

void read_map(const Element& value,
              const std::function<void(std::string_view, const Element&)>& on_entry) {
  for (auto member : as_object(value, "a map")) on_entry(member.key, member.value);
}

bool is_null(const Element& value) { return value.is_null(); }

// simdjson types a non-negative integer that fits int64 as INT64 and only larger ones as UINT64,
// so both cases are accepted. Negative integers are an invalid value, while any float, even 1.0,
// is an invalid type.
uint64_t read_u64(const Element& value) {
  switch (value.type()) {
    case element_type::UINT64: return value.get_uint64().value_unsafe();
    case element_type::INT64: {
      int64_t v = value.get_int64().value_unsafe();
      if (v < 0) invalid_value(value, "u64");
      return static_cast<uint64_t>(v);
    }
    default: invalid_type(value, "u64");
  }
}

uint32_t read_u32(const Element& value) {
  switch (value.type()) {
    case element_type::UINT64:
    case element_type::INT64: {
      int64_t v = 0;
      // get_int64 fails for a UINT64 above the int64 range, so that path and anything above
      // UINT32_MAX end as an invalid value. For example, 4294967296 gives invalid value: integer
      // `4294967296`, expected u32.
      if (value.get_int64().get(v) != simdjson::SUCCESS || v < 0 || v > int64_t{UINT32_MAX}) {
        invalid_value(value, "u32");
      }
      return static_cast<uint32_t>(v);
    }
    default: invalid_type(value, "u32");
  }
}

double read_f64(const Element& value) {
  switch (value.type()) {
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    // Integers are converted to double, so magnitudes above 2^53 may round to the nearest double.
    case element_type::INT64: return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(value.get_uint64().value_unsafe());
    default: invalid_type(value, "f64");
  }
}

bool read_bool(const Element& value) {
  bool b = false;
  if (value.get_bool().get(b) != simdjson::SUCCESS) invalid_type(value, "a boolean");
  return b;
}

// The copy is needed because the view points into the parser's buffer, which is destroyed when
// parse_document returns.
std::string read_string(const Element& value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) invalid_type(value, "a string");
  return std::string(s);
}

std::vector<std::string> read_strings(const Element& value) {
  std::vector<std::string> out;
  read_array(value, [&](size_t, const Element& item) { out.push_back(read_string(item)); });
  return out;
}

std::vector<uint64_t> read_u64s(const Element& value) {
  std::vector<uint64_t> out;
  read_array(value, [&](size_t, const Element& item) { out.push_back(read_u64(item)); });
  return out;
}

}  // namespace json_read

namespace {

using namespace json_read;

// Variant 0 is Continuous and variant 1 is Categorical, matching the order of the list passed to
// read_variant.
VariableType variable_type_from_json(const Element& value) {
  VariableType out;
  read_variant(value, "VariableType", {"Continuous", "Categorical"}, [&](size_t variant, const Element& body) {
    if (variant == 0) {
      VariableType::Continuous c;
      read_object(body, "struct variant VariableType::Continuous", {{"bins"}, {"range", false}},
                  [&](size_t f, const Element& v) {
                    if (f == 0) {
                      c.bins = read_u32(v);
                    } else if (!is_null(v)) {
                      Range r;
                      read_pair(v, [&](size_t i, const Element& x) {
                        (i == 0 ? r.first : r.second) = read_f64(x);
                      });
                      c.range = r;
                    }
                  });
      out.value = std::move(c);
    } else {
      VariableType::Categorical c;
      // Both categorical fields are required; an empty categories array is still accepted here.
      read_object(body, "struct variant VariableType::Categorical", {{"categories"}, {"allow_unknown"}},
                  [&](size_t f, const Element& v) {
                    if (f == 0) {
                      c.categories = read_strings(v);
                    } else {
                      c.allow_unknown = read_bool(v);
                    }
                  });
      out.value = std::move(c);
    }
  });
  return out;
}

VariableDefinition variable_from_json(const Element& value) {
  VariableDefinition out;
  read_object(value, "struct VariableDefinition", {{"name"}, {"var_type"}},
              [&](size_t f, const Element& v) {
                if (f == 0) {
                  out.name = read_string(v);
                } else {
                  out.var_type = variable_type_from_json(v);
                }
              });
  return out;
}

DimensionDefinition dimension_from_json(const Element& value) {
  DimensionDefinition out;
  read_object(value, "struct DimensionDefinition", {{"name"}, {"source_column"}, {"granularity", false}},
              [&](size_t f, const Element& v) {
                if (f == 0) {
                  out.name = read_string(v);
                } else if (f == 1) {
                  out.source_column = read_string(v);
                } else if (!is_null(v)) {
                  out.granularity = read_string(v);
                }
              });
  return out;
}

}  // namespace

Schema schema_from_json(const Element& value) {
  Schema out;
  // Definitions are appended as read rather than through Schema::define_variable or
  // define_dimension, so the checks those methods make do not apply here.
  read_object(value, "struct Schema", {{"variables"}, {"dimensions"}, {"joints"}},
              [&](size_t f, const Element& v) {
                if (f == 0) {
                  read_array(v, [&](size_t, const Element& item) {
                    out.variables.push_back(variable_from_json(item));
                  });
                } else if (f == 1) {
                  read_array(v, [&](size_t, const Element& item) {
                    out.dimensions.push_back(dimension_from_json(item));
                  });
                } else {
                  read_array(v, [&](size_t, const Element& item) {
                    std::pair<std::string, std::string> joint;
                    // Each joint is a two-element array of names, stored as given.
                    read_pair(item, [&](size_t i, const Element& name) {
                      (i == 0 ? joint.first : joint.second) = read_string(name);
                    });
                    out.joints.push_back(std::move(joint));
                  });
                }
              });
  return out;
}

// The root is converted inside the callback because the parsed document is gone once
// parse_document returns.
Schema schema_from_json(std::string_view text) {
  Schema out;
  parse_document(text, [&](const Element& root) { out = schema_from_json(root); });
  return out;
}

}  // namespace murv::core
