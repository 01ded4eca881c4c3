#pragma once
// The global operator new replaced by one that counts every heap allocation
// of the process, for a benchmark to read before and after what it measures.
// Replacement functions are defined once per program: include this in one
// source file of each benchmark that counts.
#include <atomic>
#include <cstdlib>
#include <new>

namespace bench_support {

inline std::atomic<unsigned long long> allocations{0};

}  // namespace bench_support

// GCC, seeing free() take what operator new gave once both are inlined,
// warns of a mismatch that this pair, which replaces both, does not have.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    bench_support::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    bench_support::allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

#pragma GCC diagnostic pop
