// Work on many inputs at once, with the results handed out in input order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace vrk {

class OrderedJobs {
 public:
  // `count` inputs, worked on by up to `threads` threads.
  OrderedJobs(size_t count, unsigned threads);

  // Runs work(i) for every i, on the worker threads (on the calling thread
  // when there is one), and emit(i) on the calling thread in order of i,
  // each as soon as work(i) and every emit before it are done. Work runs at
  // most a few dozen inputs ahead of the next emit, which bounds what waits
  // in memory. An exception from work(i) or emit(i) stops the handing out
  // of further work; it is thrown from Run, in order, once the threads are
  // done.
  void Run(const std::function<void(size_t)>& work, const std::function<void(size_t)>& emit);

  // From within work(i), for j < i: waits until work(j) is done. Work is
  // handed out in order, so j is done or under way and this cannot wait for
  // ever.
  void WaitFor(size_t j);

 private:
  void Worker(const std::function<void(size_t)>& work);

  size_t count_;
  unsigned threads_;
  size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> done_;
  std::vector<std::exception_ptr> failures_;
  size_t next_work_ = 0;
  size_t next_emit_ = 0;
  bool stopping_ = false;
};

}  // namespace vrk
