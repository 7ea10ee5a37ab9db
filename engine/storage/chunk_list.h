// A list of records held in chunks of a fixed size, each chunk either
// decoded (its records in memory) or only stored (a chunk of a data file,
// read on first use). Position p lives in chunk p / per_chunk. A chunk
// that is stored and unchanged since is "clean": a flush copies its stored
// bytes instead of encoding it again. Decoding is the owner's business
// (it checks and adopts the records); this class only keeps the books.
// Records never move: a chunk's storage holds `per_chunk` records from the
// moment it has any, so a reference to a record stays valid for as long
// as the record exists (counting holds such references over a call).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/storage/file_format.h"

namespace murv::storage {

template <class T>
class ChunkList {
 public:
  struct Chunk {
    // The stored form; `file` is null for a chunk never written.
    std::shared_ptr<const StoredFile> file;
    ChunkEntry entry;
    bool clean = false;    // the stored form is this chunk's current content
    bool decoded = true;   // `items` holds its records
    size_t count = 0;      // records in the chunk
    std::vector<T> items;
  };

  explicit ChunkList(size_t per_chunk) : per_chunk_(per_chunk) {}

  size_t size() const { return size_; }
  size_t per_chunk() const { return per_chunk_; }
  std::vector<Chunk>& chunks() { return chunks_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  size_t chunk_index(size_t position) const { return position / per_chunk_; }

  // Appends a stored, not yet decoded chunk of `entry.items` records. Every
  // chunk but the last must be full (the caller checks the table first).
  void attach(std::shared_ptr<const StoredFile> file, const ChunkEntry& entry) {
    Chunk c;
    c.file = std::move(file);
    c.entry = entry;
    c.clean = true;
    c.decoded = false;
    c.count = static_cast<size_t>(entry.items);
    size_ += c.count;
    chunks_.push_back(std::move(c));
  }

  // Makes the decoded `records` the content of chunk `index`.
  void adopt(size_t index, std::vector<T> records) {
    Chunk& c = chunks_[index];
    c.items = std::move(records);
    c.items.reserve(per_chunk_);
    c.decoded = true;
  }

  // The record at `position`; its chunk must be decoded.
  T& item(size_t position) { return chunks_[position / per_chunk_].items[position % per_chunk_]; }
  const T& item(size_t position) const { return chunks_[position / per_chunk_].items[position % per_chunk_]; }

  // Appends to the last chunk (which must be decoded) or a new one.
  void push_back(T value) {
    if (chunks_.empty() || chunks_.back().count == per_chunk_) {
      chunks_.emplace_back();
      chunks_.back().items.reserve(per_chunk_);
    }
    Chunk& c = chunks_.back();
    c.items.push_back(std::move(value));
    c.count += 1;
    c.clean = false;
    size_ += 1;
  }

  // Keeps the first `n` records; a chunk cut in part must be decoded.
  void truncate(size_t n) {
    if (n >= size_) return;
    const size_t keep = (n + per_chunk_ - 1) / per_chunk_;
    chunks_.resize(keep);
    if (!chunks_.empty() && n % per_chunk_ != 0) {
      Chunk& c = chunks_.back();
      c.items.resize(n % per_chunk_);
      c.count = n % per_chunk_;
      c.clean = false;
    }
    size_ = n;
  }

  // Replaces everything by decoded records (an earlier layout read whole).
  void assign(std::vector<T> all) {
    chunks_.clear();
    size_ = 0;
    for (T& v : all) push_back(std::move(v));
  }

 private:
  size_t per_chunk_;
  size_t size_ = 0;
  std::vector<Chunk> chunks_;
};

}  // namespace murv::storage
