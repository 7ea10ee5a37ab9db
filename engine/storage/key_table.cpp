/*
 * Interns dimension keys in an open-addressing table whose slots pack 32 bits of each key's hash
 * with its id + 1, and keeps optional postings from each (dimension, value) text to the ascending
 * ids of the keys holding it. Postings are first built by matching; after that, intern posts each
 * new key at once, and truncate drops them when they cover removed ids. find, intern and rehash
 * share one slot layout: the hash's low 32 bits pick the start slot and are stored in the upper
 * half of the slot.
 */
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
  // Each text ends with one more mixed-in byte, so where the name ends and the value begins feeds
  // into the hash.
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

uint64_t KeyTable::hash(const core::DimensionKey& key) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const auto& [name, value] : key) h = mix(mix(h, name), value);
  // Folding the upper bits down matters because a slot keeps only the hash's low 32 bits, and
  // those also pick where probing starts.
  return h ^ (h >> 29);
}

void KeyTable::rehash(size_t n) {
  size_t capacity = 16;
  while (capacity * 3 < n * 4 + 4) capacity *= 2;
  slots_.assign(capacity, 0);
  for (size_t id = 0; id < keys_.size(); ++id) {
    // Every stored key is placed again, including one that intern has just appended; the shift
    // keeps the hash's low 32 bits in the upper half.
    place((hash(keys_[id].get()) << 32) | (static_cast<uint64_t>(id) + 1));
  }
}

void KeyTable::place(uint64_t slot) {
  const size_t mask = slots_.size() - 1;
  // The probe ends at the first empty slot, and the 3/4 load bound keeps empty slots in the table.
  for (size_t i = static_cast<size_t>(slot >> 32) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = slot;
      return;
    }
  }
}

std::optional<uint32_t> KeyTable::find(const core::DimensionKey& key) const {
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = hash(key) & 0xffffffffULL;
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return std::nullopt;
    // Ids are stored as id + 1 so that 0 can mark an empty slot; the stored hash is compared
    // first, and the key only when the hashes agree.
    const uint32_t id = static_cast<uint32_t>(s) - 1;
    if ((s >> 32) == h && keys_[id].get() == key) return id;
  }
}

uint32_t KeyTable::intern(const core::SharedKey& key) {
  if (auto id = find(key.get())) return *id;
  const uint32_t id = static_cast<uint32_t>(keys_.size());
  keys_.push_back(key);
  // Past 3/4 load the table is rebuilt for twice the keys, and that rebuild also places the new
  // key: a 13th key in 16 slots gives rehash(26) and 64 slots.
  if ((keys_.size()) * 4 > slots_.size() * 3) {
    rehash(keys_.size() * 2);
  } else {
    place(((hash(key.get()) & 0xffffffffULL) << 32) | (static_cast<uint64_t>(id) + 1));
  }
  // Once postings exist they are kept current key by key, so matching only has to post keys added
  // since.
  if (posting_) post(id);
  return id;
}

void KeyTable::truncate(size_t n) {
  if (n >= keys_.size()) return;
  keys_.resize(n);
  rehash(n);
  // Postings that cover removed ids are dropped whole and rebuilt by the next matching; postings
  // that stop at or below n stay valid.
  if (posted_ > n) {
    postings_.clear();
    posted_ = 0;
    posting_ = false;
  }
}

void KeyTable::post(uint32_t id) const {
  for (const auto& [name, value] : keys_[id].get()) postings_[posting_key(name, value)].push_back(id);
  // posted_ marks how far the postings cover, and post_all resumes from there.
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
  // No filters yields no ids.
  if (shortest == nullptr) return {};
  // A single pair's list is already the answer, and it is ascending because ids are posted in
  // order.
  if (filters.size() == 1) return *shortest;
  std::vector<uint32_t> out;
  for (uint32_t id : *shortest) {
    // Every pair is checked, the shortest's own pair included; walking the list in order keeps the
    // output ascending.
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
  // The views point into keys_ and are copied to strings before returning; std::set has already
  // sorted them by byte.
  return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace murv::storage
