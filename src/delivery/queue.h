// The blocking first-in, first-out queue between the library's producers and
// each delivery thread. Any thread may push; one consumer thread pulls. The
// queue owns shared references to the items it holds; every wait goes through
// the platform clock, so a fast or frozen clock governs the time limits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace nuvari {

class QueueItem;

class Queue {
 public:
  using Item = std::shared_ptr<QueueItem>;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `item` behind everything queued. A null item is ignored and wakes
  // nobody. Never blocks on a consumer.
  void push(Item item);

  // Adds `item` so that it is the next one taken (jumps the line). A null
  // item is ignored.
  void putback(Item item);

  // Removes and returns the oldest item; blocks until one is there.
  Item newPull();

  // Removes and returns the oldest item, waiting at most `seconds` of
  // platform time. Null when the time limit passed first; a zero or negative
  // limit returns at once.
  Item newPullWithTimeout(double seconds);

  // Removes up to `max` items that are already queued, oldest first, without
  // waiting. Empty when nothing is queued.
  std::vector<Item> pullAvailable(size_t max);

  // The item the next pull would take, left queued; null when empty. For
  // the consumer thread, which alone takes items.
  Item front() const;

  // Number of items at the moment of the call (may be stale at once).
  uint64_t count() const;

  // A snapshot of the items, oldest (next to be taken) first.
  std::vector<Item> getItems() const;

 private:
  Item takeLocked();

  mutable std::mutex mutex_;
  std::condition_variable nonEmpty_;
  std::deque<Item> items_;  // front = next to be taken; guarded by mutex_
};

}  // namespace nuvari
