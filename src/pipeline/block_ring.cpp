// The ring's hand-over: counters under one mutex; the bytes of a block are read outside it,
// since the producer leaves a block alone until every consumer has counted it taken.

#include "pipeline/block_ring.hpp"

#include <algorithm>
#include <system_error>

namespace vm {

// Every block is allocated up front and left unzeroed, since sizes_ says how many bytes of each
// are real.
BlockRing::BlockRing(std::vector<Consumer> consumers, const ThreadStarter& start_thread)
    : sizes_(ring_size, 0), consumers_(std::move(consumers)), taken_(consumers_.size(), 0) {
  for (std::size_t i = 0; i < ring_size; ++i)
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
  threads_.reserve(consumers_.size());
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    try {
      threads_.push_back(start_thread([this, i] { consume(i); }));
    } catch (const std::system_error&) {
      // threads_[i] must belong to consumer i, so after one start fails every later consumer runs
      // on the producer's thread in submit.
      break;
    }
  }
}

BlockRing::~BlockRing() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // Consumers return only once caught up, so blocks submitted before destruction are still taken
  // before the joins end.
  for (auto& thread : threads_) thread.join();
}

std::uint64_t BlockRing::slowest() const {
  // With no consumers the slowest count is submitted_ itself, so space() never waits.
  return consumers_.empty() ? submitted_ : *std::min_element(taken_.begin(), taken_.end());
}

void BlockRing::consume(std::size_t consumer) {
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return taken_[consumer] < submitted_ || closing_; });
      // Closing with blocks still untaken keeps the loop going; only a caught-up consumer ends.
      if (taken_[consumer] == submitted_) return;
      index = taken_[consumer] % ring_size;
    }
    // The block is read unlocked: the producer cannot refill this slot until every count has
    // passed it.
    consumers_[consumer](std::string_view(blocks_[index].get(), sizes_[index]));
    {
      std::lock_guard lock(mutex_);
      ++taken_[consumer];
    }
    changed_.notify_all();
  }
}

std::span<char> BlockRing::space() {
  const std::size_t index = submitted_ % ring_size;
  if (!filling_) {
    std::unique_lock lock(mutex_);
    // A slot is free once the slowest consumer is under ring_size blocks behind: submitted 16 and
    // slowest 0 gives 16, not below 16, so it waits.
    changed_.wait(lock, [&] { return submitted_ - slowest() < ring_size; });
    filling_ = true;
    sizes_[index] = 0;
  }
  return {blocks_[index].get() + sizes_[index], block_size - sizes_[index]};
}

void BlockRing::commit(std::size_t n) { sizes_[submitted_ % ring_size] += n; }

std::string_view BlockRing::pending() const {
  if (!filling_) return {};
  const std::size_t index = submitted_ % ring_size;
  return {blocks_[index].get(), sizes_[index]};
}

void BlockRing::submit() {
  if (pending().empty()) return;
  // Producer-run consumers take the block before it is counted submitted, and their counts advance
  // with it.
  for (std::size_t c = threads_.size(); c < consumers_.size(); ++c) consumers_[c](pending());
  {
    std::lock_guard lock(mutex_);
    ++submitted_;
    for (std::size_t c = threads_.size(); c < consumers_.size(); ++c) ++taken_[c];
    filling_ = false;
  }
  changed_.notify_all();
}

void BlockRing::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slowest() == submitted_; });
}

}  // namespace vm
