#include "crypt/decipher_pool.h"

#include <algorithm>
#include <system_error>

#include "platform/process.h"

namespace corvex {

DecipherPool::DecipherPool(unsigned threads) : threads_(threads) {
  if (threads_ == 0) threads_ = UsableProcessors();
  if (threads_ == 0) threads_ = 1;
}

DecipherPool::~DecipherPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

bool DecipherPool::StartWorkers() {
  if (!workers_.empty()) return true;
  try {
    for (size_t w = 0; w + 1 < threads_; ++w) workers_.emplace_back(&DecipherPool::Work, this);
  } catch (const std::system_error&) {
    // The threads that did start take their shares; the shares are cut by
    // the number running.
  }
  return !workers_.empty();
}

void DecipherPool::RunShare() {
  // Small pieces taken in turn rather than one fixed share per thread: on a
  // busy machine a thread that gets less time takes fewer pieces, and the
  // batch does not wait for its slowest share.
  for (;;) {
    const size_t begin = next_.fetch_add(kPiece, std::memory_order_relaxed);
    if (begin >= count_) return;
    CipherRunUnits(*cipher_, units_ + begin, std::min(kPiece, count_ - begin));
  }
}

void DecipherPool::Run(const TableCipher& cipher, const CipherUnit* units, size_t count) {
  if (threads_ < 2 || count < kMinParallelUnits || !StartWorkers()) {
    CipherRunUnits(cipher, units, count);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cipher_ = &cipher;
    units_ = units;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    pending_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  RunShare();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void DecipherPool::Work() {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    RunShare();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace corvex
