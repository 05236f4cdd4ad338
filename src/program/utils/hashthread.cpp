#include "program/utils/hashthread.h"

#include <algorithm>

namespace pelmoradin {
namespace {

void hashWhatComes(HashThread& hash) {
  std::unique_lock<std::mutex> held(hash.lock);
  for (;;) {
    hash.changed.wait(held, [&] { return !hash.waiting.empty() || hash.ending; });
    if (hash.ending) return;
    std::string batch = std::move(hash.waiting.front());
    hash.waiting.pop_front();
    hash.busy = true;
    const bool failed = static_cast<bool>(hash.failure);
    held.unlock();
    hash.changed.notify_all();  // room for the next batch
    // Only this thread touches the digest while it is busy; HashBegin and
    // HashFinish wait for it to be idle.
    Error err = failed ? Error{} : platform::Sha256Update(hash.sha, batch);
    batch.clear();
    held.lock();
    hash.busy = false;
    if (err && !hash.failure) hash.failure = std::move(err);
    hash.spare.push_back(std::move(batch));
    hash.changed.notify_all();
  }
}

// Hands the batch gathered so far over, waiting for room; the error of an
// earlier batch, if any.
Error handOver(HashThread& hash) {
  std::unique_lock<std::mutex> held(hash.lock);
  hash.changed.wait(held, [&] { return hash.waiting.size() < kHashBacklog; });
  if (hash.failure) return hash.failure;
  if (hash.gathering.empty()) return {};
  hash.waiting.push_back(std::move(hash.gathering));
  hash.gathering.clear();  // moved from: empty it for the next batch
  if (!hash.spare.empty()) {
    hash.gathering = std::move(hash.spare.back());
    hash.spare.pop_back();
  }
  held.unlock();
  hash.changed.notify_all();
  return {};
}

// Waits until nothing waits and the thread is idle; the caller holds the
// lock.
void waitIdle(HashThread& hash, std::unique_lock<std::mutex>& held) {
  hash.changed.wait(held, [&] { return hash.waiting.empty() && !hash.busy; });
}

}  // namespace

HashThread::~HashThread() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> held(lock);
    ending = true;
  }
  changed.notify_all();
  thread.join();
}

Error HashBegin(HashThread& hash) {
  std::unique_lock<std::mutex> held(hash.lock);
  for (std::string& batch : hash.waiting) {
    batch.clear();
    hash.spare.push_back(std::move(batch));
  }
  hash.waiting.clear();
  hash.gathering.clear();
  waitIdle(hash, held);
  hash.failure = {};
  if (Error err = platform::Sha256Begin(hash.sha)) return err;
  if (!hash.thread.joinable()) hash.thread = std::thread([&hash] { hashWhatComes(hash); });
  return {};
}

Error HashAdd(HashThread& hash, std::string_view chunk) {
  if (!hash.thread.joinable()) return Fail("HashAdd before HashBegin");
  while (!chunk.empty()) {
    if (hash.gathering.capacity() < kHashBatch) hash.gathering.reserve(kHashBatch);
    const size_t n = std::min(chunk.size(), kHashBatch - hash.gathering.size());
    hash.gathering.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
    if (hash.gathering.size() == kHashBatch) {
      if (Error err = handOver(hash)) return err;
    }
  }
  return {};
}

Result<std::string> HashFinish(HashThread& hash) {
  if (Error err = handOver(hash)) return Result<std::string>::Failed(err);
  std::unique_lock<std::mutex> held(hash.lock);
  waitIdle(hash, held);
  if (hash.failure) return Result<std::string>::Failed(hash.failure);
  return platform::Sha256Finish(hash.sha);
}

}  // namespace pelmoradin
