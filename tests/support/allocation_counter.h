#pragma once
// Heap allocation counting for tests and benchmarks that show a render path
// allocates nothing in steady state. Linking allocation_counter.cpp replaces
// the global operator new of the program.
#include <cstdint>

namespace kiv_test {

// Allocations made through the global operator new by any thread since start.
int64_t GlobalAllocations();

// Counts the allocations of the thread that creates it, while it lives.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  int64_t Count() const;

 private:
  int64_t start_;
  bool was_counting_;
};

// While it lives, every allocation through the global operator new on the
// thread that creates it fails (the throwing forms throw std::bad_alloc, the
// non-throwing ones return null).
class AllocationFailure {
 public:
  AllocationFailure();
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

 private:
  bool was_failing_;
};

}  // namespace kiv_test
