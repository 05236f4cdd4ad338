// A SHA-256 taken on a thread of its own, beside the one that receives the
// bytes.
//
// A download hashes every byte as it is written, so that the file is never
// read back. On the receiving thread the hash is a pause between two reads
// of the body (about a second for 256 MiB under Wine), while the connection
// has bytes waiting; on a thread of its own it runs while the next ones
// arrive. The receiving thread copies its chunks into a batch and goes on;
// a full batch of kHashBatch bytes is handed over (under Wine each hand-over
// between threads is a round trip to the wineserver, and a TLS body comes
// in reads of 16 KiB: a batch pays for sixteen of them), and at most
// kHashBacklog batches wait, so memory stays flat whatever the size. The
// digest is the one a Sha256 fed in order would give: the batches are
// hashed one at a time, in the order they were handed over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace pelmoradin {

inline constexpr size_t kHashBatch = 256 * 1024;
inline constexpr size_t kHashBacklog = 4;

// One digest at a time, begun again as often as needed. Destroying it ends
// the thread, dropping what still waits.
struct HashThread {
  std::mutex lock;
  std::condition_variable changed;
  std::string gathering;            // the next batch, the caller's own
  std::deque<std::string> waiting;  // batches handed over, oldest first
  std::vector<std::string> spare;   // emptied batches, kept for their room
  bool busy = false;                // the thread is hashing a batch it took
  bool ending = false;
  Error failure;  // the first one since the digest began
  platform::Sha256 sha;
  std::thread thread;

  HashThread() = default;
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;
  ~HashThread();
};

// Begins a digest from nothing, starting the thread the first time; what a
// digest begun before still had waiting is dropped.
Error HashBegin(HashThread& hash);

// Adds a copy of `chunk` (after a HashBegin); hands the batch over once it
// is full, waiting while kHashBacklog batches wait already. The error of an
// earlier batch, if any.
Error HashAdd(HashThread& hash, std::string_view chunk);

// Hands over what was added since the last batch and waits until all of it
// is hashed; the 32-byte digest, or the first error since HashBegin.
Result<std::string> HashFinish(HashThread& hash);

}  // namespace pelmoradin
