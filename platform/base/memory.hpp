#pragma once

namespace web {

// Makes the C allocator keep freed memory for reuse instead of handing it back to the kernel
// after every burst of requests: free space at the top of a heap is returned only beyond
// 64 MiB, and blocks under 16 MiB come from the heaps rather than from their own mappings.
// Handing memory back (madvise, munmap) in a process with many threads makes the kernel
// flush the address translations of every CPU the process runs on, a cost paid on every
// page otherwise. Call once at start-up, before other threads start.
void KeepFreedMemory();

}  // namespace web
