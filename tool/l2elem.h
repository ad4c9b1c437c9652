// An intrusive element of a circular doubly-linked list. An element in no list points
// to itself both ways, so linking and unlinking never test for null.
#pragma once

namespace tool {

template <typename T>
class l2elem {
 public:
  l2elem() : next_(this), previous_(this) {}
  l2elem(const l2elem&) = delete;
  l2elem& operator=(const l2elem&) = delete;
  ~l2elem() { unlink(); }

  bool in_list() const { return next_ != this; }
  T* next() const { return static_cast<T*>(next_); }
  T* previous() const { return static_cast<T*>(previous_); }

  // Puts this element just before other (at the end of other's list when other is its head).
  void link_before(l2elem* other) {
    unlink();
    next_ = other;
    previous_ = other->previous_;
    previous_->next_ = this;
    other->previous_ = this;
  }
  void unlink() {
    next_->previous_ = previous_;
    previous_->next_ = next_;
    next_ = previous_ = this;
  }

 private:
  l2elem* next_;
  l2elem* previous_;
};

}  // namespace tool
