#include "program/utils/flush.h"

#include <atomic>

namespace pelmoradin {
namespace {

std::atomic<FlushFunction> flushOverride{nullptr};

Error flushAndClose(platform::File& file) {
  const FlushFunction flush = flushOverride.load();
  Error err = flush ? flush(file) : platform::Sync(file);
  // Closed either way; a failed close can still be a failed final write.
  Error closed = platform::Close(file);
  return err ? err : closed;
}

void closeUnflushed(std::vector<PendingFlush>& batch) {
  for (PendingFlush& pending : batch) {
    Ignore(platform::Close(pending.file), "the folder will not be published; the file goes with it");
  }
  batch.clear();
}

// Keeps the failure of the earliest file; the caller holds the lock.
void noteFailure(FlushQueue& queue, size_t order, Error err) {
  if (queue.failed && queue.failedOrder <= order) return;
  queue.failed = true;
  queue.failedOrder = order;
  queue.failure = std::move(err);
}

void flushWhatComes(FlushQueue& queue) {
  std::unique_lock<std::mutex> held(queue.lock);
  for (;;) {
    queue.changed.wait(held, [&] { return queue.waitingFiles >= kFlushHold || queue.closed; });
    if (queue.waiting.empty()) return;  // closed, and nothing left
    std::vector<PendingFlush> batch = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    queue.waitingFiles -= batch.size();
    bool failed = queue.failed;
    held.unlock();
    queue.changed.notify_all();  // room in the backlog
    for (PendingFlush& pending : batch) {
      if (failed) {
        Ignore(platform::Close(pending.file), "the folder will not be published; the file goes with it");
        continue;
      }
      if (Error err = flushAndClose(pending.file)) {
        failed = true;
        {
          std::lock_guard<std::mutex> noting(queue.lock);
          noteFailure(queue, pending.order, std::move(err));
        }
        queue.changed.notify_all();  // an extraction waiting for room stops
      }
    }
    held.lock();
  }
}

// Hands the batch gathered so far over to the threads, waiting for room in
// the backlog; the failure so far, if any (then the batch is closed).
Error handOver(FlushQueue& queue) {
  std::unique_lock<std::mutex> held(queue.lock);
  queue.changed.wait(held, [&] {
    return queue.waitingFiles + queue.gathering.size() <= kFlushBacklog || queue.failed;
  });
  if (queue.failed) {
    Error failure = queue.failure;
    held.unlock();
    closeUnflushed(queue.gathering);
    return failure;
  }
  if (queue.gathering.empty()) return {};
  queue.waitingFiles += queue.gathering.size();
  queue.waiting.push_back(std::move(queue.gathering));
  queue.gathering.clear();  // moved from: empty it for the next batch
  queue.gathering.reserve(kFlushBatch);
  held.unlock();
  queue.changed.notify_one();
  return {};
}

void endThreads(FlushQueue& queue) {
  {
    std::lock_guard<std::mutex> held(queue.lock);
    queue.closed = true;
  }
  queue.changed.notify_all();
  for (std::thread& thread : queue.threads) thread.join();
  queue.threads.clear();
}

}  // namespace

FlushQueue::~FlushQueue() {
  if (!threads.empty() || !gathering.empty()) AbandonFlushing(*this);
}

void StartFlushing(FlushQueue& queue) {
  queue.gathering.reserve(kFlushBatch);
  for (size_t i = 0; i < kFlushThreads; ++i) {
    queue.threads.emplace_back([&queue] { flushWhatComes(queue); });
  }
}

Error QueueFlush(FlushQueue& queue, platform::File file) {
  queue.gathering.push_back(PendingFlush{std::move(file), queue.handedOver++});
  if (queue.gathering.size() < kFlushBatch) return {};
  return handOver(queue);
}

Error FinishFlushing(FlushQueue& queue) {
  Ignore(handOver(queue), "a failure is read below, once every flush has ended");
  endThreads(queue);  // each thread ends once nothing is waiting
  std::lock_guard<std::mutex> held(queue.lock);
  return queue.failed ? queue.failure : Error{};
}

void AbandonFlushing(FlushQueue& queue) {
  closeUnflushed(queue.gathering);
  std::deque<std::vector<PendingFlush>> dropped;
  {
    std::lock_guard<std::mutex> held(queue.lock);
    dropped.swap(queue.waiting);
    queue.waitingFiles = 0;
  }
  for (std::vector<PendingFlush>& batch : dropped) closeUnflushed(batch);
  endThreads(queue);
}

void FlushFilesWith(FlushFunction flush) { flushOverride.store(flush); }

}  // namespace pelmoradin
