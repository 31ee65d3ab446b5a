// A value held on the heap only once something writes it: the check table keeps a record of
// each kind per check, and the parts that only some check files use (an action, labels,
// dependencies, performance data) should cost a check without them one pointer, not the
// whole struct. Reading an empty slot gives one shared default instance and allocates
// nothing; copies are deep, so two tables (a reload's old and new) never share a value.
#pragma once

#include <memory>
#include <utility>

namespace korvo {

template <class T>
class HeapSlot {
 public:
  HeapSlot() = default;
  HeapSlot(const HeapSlot& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  HeapSlot(HeapSlot&&) noexcept = default;
  HeapSlot& operator=(const HeapSlot& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  HeapSlot& operator=(HeapSlot&&) noexcept = default;
  HeapSlot& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }

  // A read: one test of the pointer; an empty slot reads as T's defaults.
  const T& operator*() const { return p_ ? *p_ : none(); }
  const T* operator->() const { return &**this; }
  bool holds() const { return p_ != nullptr; }
  // The value to write, made with T's defaults when the slot is empty.
  T& edit() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }

 private:
  // A data member rather than a function's static, so a read on the scheduler's pass over
  // every check never goes through a first-use guard. (Not constinit: clang 14, which builds
  // the fuzz targets, cannot make libstdc++'s std::string at compile time.)
  static const T& none() { return kNone; }
  static inline const T kNone{};
  std::unique_ptr<T> p_;
};

}  // namespace korvo
