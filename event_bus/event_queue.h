// EventQueue: the FIFO of accepted event records waiting for the broadcast
// loop (the core's `eventQueue`), held by value, without a length limit.
//
// A ring buffer over one array that doubles when full and never shrinks, so
// that in the steady state appending and taking records allocates nothing
// (a deque would allocate a block every couple of records).
//
// Not thread-safe by itself: the core guards it with queueMutex. Any thread
// appends (the event entry); the broadcast loop on the main thread takes.
#ifndef DVRCORE_EVENT_BUS_EVENT_QUEUE_H
#define DVRCORE_EVENT_BUS_EVENT_QUEUE_H

#include <cstddef>
#include <vector>

#include "dvrcore_plugin.h"

class EventQueue {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  void push_back(const _EventParmsIn& record) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = record;
    ++count_;
  }

  // Only when not empty.
  const _EventParmsIn& front() const { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }

  // The i-th record from the front (i < size()).
  const _EventParmsIn& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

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
    head_ = 0;
    count_ = 0;
  }

 private:
  void Grow() {
    std::vector<_EventParmsIn> larger(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) larger[i] = (*this)[i];
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<_EventParmsIn> slots_;  // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

#endif  // DVRCORE_EVENT_BUS_EVENT_QUEUE_H
