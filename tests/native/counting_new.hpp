#pragma once
// Replaces the global allocation functions of a test program, to count its heap allocations and
// note the largest one. Include it in one source file of the program only.
#include <atomic>
#include <cstdlib>
#include <new>

// GCC 12 mistakes the replaced pair for a mismatch once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wrestrict"

namespace counting_new {
inline std::atomic<std::size_t> allocations{0};
inline std::atomic<std::size_t> largest{0};

inline void* allocate(std::size_t n) noexcept {
  ++allocations;
  for (std::size_t seen = largest.load(); n > seen && !largest.compare_exchange_weak(seen, n);) {
  }
  return std::malloc(n ? n : 1);
}
}  // namespace counting_new

void* operator new(std::size_t n) {
  if (void* p = counting_new::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counting_new::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
