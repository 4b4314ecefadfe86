// The middleware's vector of sample fields: a fixed-size array whose storage is shared between
// copies. A writer fills a shared_vector<T>, then freezes it into a shared_vector<const T> that
// sample fields hold; a frozen vector can no longer change, so it may be shared by any number of
// samples and threads.
//
// Threads: copies may be used from different threads; the elements of a mutable vector belong to
// its one writer until frozen.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace juv::wyv {

template <class T>
class shared_vector {
 public:
  using value_type = std::remove_const_t<T>;

  shared_vector() = default;
  explicit shared_vector(std::size_t size, const value_type& value = value_type())
      : m_data(size ? std::shared_ptr<value_type[]>(new value_type[size]) : nullptr), m_size(size) {
    std::fill_n(m_data.get(), size, value);
  }
  shared_vector(std::initializer_list<value_type> values) : shared_vector(values.size()) {
    std::copy(values.begin(), values.end(), m_data.get());
  }

  std::size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  T* data() const noexcept { return m_data.get(); }
  T* begin() const noexcept { return m_data.get(); }
  T* end() const noexcept { return m_data.get() + m_size; }
  T& operator[](std::size_t i) const noexcept { return m_data[i]; }
  // True when no other vector shares the storage.
  bool unique() const noexcept { return m_data.use_count() <= 1; }

  template <class U>
  friend class shared_vector;
  template <class U>
  friend shared_vector<const U> freeze(shared_vector<U>&& vector);

 private:
  std::shared_ptr<value_type[]> m_data;
  std::size_t m_size = 0;
};

// The vector as a frozen one, taking its storage; std::logic_error when another vector shares the
// storage (it could still change it).
template <class T>
shared_vector<const T> freeze(shared_vector<T>&& vector) {
  static_assert(!std::is_const_v<T>, "the vector is frozen already");
  if (!vector.unique()) throw std::logic_error("freeze: the vector's storage is shared by another vector");
  shared_vector<const T> frozen;
  frozen.m_data = std::move(vector.m_data);
  frozen.m_size = std::exchange(vector.m_size, 0);
  return frozen;
}

template <class A, class B>
bool operator==(const shared_vector<A>& a, const shared_vector<B>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace juv::wyv
