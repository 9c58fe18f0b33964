// A small ring of blocks that one producer fills and several consumers take in order, each on a
// thread of its own: a transfer writes and hashes a block at once, not one step after another.
// A consumer whose thread cannot start (a process limit) takes its blocks on the producer's
// thread instead: slower, never wrong.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_start.hpp"

namespace vm {

class BlockRing {
 public:
  static constexpr std::size_t block_size = 256 * 1024;
  using Consumer = std::function<void(std::string_view block)>;

  // Starts one thread per consumer; each sees every submitted block, in order.
  explicit BlockRing(std::vector<Consumer> consumers, const ThreadStarter& start_thread = start_std_thread);
  // Lets the consumers take what was submitted, then stops them.
  ~BlockRing();
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;

  // The free room of the block being filled; waits for a block while every one is still taken.
  std::span<char> space();
  // Counts `n` bytes written into `space()` as part of the block.
  void commit(std::size_t n);
  // The bytes of the block being filled.
  std::string_view pending() const;
  bool block_full() const { return pending().size() == block_size; }
  // Hands the block being filled to the consumers; nothing happens for an empty block.
  void submit();
  // Waits until every consumer has taken every submitted block.
  void drain();

 private:
  // Enough blocks that a consumer's short stall (a slow write) does not hold up the others.
  static constexpr std::size_t ring_size = 16;

  void consume(std::size_t consumer);
  std::uint64_t slowest() const;

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::size_t> sizes_;
  std::vector<Consumer> consumers_;
  std::vector<std::uint64_t> taken_;  // per consumer, blocks done; guarded by mutex_
  // Of the first consumers; those after them run in `submit`.
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t submitted_ = 0;  // blocks handed over so far
  bool closing_ = false;
  bool filling_ = false;  // the block `submitted_` names has been waited for
};

}  // namespace vm
