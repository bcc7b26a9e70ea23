// Deciphers batches of records on every core. Each unit is one record's
// stream from its own seed, so the units of a batch are independent and can
// be split among threads in any way; the caller sees the batch only once all
// of it is done, so whatever reads the records stays in record order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "crypt/table_cipher.h"

namespace corvex {

class DecipherPool {
 public:
  // A batch smaller than this runs on the caller's thread alone: starting
  // and waking threads costs more than a few records' streams.
  static constexpr size_t kMinParallelUnits = 64;

  // `threads` share each batch, the caller's thread included; 0: one per
  // core. No thread starts before the first batch that needs it.
  explicit DecipherPool(unsigned threads = 0);
  ~DecipherPool();
  DecipherPool(const DecipherPool&) = delete;
  DecipherPool& operator=(const DecipherPool&) = delete;

  // CipherRunUnits over `units`; returns when every unit is done. When no
  // thread can be started, the caller does the whole batch.
  void Run(const TableCipher& cipher, const CipherUnit* units, size_t count);

  // Threads started so far (the caller's not counted).
  size_t started() const { return workers_.size(); }

 private:
  // Units taken at a time; even, so that pairs stay whole.
  static constexpr size_t kPiece = 32;

  void Work();
  bool StartWorkers();
  // Takes pieces of the current batch until none is left.
  void RunShare();

  unsigned threads_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const TableCipher* cipher_ = nullptr;
  const CipherUnit* units_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  unsigned generation_ = 0;
  size_t pending_ = 0;
  bool stop_ = false;
};

}  // namespace corvex
