// Flushing the files of an extraction to the disk beside it, not in its way.
//
// A folder is renamed into place only once every file in it is on the disk,
// so that a power cut after the rename never finds the new folder with empty
// or partial files. One flush after each file, in series, puts a disk's
// round trip per file on the extraction's path: seconds for thousands of
// small files on a real disk. Instead the extraction hands the files it has
// written, still open, to a few flushing threads and goes on with the next
// entries; before the folder is published it waits, once, for all of them.
//   - The threads leave a file alone until kFlushHold files are waiting or
//     the extraction has ended: a flush while the extraction still writes
//     waits for, and holds up, the very writes that follow it, where one
//     of a file written a while ago finds most of the work done. On the
//     benchmark's 2,000 small files under Wine the extraction takes 1.3 s
//     so, against 2.2 s with each file flushed as soon as it was handed over.
//   - Files go over in batches of kFlushBatch: under Wine every hand-over
//     between threads costs round trips to the wineserver, a batch pays
//     them once for many files.
//   - At most kFlushThreads batches are flushed at once and at most
//     kFlushBacklog files wait for a thread (each holds only its handle):
//     memory and handles stay flat whatever the archive holds.
//   - A file is closed by the thread that flushed it; a failed flush or
//     close is the extraction's error. When several fail, that of the
//     earliest file among them is reported, as a flush after each file
//     would have. Once one has failed, the files not flushed yet are closed
//     unflushed (the folder will not be published) and the extraction is
//     told to stop at its next hand-over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace pelmoradin {

inline constexpr size_t kFlushThreads = 4;
inline constexpr size_t kFlushBatch = 16;
inline constexpr size_t kFlushHold = 1024;
inline constexpr size_t kFlushBacklog = kFlushHold + kFlushThreads * kFlushBatch;

struct PendingFlush {
  platform::File file;
  size_t order = 0;  // the file's place among those handed over
};

// The flushes of one extraction. Destroying it while flushes are under way
// closes the files still waiting unflushed and waits for the batches being
// flushed.
struct FlushQueue {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<PendingFlush> gathering;  // the next batch, the extraction's own
  std::deque<std::vector<PendingFlush>> waiting;
  size_t waitingFiles = 0;
  size_t handedOver = 0;
  bool closed = false;     // no more files come; the threads end when idle
  bool failed = false;
  size_t failedOrder = 0;  // of the earliest failure so far
  Error failure;
  std::vector<std::thread> threads;

  FlushQueue() = default;
  FlushQueue(const FlushQueue&) = delete;
  FlushQueue& operator=(const FlushQueue&) = delete;
  ~FlushQueue();
};

void StartFlushing(FlushQueue& queue);

// Hands `file` (written, still open) over to be flushed and closed, with
// the next ones of its batch; waits while kFlushBacklog files are waiting
// already. An error when a flush has failed already (then the batch is
// closed unflushed): the extraction stops.
Error QueueFlush(FlushQueue& queue, platform::File file);

// Waits until every file handed over is flushed and closed and ends the
// threads; the failure of the earliest file whose flush or close failed.
Error FinishFlushing(FlushQueue& queue);

// Closes the files still waiting without flushing them, waits for the
// flushes under way and ends the threads: for an extraction given up.
void AbandonFlushing(FlushQueue& queue);

// Tests only: what flushes one file, in place of platform::Sync (nullptr
// puts it back). Wine flushes through fsync, which neither fails on a
// healthy disk nor can be held part-way, so only this shows that a failed
// or a slow flush keeps the folder from being published.
using FlushFunction = Error (*)(platform::File& file);
void FlushFilesWith(FlushFunction flush);

}  // namespace pelmoradin
