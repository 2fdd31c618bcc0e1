#pragma once

namespace web {

// Makes the C allocator keep freed memory for reuse instead of handing it back to the kernel
// after every burst of requests: free space at the top of a heap is returned only beyond
// 64 MiB. Handing memory back (madvise, munmap) in a process with many threads makes the
// kernel flush the address translations of every CPU the process runs on, a cost paid on
// every page otherwise. Blocks of 256 KiB and more, which ordinary requests never need (a
// head near its limit does), still get mappings of their own and go back when freed: kept
// in the heaps, one such request per thread would pin its size on every thread for good.
// Call once at start-up, before other threads start.
void KeepFreedMemory();

}  // namespace web
