// Time in tests. A test asserts an order, a cause or a count; where it must
// bound a time, the bound is the design's own figure with an order of
// magnitude to spare, times one factor under the sanitizers, so that a busy
// machine cannot break it. Waits are for a state, never for a period.
#pragma once

#include <chrono>
#include <thread>

namespace quor::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerFactor = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSanitizerFactor = 5;
#else
inline constexpr int kSanitizerFactor = 1;
#endif
#else
inline constexpr int kSanitizerFactor = 1;
#endif

// The bound a test may put on something the design promises within `figure`:
// ten times the figure, times the sanitizers' factor.
template <class Rep, class Period>
constexpr auto Margin(std::chrono::duration<Rep, Period> figure) {
  return figure * 10 * kSanitizerFactor;
}

// Waits until `ready()` holds, looking every few milliseconds; false when it
// still does not after `limit`, a limit far past the awaited state's own
// figure that only a hung test reaches (and below the test's own hang guard,
// so that the failure says what was awaited).
template <class Ready>
bool WaitUntil(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30) * kSanitizerFactor) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quor::test
