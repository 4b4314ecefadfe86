/*
 * Keeps one pointer per thread to its current mark; scopes swap it and must therefore end in
 * reverse order, on their own thread.
 */
#include "vorn/common/passMark.hpp"

namespace vorn::common {
namespace {

thread_local PassMark* t_current = nullptr;

}  // namespace

PassMark* PassMark::Current() noexcept { return t_current; }

PassMark::Scope::Scope(PassMark& mark) noexcept : m_before(t_current) {
  mark.m_ended.store(false, std::memory_order_relaxed);
  t_current = &mark;
}

PassMark::Scope::~Scope() { t_current = m_before; }

}  // namespace vorn::common
