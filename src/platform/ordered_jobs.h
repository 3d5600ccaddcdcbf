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
  // `count` inputs, worked on by up to `threads` threads (the calling thread
  // among them).
  OrderedJobs(size_t count, unsigned threads);

  // Runs work(i) for every i and emit(i) in order of i, one at a time, each
  // as soon as work(i) and every emit before it are done. The calling thread
  // works too; whichever thread finishes the input next in line emits it and
  // every one after it that is done, so that no thread sleeps and wakes for
  // each input. Work runs at most a few hundred inputs ahead of the next
  // emit, which bounds what waits in memory; that is more than a thread
  // does while another one is held up for a moment by the system. An exception from work(i) or
  // emit(i) stops the handing out of further work; it is thrown from Run,
  // in order, once the threads are done.
  void Run(const std::function<void(size_t)>& work, const std::function<void(size_t)>& emit);

  // From within work(i), for j < i: waits until work(j) is done. Work is
  // handed out in order, so j is done or under way and this cannot wait for
  // ever.
  void WaitFor(size_t j);

 private:
  void Worker(const std::function<void(size_t)>& work, const std::function<void(size_t)>& emit);
  void EmitReady(std::unique_lock<std::mutex>& lock, const std::function<void(size_t)>& emit);
  void Stop(std::exception_ptr failure);
  bool Refilled() const;

  size_t count_;
  unsigned threads_;
  size_t ahead_;   // inputs worked on at most ahead of the next emit
  size_t refill_;  // room a thread waits for once there is none
  std::mutex mutex_;
  // Threads that wait for room ahead of the next emit, and threads that wait
  // in WaitFor: each woken only when there is such a thread and something it
  // waits for has changed.
  std::condition_variable room_;
  std::condition_variable finished_;
  size_t waiting_for_room_ = 0;
  size_t waiting_for_input_ = 0;
  std::vector<bool> done_;
  std::vector<std::exception_ptr> failures_;
  std::exception_ptr failure_;  // the one Run throws
  size_t next_work_ = 0;
  size_t next_emit_ = 0;
  bool emitting_ = false;  // a thread is emitting: the others leave it to it
  bool stopping_ = false;
};

}  // namespace vrk
