#include "platform/ordered_jobs.h"

#include <algorithm>
#include <thread>

namespace vrk {

OrderedJobs::OrderedJobs(size_t count, unsigned threads)
    : count_(count),
      threads_(static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max(threads, 1u)))),
      ahead_(std::max<size_t>(64, size_t{8} * threads)),
      done_(count, false),
      failures_(count) {}

void OrderedJobs::Worker(const std::function<void(size_t)>& work) {
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || next_work_ == count_ || next_work_ < next_emit_ + ahead_;
      });
      if (stopping_ || next_work_ == count_) return;
      i = next_work_++;
    }
    std::exception_ptr failure;
    try {
      work(i);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      failures_[i] = failure;
      done_[i] = true;
    }
    changed_.notify_all();
  }
}

void OrderedJobs::WaitFor(size_t j) {
  if (threads_ == 1) return;  // on one thread, every earlier input is done
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done_[j]; });
}

void OrderedJobs::Run(const std::function<void(size_t)>& work,
                      const std::function<void(size_t)>& emit) {
  if (threads_ == 1) {
    for (size_t i = 0; i < count_; ++i) {
      work(i);
      emit(i);
    }
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(threads_);
  std::exception_ptr failure;
  try {
    for (unsigned t = 0; t < threads_; ++t) threads.emplace_back([&] { Worker(work); });
    while (next_emit_ < count_) {
      const size_t i = next_emit_;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return bool(done_[i]); });
        if (failures_[i]) std::rethrow_exception(failures_[i]);
      }
      emit(i);
      {
        std::lock_guard lock(mutex_);
        ++next_emit_;
      }
      changed_.notify_all();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vrk
