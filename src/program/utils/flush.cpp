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
    queue.changed.wait(held, [&] { return !queue.waiting.empty() || queue.closed; });
    if (queue.waiting.empty()) return;  // closed, and nothing left
    PendingFlush next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    const bool skip = queue.failed;  // the folder will not be published
    ++queue.running;
    held.unlock();
    queue.changed.notify_all();  // room in the backlog
    Error err;
    if (skip) {
      Ignore(platform::Close(next.file), "the extraction has failed already; the file goes with it");
    } else {
      err = flushAndClose(next.file);
    }
    held.lock();
    --queue.running;
    if (err) noteFailure(queue, next.order, std::move(err));
    queue.changed.notify_all();
  }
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
  if (!threads.empty()) AbandonFlushing(*this);
}

void StartFlushing(FlushQueue& queue) {
  for (size_t i = 0; i < kFlushThreads; ++i) {
    queue.threads.emplace_back([&queue] { flushWhatComes(queue); });
  }
}

Error QueueFlush(FlushQueue& queue, platform::File file) {
  std::unique_lock<std::mutex> held(queue.lock);
  queue.changed.wait(held, [&] { return queue.waiting.size() < kFlushBacklog || queue.failed; });
  if (queue.failed) {
    Error failure = queue.failure;
    held.unlock();
    Ignore(platform::Close(file), "the extraction has failed already; the file goes with it");
    return failure;
  }
  queue.waiting.push_back(PendingFlush{std::move(file), queue.handedOver++});
  held.unlock();
  queue.changed.notify_all();
  return {};
}

Error FinishFlushing(FlushQueue& queue) {
  endThreads(queue);  // each thread ends once nothing is waiting
  std::lock_guard<std::mutex> held(queue.lock);
  return queue.failed ? queue.failure : Error{};
}

void AbandonFlushing(FlushQueue& queue) {
  std::deque<PendingFlush> dropped;
  {
    std::lock_guard<std::mutex> held(queue.lock);
    dropped.swap(queue.waiting);
  }
  for (PendingFlush& pending : dropped) {
    Ignore(platform::Close(pending.file), "the extraction was given up; the file goes with it");
  }
  endThreads(queue);
}

void FlushFilesWith(FlushFunction flush) { flushOverride.store(flush); }

}  // namespace pelmoradin
