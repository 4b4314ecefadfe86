// How the DDS binding carries a sample type: the type's wire descriptor and the conversions between
// the C++ sample and its wire form. The generated interface libraries define GetTypeSupport for
// each of their types; a type without one does not link.
#pragma once

#include <cstddef>

namespace juv::wyv::ps {

class ConversionArena;  // scratch memory of one conversion (the binding's own)

struct TypeSupport {
  const char* name;        // the C++ type's name
  const void* descriptor;  // the wire type's descriptor
  std::size_t wireSize;
  std::size_t wireAlign;
  // Fills the wire form from the sample; texts and float vectors are referenced, not copied, so the
  // sample must outlive the use of the wire form.
  void (*toWire)(const void* sample, void* wire, ConversionArena& arena);
  void (*fromWire)(const void* wire, void* sample);
};

template <class T>
const TypeSupport& GetTypeSupport();

}  // namespace juv::wyv::ps
