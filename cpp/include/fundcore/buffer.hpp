// Vectors whose elements are left uninitialised when the vector grows: for the
// columns a plan makes, each of whose elements is written before it is read.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace fundcore {

// std::allocator, but an element made without a value is default-initialised
// (left as it is) rather than zeroed.
template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  using std::allocator<T>::allocator;

  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// A vector of plain values whose resize leaves the new elements unwritten.
template <class T>
using Buffer = std::vector<T, DefaultInit<T>>;

}  // namespace fundcore
