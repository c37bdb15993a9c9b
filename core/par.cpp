/*
** The worker pool behind idx_par_for. Workers wait on a condition variable
** for a loop, take indexes from a shared counter, and report when the loop
** has no index left and they are done with theirs.
*/
#include "core/par.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct pool {
  std::mutex busy;  /* one loop at a time */
  std::mutex m;
  std::condition_variable wake, done;
  const std::function<void(size_t)> *fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  uint64_t generation = 0;
  int active = 0;
  std::vector<std::thread> workers;

  void work() {
    for (size_t i; (i = next.fetch_add(1)) < n;) (*fn)(i);
  }

  void worker_main() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      wake.wait(lk, [&] { return generation != seen; });
      seen = generation;
      lk.unlock();
      work();
      lk.lock();
      if (--active == 0) done.notify_one();
    }
  }

  pool() {
    unsigned cores = std::thread::hardware_concurrency();
    for (unsigned i = 1; i < cores && i < 16; i++) {
      workers.emplace_back([this] { worker_main(); });
      workers.back().detach(); /* they live as long as the process */
    }
  }
};

pool &the_pool() {
  static pool *p = new pool(); /* never destroyed: detached workers use it */
  return *p;
}

}  // namespace

void idx_par_for(size_t n, const std::function<void(size_t)> &fn) {
  pool &p = the_pool();
  std::unique_lock<std::mutex> mine(p.busy, std::try_to_lock);
  if (n < 2 || p.workers.empty() || !mine.owns_lock()) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(p.m);
    p.fn = &fn;
    p.n = n;
    p.next = 0;
    p.active = (int)p.workers.size();
    p.generation++;
  }
  p.wake.notify_all();
  p.work();
  std::unique_lock<std::mutex> lk(p.m);
  p.done.wait(lk, [&] { return p.active == 0; });
}
