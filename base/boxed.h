#pragma once
// A value kept on the heap only while it differs from its default. A plant holds hundreds of
// thousands of tag records whose optional settings are mostly absent: a box costs 8 bytes there
// instead of the value's own size (56 for an any-typed value). An empty box reads, prints and
// writes exactly as a default value does.

#include <memory>
#include <utility>

namespace base {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(T v) {
    Mutable() = std::move(v);
    Compact();
    return *this;
  }

  const T& get() const { return p_ ? *p_ : Default(); }
  // The value to fill in place; call Compact after, so that a default value gives its box back.
  T& Mutable() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void Compact() {
    if (p_ && *p_ == Default()) p_.reset();
  }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  static const T& Default() {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> p_;
};

}  // namespace base
