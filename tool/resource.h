// Counted objects and the handles that hold them.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tool {

// Base of objects whose lifetime follows an atomic count; the release that brings
// the count to zero deletes the object.
class resource {
  std::atomic<int64_t> ref_count_{0};

 public:
  resource() = default;
  resource(const resource&) : ref_count_(0) {}
  resource& operator=(const resource&) { return *this; }
  virtual ~resource() = default;

  virtual int64_t add_ref() { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  virtual int64_t release() {
    int64_t left = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) finalize();
    return left;
  }
  int64_t get_ref_count() const { return ref_count_.load(); }

 protected:
  // Called by the last release; by default the object deletes itself.
  virtual void finalize() { delete this; }
};

// A counted reference to a resource-derived object; null by default.
template <class T>
class handle {
  T* p_ = nullptr;

 public:
  handle() = default;
  handle(T* p) : p_(p) { if (p_) p_->add_ref(); }
  handle(const handle& o) : p_(o.p_) { if (p_) p_->add_ref(); }
  handle(handle&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~handle() { if (p_) p_->release(); }

  handle& operator=(const handle& o) { return *this = o.p_; }
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      if (p_) p_->release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  handle& operator=(T* p) {
    if (p_ != p) {
      T* old = p_;
      p_ = p;
      if (old) old->release();
      if (p_) p_->add_ref();
    }
    return *this;
  }

  T* ptr() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool is_null() const { return p_ == nullptr; }
  friend bool operator==(const handle& a, const handle& b) { return a.p_ == b.p_; }
};

}  // namespace tool
