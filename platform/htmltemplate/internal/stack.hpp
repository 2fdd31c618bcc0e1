#pragma once

// How far the engine's recursive walks (the analysis, the executor) may go into the thread's
// stack. Templates bound most nesting when they are parsed, but control structures and calls
// across templates can still stack up; past the budget a walk fails with an error instead of
// running off the end of the stack.

#include <cstddef>
#include <cstdint>

namespace web::htmltemplate::internal {

#if defined(__SANITIZE_ADDRESS__)
#define WEB_HTMLTEMPLATE_LARGE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEB_HTMLTEMPLATE_LARGE_FRAMES 1
#endif
#endif

// Threads get 8 MiB of stack. Sanitizer builds have frames two to three times as large, so
// they may use more of it for the same templates.
#ifdef WEB_HTMLTEMPLATE_LARGE_FRAMES
inline constexpr std::ptrdiff_t kStackBudget = std::ptrdiff_t{6} << 20;
#else
inline constexpr std::ptrdiff_t kStackBudget = std::ptrdiff_t{4} << 20;
#endif

// Measures the stack used since it was made; make it where the walk begins.
class StackGauge {
 public:
  StackGauge() : base_(Here()) {}

  bool Exhausted() const { return base_ - Here() > kStackBudget; }

 private:
  [[gnu::always_inline]] static inline std::intptr_t Here() {
    return reinterpret_cast<std::intptr_t>(__builtin_frame_address(0));
  }

  std::intptr_t base_;
};

}  // namespace web::htmltemplate::internal
