// Hand-built Arrow C data for the Arrow ingestion tests: columns, batches and
// streams made from plain byte vectors, so that a test can state exactly
// what a producer hands over, malformed parts included. Every release
// callback is counted, so a test can check that nothing leaks or is
// released twice.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ingest/arrow_c_abi.h"

namespace murv::ingest::testing {

inline int g_arrow_releases = 0;

using Bytes = std::vector<uint8_t>;

template <class T>
Bytes bytes_of(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A validity bitmap: 1 for a value, 0 for a null.
inline Bytes validity(const std::vector<int>& bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

// Offsets and data of a utf8 column.
inline std::vector<Bytes> utf8_buffers(const std::vector<std::string>& texts) {
  std::vector<int32_t> offsets{0};
  std::string data;
  for (const auto& t : texts) {
    data += t;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  return {bytes_of(offsets), Bytes(data.begin(), data.end())};
}

// One column: its type and its array. A buffer given as std::nullopt is
// handed over as a null pointer.
struct TestColumn {
  std::string name;
  std::string format;
  int64_t length = 0;
  int64_t null_count = 0;
  int64_t offset = 0;
  std::vector<std::optional<Bytes>> buffers;  // validity first
  std::shared_ptr<TestColumn> dictionary;     // values of a dictionary column
};

// Owns the storage that the exported structs point into.
struct ExportedArray {
  ArrowArray array{};
  std::vector<std::optional<Bytes>> buffers;
  std::vector<const void*> pointers;
  std::vector<std::unique_ptr<ExportedArray>> children;
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<ExportedArray> dictionary;
};

inline void release_exported_array(ArrowArray* a) {
  ++g_arrow_releases;
  delete static_cast<ExportedArray*>(a->private_data);
  a->release = nullptr;
}

inline ExportedArray* export_column(const TestColumn& c) {
  auto* e = new ExportedArray;
  e->buffers = c.buffers;
  for (auto& b : e->buffers) e->pointers.push_back(b ? static_cast<const void*>(b->data()) : nullptr);
  e->array.length = c.length;
  e->array.null_count = c.null_count;
  e->array.offset = c.offset;
  e->array.n_buffers = static_cast<int64_t>(e->pointers.size());
  e->array.buffers = e->pointers.data();
  if (c.dictionary) {
    e->dictionary.reset(export_column(*c.dictionary));
    e->array.dictionary = &e->dictionary->array;
  }
  // Children and dictionaries are released with their parent.
  e->array.release = [](ArrowArray* a) { a->release = nullptr; };
  e->array.private_data = e;
  return e;
}

// A batch of `rows` rows: a struct array with one child per column.
inline ArrowArray export_batch(const std::vector<TestColumn>& columns, int64_t rows) {
  auto* e = new ExportedArray;
  e->pointers.push_back(nullptr);
  for (const auto& c : columns) {
    e->children.emplace_back(export_column(c));
    e->child_pointers.push_back(&e->children.back()->array);
  }
  e->array.length = rows;
  e->array.n_buffers = 1;
  e->array.buffers = e->pointers.data();
  e->array.n_children = static_cast<int64_t>(columns.size());
  e->array.children = e->child_pointers.data();
  e->array.release = release_exported_array;
  e->array.private_data = e;
  return e->array;
}

struct ExportedSchema {
  std::vector<std::string> names, formats;
  std::vector<ArrowSchema> children, dictionaries;
  std::vector<ArrowSchema*> child_pointers;
};

inline ArrowSchema export_schema(const std::vector<TestColumn>& columns) {
  auto* e = new ExportedSchema;
  e->children.resize(columns.size());
  e->dictionaries.resize(columns.size());
  for (const auto& c : columns) {
    e->names.push_back(c.name);
    e->formats.push_back(c.format);
  }
  for (const auto& c : columns) e->formats.push_back(c.dictionary ? c.dictionary->format : "");
  for (size_t i = 0; i < columns.size(); ++i) {
    ArrowSchema& s = e->children[i];
    s = ArrowSchema{};
    s.format = e->formats[i].c_str();
    s.name = e->names[i].c_str();
    if (columns[i].dictionary) {
      e->dictionaries[i] = ArrowSchema{};
      e->dictionaries[i].format = e->formats[columns.size() + i].c_str();
      e->dictionaries[i].release = [](ArrowSchema* x) { x->release = nullptr; };
      s.dictionary = &e->dictionaries[i];
    }
    s.release = [](ArrowSchema* x) { x->release = nullptr; };
    e->child_pointers.push_back(&s);
  }
  ArrowSchema top{};
  top.format = "+s";
  top.name = "";
  top.n_children = static_cast<int64_t>(columns.size());
  top.children = e->child_pointers.data();
  top.private_data = e;
  top.release = [](ArrowSchema* s) {
    ++g_arrow_releases;
    delete static_cast<ExportedSchema*>(s->private_data);
    s->release = nullptr;
  };
  return top;
}

// A stream of the given batches, all with the columns of `schema_columns`.
// When `fail_at` is set, get_next fails with `message` at that call.
struct StreamData {
  std::vector<TestColumn> schema_columns;
  std::vector<std::pair<std::vector<TestColumn>, int64_t>> batches;
  std::optional<size_t> fail_at;
  std::string message;
  size_t calls = 0;
};

inline ArrowArrayStream export_stream(StreamData data) {
  ArrowArrayStream s{};
  s.private_data = new StreamData(std::move(data));
  s.get_schema = [](ArrowArrayStream* st, ArrowSchema* out) {
    *out = export_schema(static_cast<StreamData*>(st->private_data)->schema_columns);
    return 0;
  };
  s.get_next = [](ArrowArrayStream* st, ArrowArray* out) {
    auto* d = static_cast<StreamData*>(st->private_data);
    const size_t call = d->calls++;
    if (d->fail_at && *d->fail_at == call) return 5;  // EIO
    if (call >= d->batches.size()) {
      *out = ArrowArray{};
      return 0;
    }
    *out = export_batch(d->batches[call].first, d->batches[call].second);
    return 0;
  };
  s.get_last_error = [](ArrowArrayStream* st) {
    return static_cast<StreamData*>(st->private_data)->message.c_str();
  };
  s.release = [](ArrowArrayStream* st) {
    ++g_arrow_releases;
    delete static_cast<StreamData*>(st->private_data);
    st->release = nullptr;
  };
  return s;
}

}  // namespace murv::ingest::testing
