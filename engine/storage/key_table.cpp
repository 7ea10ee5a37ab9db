#include "engine/storage/key_table.h"

#include <algorithm>
#include <set>

#include "engine/core/length_prefix.h"

namespace murv::storage {

namespace {

// Length-prefixed, so that different pairs never share a text.
std::string posting_key(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 8);
  core::append_sized(out, name);
  out.append(value);
  return out;
}

uint64_t mix(uint64_t h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return (h ^ 0xff) * 0x100000001b3ULL;
}

bool holds_all(const core::DimensionKey& key, const std::map<std::string, std::string>& filters) {
  for (const auto& [name, value] : filters) {
    auto it = key.find(name);
    if (it == key.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace

size_t KeyTable::Hash::operator()(const core::DimensionKey* key) const {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto& [name, value] : *key) h = mix(mix(h, name), value);
  return static_cast<size_t>(h);
}

std::optional<uint32_t> KeyTable::find(const core::DimensionKey& key) const {
  auto it = ids_.find(&key);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

uint32_t KeyTable::intern(const core::SharedKey& key) {
  if (auto id = find(key.get())) return *id;
  const uint32_t id = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  ids_.emplace(&keys_.back().get(), id);
  if (posting_) post(id);
  return id;
}

void KeyTable::truncate(size_t n) {
  if (n >= keys_.size()) return;
  for (size_t i = n; i < keys_.size(); ++i) ids_.erase(&keys_[i].get());
  keys_.resize(n);
  if (posted_ > n) {
    postings_.clear();
    posted_ = 0;
    posting_ = false;
  }
}

void KeyTable::post(uint32_t id) const {
  for (const auto& [name, value] : keys_[id].get()) postings_[posting_key(name, value)].push_back(id);
  posted_ = static_cast<size_t>(id) + 1;
}

void KeyTable::post_all() const {
  if (!posting_) {
    posting_ = true;
    posted_ = 0;
    postings_.clear();
  }
  for (size_t id = posted_; id < keys_.size(); ++id) post(static_cast<uint32_t>(id));
}

std::vector<uint32_t> KeyTable::matching(const std::map<std::string, std::string>& filters) const {
  post_all();
  // Walk the shortest list and check the other pairs on each key.
  const std::vector<uint32_t>* shortest = nullptr;
  for (const auto& [name, value] : filters) {
    auto it = postings_.find(posting_key(name, value));
    if (it == postings_.end()) return {};
    if (shortest == nullptr || it->second.size() < shortest->size()) shortest = &it->second;
  }
  if (shortest == nullptr) return {};
  if (filters.size() == 1) return *shortest;
  std::vector<uint32_t> out;
  for (uint32_t id : *shortest) {
    if (holds_all(keys_[id].get(), filters)) out.push_back(id);
  }
  return out;
}

bool KeyTable::value_occurs(std::string_view dimension, std::string_view value) const {
  if (posting_) {
    post_all();
    return postings_.count(posting_key(dimension, value)) != 0;
  }
  // A scan stops at the first key holding the pair and builds nothing.
  const std::string name(dimension);
  for (const auto& key : keys_) {
    auto it = key.find(name);
    if (it != key.end() && it->second == value) return true;
  }
  return false;
}

std::vector<std::string> KeyTable::values(std::string_view dimension) const {
  std::set<std::string_view> values;
  const std::string name(dimension);
  for (const auto& key : keys_) {
    auto it = key.find(name);
    if (it != key.end()) values.insert(it->second);
  }
  return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace murv::storage
