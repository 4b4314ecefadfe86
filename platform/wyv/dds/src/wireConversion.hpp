// Conversions between C++ sample fields and their wire (idlc C) forms, for the generated interface
// libraries. Texts and float vectors of a sample are referenced by the wire form (no copy); nested
// sequences are built in the conversion's arena. Include after the idlc header of the types and
// declare each struct's conversions (VORN_PS_DECLARE_STRUCT) before defining any
// (VORN_PS_DEFINE_STRUCT), so that the templates below find them.
#pragma once

#include "wyv/ps/typeSupport.hpp"
#include "wyv/sharedVector.hpp"

#include <dds/dds.h>

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace juv::wyv::ps {

class ConversionArena {
 public:
  template <class T>
  T* Allocate(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return nullptr;
    m_blocks.emplace_back(new std::byte[count * sizeof(T) + alignof(std::max_align_t)]);
    void* p = m_blocks.back().get();
    std::size_t space = count * sizeof(T) + alignof(std::max_align_t);
    return static_cast<T*>(std::align(alignof(T), count * sizeof(T), p, space));
  }
  void Clear() noexcept { m_blocks.clear(); }

 private:
  std::vector<std::unique_ptr<std::byte[]>> m_blocks;
};

// Every conversion takes the arena, whose namespace makes the templates find the struct
// conversions declared after them (argument-dependent lookup at instantiation).
template <class T>
concept Scalar = std::is_arithmetic_v<T>;

template <Scalar T>
void ToWire(const T& value, T& wire, ConversionArena&) {
  wire = value;
}
template <Scalar T>
void FromWire(const T& wire, T& value, ConversionArena&) {
  value = wire;
}

inline void ToWire(const std::string& value, char*& wire, ConversionArena&) { wire = const_cast<char*>(value.c_str()); }
inline void FromWire(const char* wire, std::string& value, ConversionArena&) { value = wire ? wire : ""; }

// A sequence of floats (idlc's dds_sequence_float).
template <class Seq>
concept FloatSequence = std::is_same_v<decltype(Seq::_buffer), float*>;

template <FloatSequence Seq>
void ToWire(const shared_vector<const float>& value, Seq& wire, ConversionArena&) {
  wire._maximum = wire._length = static_cast<uint32_t>(value.size());
  wire._buffer = const_cast<float*>(value.data());
  wire._release = false;
}
template <FloatSequence Seq>
void FromWire(const Seq& wire, shared_vector<const float>& value, ConversionArena&) {
  shared_vector<float> copy(wire._length);
  for (uint32_t i = 0; i < wire._length; ++i) copy[i] = wire._buffer[i];
  value = freeze(std::move(copy));
}

template <class T, class W, std::size_t N>
void ToWire(const std::array<T, N>& value, W (&wire)[N], ConversionArena& arena) {
  for (std::size_t i = 0; i < N; ++i) ToWire(value[i], wire[i], arena);
}
template <class T, class W, std::size_t N>
void FromWire(const W (&wire)[N], std::array<T, N>& value, ConversionArena& arena) {
  for (std::size_t i = 0; i < N; ++i) FromWire(wire[i], value[i], arena);
}

// A sequence of structs (any idlc sequence type: _maximum, _length, _buffer, _release).
template <class T, class Seq>
  requires requires(Seq s) { s._buffer; s._length; s._release; }
void ToWire(const std::vector<T>& value, Seq& wire, ConversionArena& arena) {
  using W = std::remove_pointer_t<decltype(wire._buffer)>;
  W* buffer = arena.Allocate<W>(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) ToWire(value[i], buffer[i], arena);
  wire._maximum = wire._length = static_cast<uint32_t>(value.size());
  wire._buffer = buffer;
  wire._release = false;
}
template <class T, class Seq>
  requires requires(Seq s) { s._buffer; s._length; s._release; }
void FromWire(const Seq& wire, std::vector<T>& value, ConversionArena& arena) {
  value.resize(wire._length);
  for (uint32_t i = 0; i < wire._length; ++i) FromWire(wire._buffer[i], value[i], arena);
}

}  // namespace juv::wyv::ps

#define VORN_PS_FIELD_TO_WIRE(field) ToWire(value.field, wire.field, arena);
#define VORN_PS_FIELD_FROM_WIRE(field) FromWire(wire.field, value.field, arena);

// Declares the conversions of a struct whose fields FIELDS(X) lists as X(name) ...
#define VORN_PS_DECLARE_STRUCT(CPP, WIRE)                                              \
  namespace juv::wyv::ps {                                                       \
  void ToWire(const CPP& value, WIRE& wire, ConversionArena& arena);                   \
  void FromWire(const WIRE& wire, CPP& value, ConversionArena& arena);                                         \
  }

#define VORN_PS_DEFINE_STRUCT(CPP, WIRE, FIELDS)                                       \
  namespace juv::wyv::ps {                                                       \
  void ToWire(const CPP& value, WIRE& wire, ConversionArena& arena) {                  \
    FIELDS(VORN_PS_FIELD_TO_WIRE)                                                      \
  }                                                                                    \
  void FromWire(const WIRE& wire, CPP& value, ConversionArena& arena) { FIELDS(VORN_PS_FIELD_FROM_WIRE) }      \
  }

// The type support of a topic type whose conversions are defined.
#define VORN_PS_DEFINE_TOPIC(CPP, WIRE)                                                               \
  namespace juv::wyv::ps {                                                                            \
  template <>                                                                                         \
  const TypeSupport& GetTypeSupport<CPP>() {                                                          \
    static const TypeSupport support{                                                                 \
        #CPP, &WIRE##_desc, sizeof(WIRE), alignof(WIRE),                                              \
        [](const void* value, void* w, ConversionArena& arena) {                                      \
          ToWire(*static_cast<const CPP*>(value), *static_cast<WIRE*>(w), arena);                     \
        },                                                                                            \
        [](const void* w, void* value) {                                                              \
          ConversionArena arena;                                                                      \
          FromWire(*static_cast<const WIRE*>(w), *static_cast<CPP*>(value), arena);                   \
        }};                                                                                           \
    return support;                                                                                   \
  }                                                                                                   \
  }
