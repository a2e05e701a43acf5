#include "platform/posix/random_warning.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::random {

void RunWarningAfter(std::chrono::milliseconds delay, const std::function<void()>& warn,
                     const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, delay, [&] { return done; })) {
      // Warn while holding the lock, so that the caller can't return in between.
      warn();
    }
  });
  work();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  timer.join();
}

}  // namespace platform::random
