/*
 * Holds the schema's definitions in insertion order and writes them as compact JSON in the shape
 * schema_from_json reads back: var_type is externally tagged, an absent range or granularity is
 * null, and joints are two-element arrays. define_variable and define_dimension are the checked
 * way to add entries. Lookups are linear scans by exact name.
 */
#include "engine/core/schema.h"

#include "engine/core/error.h"
#include "engine/core/json_text.h"

namespace murv::core {

namespace {

// Every rule broken in this file is reported as a SchemaValidation error built here.
MurvError validation(std::string message) {
  return MurvError(ErrorKind::SchemaValidation, std::move(message));
}

}  // namespace

// All checks run before the push_back, so a throw leaves variables untouched. A duplicate name is
// rejected even when its type differs.
void Schema::define_variable(VariableDefinition definition) {
  if (find_variable(definition.name) != nullptr) {
    throw validation("variable '" + definition.name + "' already exists");
  }
  if (auto* c = definition.var_type.continuous(); c != nullptr && c->bins == 0) {
    throw validation("variable '" + definition.name + "' must have bins > 0");
  }
  if (auto* c = definition.var_type.categorical(); c != nullptr && c->categories.empty()) {
    throw validation("variable '" + definition.name + "' must define at least one category");
  }
  variables.push_back(std::move(definition));
}

void Schema::define_dimension(DimensionDefinition definition) {
  if (find_dimension(definition.name) != nullptr) {
    throw validation("dimension '" + definition.name + "' already exists");
  }
  dimensions.push_back(std::move(definition));
}

// Linear scan, so the cost grows with the number of variables. The returned pointer is invalidated
// by the next push_back into variables.
const VariableDefinition* Schema::find_variable(std::string_view name) const {
  for (const auto& v : variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const DimensionDefinition* Schema::find_dimension(std::string_view name) const {
  for (const auto& d : dimensions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string Schema::to_json() const {
  std::string out;
  append_json(out);
  return out;
}

// Appends rather than builds, so callers can embed the schema inside a larger record. Example: a
// variable x with 10 bins and no range writes
// {"name":"x","var_type":{"Continuous":{"bins":10,"range":null}}}.
void Schema::append_json(std::string& out) const {
  out += "{\"variables\":[";
  for (size_t i = 0; i < variables.size(); ++i) {
    const auto& v = variables[i];
    // A comma goes before every element except the first; each list in this method uses the same
    // pattern.
    if (i) out.push_back(',');
    out += "{\"name\":";
    append_json_string(out, v.name);
    out += ",\"var_type\":";
    if (auto* c = v.var_type.continuous()) {
      out += "{\"Continuous\":{\"bins\":";
      append_u64(out, c->bins);
      out += ",\"range\":";
      if (c->range) {
        out.push_back('[');
        append_json_double(out, c->range->first);
        out.push_back(',');
        append_json_double(out, c->range->second);
        out.push_back(']');
      } else {
        out += "null";
      }
      out += "}}";
    } else {
      // Anything not continuous is categorical, the only other alternative of the variant.
      const auto& k = *v.var_type.categorical();
      out += "{\"Categorical\":{\"categories\":[";
      for (size_t j = 0; j < k.categories.size(); ++j) {
        if (j) out.push_back(',');
        append_json_string(out, k.categories[j]);
      }
      out += "],\"allow_unknown\":";
      out += k.allow_unknown ? "true" : "false";
      out += "}}";
    }
    out.push_back('}');
  }
  out += "],\"dimensions\":[";
  for (size_t i = 0; i < dimensions.size(); ++i) {
    const auto& d = dimensions[i];
    if (i) out.push_back(',');
    out += "{\"name\":";
    append_json_string(out, d.name);
    out += ",\"source_column\":";
    append_json_string(out, d.source_column);
    out += ",\"granularity\":";
    if (d.granularity) {
      append_json_string(out, *d.granularity);
    } else {
      out += "null";
    }
    out.push_back('}');
  }
  out += "],\"joints\":[";
  for (size_t i = 0; i < joints.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_json_string(out, joints[i].first);
    out.push_back(',');
    append_json_string(out, joints[i].second);
    out.push_back(']');
  }
  out += "]}";
}

}  // namespace murv::core
