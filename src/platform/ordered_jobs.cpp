#include "platform/ordered_jobs.h"

#include <pthread.h>

#include <algorithm>

namespace vrk {
namespace {

// A worker's stack: ample for a conversion or a scan, which keep their data
// on the heap, and small beside the 8 MiB a thread takes by default, so that
// a run under a tight limit of address space still gets its workers.
constexpr size_t kWorkerStack = size_t{1} << 20;

// What f(i) threw, if anything.
std::exception_ptr Failure(const std::function<void(size_t)>& f, size_t i) {
  try {
    f(i);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

OrderedJobs::OrderedJobs(size_t count, unsigned threads)
    : count_(count),
      threads_(static_cast<unsigned>(std::clamp<size_t>(count, 1, std::max(threads, 1u)))),
      ahead_(std::max<size_t>(256, size_t{32} * threads)),
      refill_(ahead_ / 4),
      done_(count, false),
      failures_(count) {}

// Under the lock. The first failure in input order ends the run: no more
// work is handed out, and the threads that wait for room end.
void OrderedJobs::Stop(std::exception_ptr failure) {
  failure_ = std::move(failure);
  stopping_ = true;
  room_.notify_all();
}

// Under the lock: whether a thread that waits for room may go on. It waits
// until a good part of the room is free again, so that it is woken once for
// many inputs rather than for each one emitted.
bool OrderedJobs::Refilled() const {
  return stopping_ || next_work_ == count_ || next_work_ + refill_ <= next_emit_ + ahead_;
}

// Under the lock, by one thread at a time: emits the inputs next in line
// whose work is done. The lock is let go while emit runs, so that the
// others go on working meanwhile; an input they finish then is seen here.
// The threads waiting for room are woken with the lock let go, so that they
// do not wake only to wait for it.
void OrderedJobs::EmitReady(std::unique_lock<std::mutex>& lock,
                            const std::function<void(size_t)>& emit) {
  emitting_ = true;
  bool wake = false;
  while (!stopping_ && next_emit_ < count_ && done_[next_emit_]) {
    const size_t i = next_emit_;
    if (failures_[i]) {
      Stop(failures_[i]);
      break;
    }
    lock.unlock();
    if (wake) room_.notify_all();
    wake = false;
    std::exception_ptr failure = Failure(emit, i);
    lock.lock();
    if (failure) {
      Stop(failure);
      break;
    }
    ++next_emit_;
    wake = waiting_for_room_ > 0 && Refilled();
  }
  emitting_ = false;
  if (wake) room_.notify_all();
}

void OrderedJobs::Worker(const std::function<void(size_t)>& work,
                         const std::function<void(size_t)>& emit) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stopping_ && next_work_ < count_ && next_work_ >= next_emit_ + ahead_) {
      ++waiting_for_room_;
      room_.wait(lock, [this] { return Refilled(); });
      --waiting_for_room_;
    }
    if (stopping_ || next_work_ == count_) return;
    const size_t i = next_work_++;
    lock.unlock();
    std::exception_ptr failure = Failure(work, i);
    lock.lock();
    failures_[i] = failure;
    done_[i] = true;
    if (waiting_for_input_ > 0) finished_.notify_all();
    if (!emitting_) EmitReady(lock, emit);
  }
}

void OrderedJobs::WaitFor(size_t j) {
  if (threads_ == 1) return;  // on one thread, every earlier input is done
  std::unique_lock lock(mutex_);
  while (!done_[j]) {
    ++waiting_for_input_;
    finished_.wait(lock);
    --waiting_for_input_;
  }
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
  // Threads that cannot be started are done without: the run goes on with
  // those there are, down to the calling thread alone.
  std::vector<pthread_t> threads;
  threads.reserve(threads_ - 1);
  std::function<void()> body = [&] { Worker(work, emit); };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWorkerStack);
  for (unsigned t = 1; t < threads_; ++t) {
    pthread_t thread;
    auto start = [](void* body_ptr) -> void* {
      (*static_cast<std::function<void()>*>(body_ptr))();
      return nullptr;
    };
    if (pthread_create(&thread, &attributes, start, &body) != 0) break;
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  Worker(work, emit);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace vrk
