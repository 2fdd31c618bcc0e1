// Measures the resident size of its own process, so it is a program of its own.

#include "platform/base/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace web {
namespace {

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(NoteLargeFree, HandsTheFreeSpaceBetweenLiveBlocksBackToTheSystem) {
  KeepFreedMemory();
  constexpr std::size_t kBlock = 16 << 10;
  constexpr std::size_t kBlocks = 8192;  // 128 MiB
  std::vector<std::unique_ptr<char[]>> freed, kept;
  const std::size_t before = residentBytes();
  for (std::size_t i = 0; i < kBlocks; ++i) {
    freed.emplace_back(new char[kBlock]);
    std::memset(freed.back().get(), 1, kBlock);
    kept.emplace_back(new char[32]);  // keeps each hole from joining the heap's free top
  }
  ASSERT_GT(residentBytes(), before + 100 * (1u << 20));
  freed.clear();
  NoteLargeFree();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (residentBytes() > before + 32 * (1u << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(residentBytes(), before + 32 * (1u << 20));
}

}  // namespace
}  // namespace web
