/*
 * Replaced operator new and the GMP hooks bump one relaxed atomic counter and take memory from
 * malloc, so std::free releases either kind.
 */
#include "bench/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gmp.h>

namespace {

std::atomic<uint64_t> gAllocs{0};

void* CountedMalloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t, size_t n) {
  // A resize counts as one allocation even if the block stays in place.
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountedFree(void* p, size_t) { std::free(p); }

}  // namespace

namespace bench {

uint64_t Allocations() { return gAllocs.load(std::memory_order_relaxed); }
void CountGmpAllocations() { mp_set_memory_functions(CountedMalloc, CountedRealloc, CountedFree); }

}  // namespace bench

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would throw here, so 0 bytes becomes 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
