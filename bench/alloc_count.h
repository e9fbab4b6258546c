#pragma once
// Counts heap allocations of the whole program (operator new, and GMP once CountGmpAllocations ran),
// so benchmarks can report allocations per call.

#include <cstdint>

namespace bench {

uint64_t Allocations();
void CountGmpAllocations();

}  // namespace bench
