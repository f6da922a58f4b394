// EventQueue: the FIFO of accepted event records waiting for the broadcast
// loop (the core's `eventQueue`), held by value, without a length limit.
//
// A chain of fixed blocks of records: appending fills the tail block and
// links a new one when it is full; taking empties the head block and lets it
// go once it is used up. So the memory held follows the records queued (a
// block's worth of slack at each end) and a backlog never leaves a large
// array behind, while allocations are one per block rather than per record
// (a deque of these 224-byte records would allocate every couple of records).
// One used-up block is kept as a spare, so that a queue that keeps emptying
// and refilling allocates nothing.
//
// Not thread-safe by itself: the core guards it with queueMutex. Any thread
// appends (the event entry); the broadcast loop on the main thread takes, and
// swaps the whole queue with a queue of its own to take a batch at once.
#ifndef DVRCORE_CORE_EVENT_QUEUE_H
#define DVRCORE_CORE_EVENT_QUEUE_H

#include <cstddef>
#include <utility>

#include "dvrcore_plugin.h"

namespace dvr {

class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() {
    clear();
    delete spare_;
  }

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  void push_back(const _EventParmsIn& record) {
    if (tail_ == nullptr || tailUsed_ == kBlockRecords) LinkBlock();
    tail_->records[tailUsed_++] = record;
    ++count_;
  }

  // Only when not empty.
  const _EventParmsIn& front() const { return head_->records[headTaken_]; }
  void pop_front() {
    --count_;
    if (++headTaken_ < kBlockRecords && (head_ != tail_ || headTaken_ < tailUsed_)) return;
    // The head block is used up (or the queue is now empty).
    Block* used = head_;
    head_ = used->next;
    headTaken_ = 0;
    if (head_ == nullptr) {
      tail_ = nullptr;
      tailUsed_ = 0;
    }
    Retire(used);
  }

  // The i-th record from the front (i < size()). Walks the blocks: for looking
  // at what is queued, not for the hot path.
  const _EventParmsIn& operator[](std::size_t i) const {
    const Block* block = head_;
    i += headTaken_;
    while (i >= kBlockRecords) {
      block = block->next;
      i -= kBlockRecords;
    }
    return block->records[i];
  }

  // Front to back, for looking at what is still queued.
  class const_iterator {
   public:
    const_iterator(const EventQueue* queue, std::size_t index) : queue_(queue), index_(index) {}
    const _EventParmsIn& operator*() const { return (*queue_)[index_]; }
    const _EventParmsIn* operator->() const { return &(*queue_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    const EventQueue* queue_;
    std::size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  // Forgets every record (their payloads are the caller's to free first).
  void clear() {
    while (head_ != nullptr) {
      Block* used = head_;
      head_ = used->next;
      Retire(used);
    }
    tail_ = nullptr;
    headTaken_ = tailUsed_ = count_ = 0;
  }

  // Exchanges the records (and blocks) of two queues.
  void swap(EventQueue& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(headTaken_, other.headTaken_);
    std::swap(tailUsed_, other.tailUsed_);
    std::swap(count_, other.count_);
  }

 private:
  static constexpr std::size_t kBlockRecords = 64;  // 14 KiB a block
  struct Block {
    _EventParmsIn records[kBlockRecords];
    Block* next = nullptr;
  };

  void LinkBlock() {
    Block* block = spare_ != nullptr ? spare_ : new Block;
    spare_ = nullptr;
    block->next = nullptr;
    if (tail_ == nullptr) {
      head_ = block;
      headTaken_ = 0;
    } else {
      tail_->next = block;
    }
    tail_ = block;
    tailUsed_ = 0;
  }

  void Retire(Block* block) {
    if (spare_ == nullptr) {
      spare_ = block;
    } else {
      delete block;
    }
  }

  Block* head_ = nullptr;   // the oldest block; records from headTaken_ on are queued
  Block* tail_ = nullptr;   // the newest block; records before tailUsed_ are filled
  Block* spare_ = nullptr;  // a used-up block kept for the next LinkBlock
  std::size_t headTaken_ = 0;
  std::size_t tailUsed_ = 0;
  std::size_t count_ = 0;
};

}  // namespace dvr

#endif  // DVRCORE_CORE_EVENT_QUEUE_H
