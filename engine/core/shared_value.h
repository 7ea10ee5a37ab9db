// An immutable value shared by reference count, in one pointer: the
// 8-byte handle that lets a million records share a few thousand keys,
// names and category lists (std::shared_ptr takes 16 bytes a handle).
// Copies may be made and dropped from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace murv::core {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(T value) : node_(new Node(std::move(value))) {}
  SharedValue(const SharedValue& other) noexcept : node_(other.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedValue(SharedValue&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedValue& operator=(SharedValue other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~SharedValue() {
    if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }

  // Null for a default-constructed handle.
  const T* get() const { return node_ ? &node_->value : nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  friend bool operator==(const SharedValue& a, const SharedValue& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    explicit Node(T v) : value(std::move(v)) {}
    std::atomic<uint32_t> refs{1};
    T value;
  };
  Node* node_ = nullptr;
};

}  // namespace murv::core
