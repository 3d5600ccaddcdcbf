#include "platform/ordered_jobs.h"

#include <pthread.h>

#include <algorithm>

namespace vrk {
namespace {

// A worker's stack: ample for a conversion or a scan, which keep their data
// on the heap, and small beside the 8 MiB a thread takes by default, so that
// a run under a tight limit of address space still gets its workers.
constexpr size_t kWorkerStack = size_t{1} << 20;

}  // namespace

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
  auto on_this_thread = [&] {
    threads_ = 1;
    for (size_t i = 0; i < count_; ++i) {
      work(i);
      emit(i);
    }
  };
  if (threads_ == 1) return on_this_thread();
  // Workers that cannot be started are done without: the run goes on with
  // those there are, or else on the calling thread alone.
  std::vector<pthread_t> threads;
  threads.reserve(threads_);
  std::function<void()> body = [&] { Worker(work); };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  for (unsigned t = 0; t < threads_; ++t) {
    pthread_t thread;
    auto start = [](void* body_ptr) -> void* {
      (*static_cast<std::function<void()>*>(body_ptr))();
      return nullptr;
    };
    if (pthread_create(&thread, &attributes, start, &body) != 0) break;
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  if (threads.empty()) return on_this_thread();
  std::exception_ptr failure;
  try {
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
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vrk
