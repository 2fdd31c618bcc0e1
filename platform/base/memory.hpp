#pragma once

#include <cstddef>

namespace web {

// Sets the C allocator up for a server whose ordinary pages are small and whose rare large ones
// must not pin their size for good:
// - Free space at the top of a heap is handed back to the kernel only beyond 2 MiB, far more
//   than an ordinary page frees at once. Handing memory back (madvise, munmap) in a process with
//   many threads makes the kernel flush the address translations of every CPU the process runs
//   on; glibc's own threshold did it on about every other connection.
// - Blocks of 256 KiB and more, which ordinary requests never need, get mappings of their own
//   and go back when freed.
// - At most kArenas heaps: glibc otherwise gives each thread that allocates at once a heap of
//   its own, each keeping the most that thread's largest page ever left free in it.
// Free space inside the heaps goes back through NoteLargeFree. Call once at start-up, before
// other threads start.
inline constexpr int kArenas = 4;
void KeepFreedMemory();

// The least a piece of work must have freed for NoteLargeFree to be worth calling.
inline constexpr std::size_t kLargeFree = std::size_t{1} << 20;

// Says that a piece of work has just freed at least kLargeFree bytes in small blocks, which
// otherwise stay in the heaps as free space between blocks still in use, where no threshold
// reaches them. Once no such note has come for kTrimSettleMs, a thread of its own hands the
// free memory of every heap back to the kernel (malloc_trim): a burst of large pages costs one
// trim, ordinary pages never one. Started on the first call; never blocks, never throws.
void NoteLargeFree() noexcept;
inline constexpr int kTrimSettleMs = 100;

}  // namespace web
