// Scatter-gather lists over the caller's buffers, for the packet operations of the quilp and brox
// senders and receivers.
//
// RxIovs: writable pieces that one received packet's bytes are scattered into, in order.
// TxIovs: read-only pieces that are gathered into one sent packet, in order.
// The builders hold up to N pieces in place (no allocation) and convert to the list views; the views
// do not own the pieces and must not outlive the builder.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <span>

namespace fenwa::v1 {

using RxIovs = std::span<const std::span<std::byte>>;
using TxIovs = std::span<const std::span<const std::byte>>;

template <class Piece, std::size_t N>
class IovsBuilder {
 public:
  // Adds a piece; more than N pieces is a programming error.
  IovsBuilder& Add(Piece piece) noexcept {
    assert(m_count < N && "scatter-gather list is full");
    if (m_count < N) m_pieces[m_count++] = piece;
    return *this;
  }
  void Clear() noexcept { m_count = 0; }
  std::size_t Size() const noexcept { return m_count; }
  std::span<const Piece> View() const noexcept { return {m_pieces.data(), m_count}; }
  operator std::span<const Piece>() const noexcept { return View(); }

 private:
  std::array<Piece, N> m_pieces{};
  std::size_t m_count = 0;
};

template <std::size_t N = 6>
using RxIovsBuilder = IovsBuilder<std::span<std::byte>, N>;
template <std::size_t N = 6>
using TxIovsBuilder = IovsBuilder<std::span<const std::byte>, N>;

template <std::size_t N = 6>
RxIovsBuilder<N> MakeRxIovsBuilder() noexcept {
  return {};
}
template <std::size_t N = 6>
TxIovsBuilder<N> MakeTxIovsBuilder() noexcept {
  return {};
}

// Total bytes of a list.
template <class Piece>
std::size_t IovsSize(std::span<const Piece> iovs) noexcept {
  std::size_t n = 0;
  for (const auto& p : iovs) n += p.size();
  return n;
}

}  // namespace fenwa::v1
