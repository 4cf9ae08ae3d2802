// A C++ program as an image: an exception thrown through many frames,
// thread_local objects with destructors, std::thread, and an atomic wait.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each worker adds to this as its thread-local object dies at thread end, so it must be atomic;
// join returns only after those destructors, so main can read a final count.
std::atomic<int> g_destroyed{0};

struct Counted {
  std::string owner = "main";
  ~Counted() {
    if (owner == "main")
      std::printf("destroyed in main\n");
    else
      ++g_destroyed;
  }
};

thread_local Counted t_counted;
thread_local int t_count = 0;

int thrower(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  // The addition waits for the inner call, so thrower(20) nests 21 calls and the exception unwinds
  // through them.
  return thrower(depth - 1) + 1;
}

}  // namespace

int main() {
  try {
    thrower(20);
  } catch (std::exception const& e) {
    std::printf("caught %s\n", e.what());
  }
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i, &total] {
      t_counted.owner = "worker " + std::to_string(i);
      for (int j = 0; j < 1000; ++j) ++t_count;
      try {
        throw i;
      } catch (int thrown) {
        // Each worker counts its own t_count to 1000, so the total is 4 * 1000 + 0 + 1 + 2 + 3 =
        // 4006 while main's count stays 0.
        total += t_count + thrown;
      }
    });
  for (auto& t : threads) t.join();
  std::printf("%d thread-local destructors ran\n", g_destroyed.load());
  std::printf("total %d, the main thread's count %d\n", total.load(), t_count);
  std::atomic<int> flag{0};
  // If the store of 1 comes first, wait(0) returns at once, so neither order hangs.
  std::thread waiter([&flag] { flag.wait(0); });
  flag = 1;
  flag.notify_all();
  waiter.join();
  std::printf("woken\n");
  (void)t_counted;
  return 0;
}
