#include "support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int64_t> g_allocations{0};
thread_local bool t_counting = false;
thread_local int64_t t_allocations = 0;
thread_local bool t_failing = false;
}  // namespace

namespace kiv_test {

int64_t GlobalAllocations() { return g_allocations.load(std::memory_order_relaxed); }

AllocationCounter::AllocationCounter() : start_(t_allocations), was_counting_(t_counting) { t_counting = true; }
AllocationCounter::~AllocationCounter() { t_counting = was_counting_; }
int64_t AllocationCounter::Count() const { return t_allocations - start_; }

AllocationFailure::AllocationFailure() : was_failing_(t_failing) { t_failing = true; }
AllocationFailure::~AllocationFailure() { t_failing = was_failing_; }

}  // namespace kiv_test

// The replacements pair malloc with free throughout. Out of line, so that the
// compiler does not pair inlined new expressions with its own free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_counting) ++t_allocations;
  if (t_failing) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) { return ::operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms too, so that every plain new of the program pairs
// with these deletes (a sanitizer's own nothrow new would not pair with free).
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_counting) ++t_allocations;
  if (t_failing) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
