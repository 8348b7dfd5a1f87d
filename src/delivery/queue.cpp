/*
 * Keeps shared pointers in one deque under one mutex: adding methods insert at either end and then
 * signal, and pulls take from the front. Waiting pulls test for emptiness under that same mutex,
 * so an item added just before the wait begins is not missed. A null result means nothing was
 * there, so null items are never stored.
 */
#include "delivery/queue.h"

#include <algorithm>

#include "platform/platform.h"

namespace nuvari {

void Queue::push(Item item) {
  if (!item) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
  }
  // Signalled after the lock is released, so the woken consumer need not block on the mutex at
  // once.
  nonEmpty_.notify_one();
}

void Queue::putback(Item item) {
  if (!item) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_front(std::move(item));
  }
  nonEmpty_.notify_one();
}

// The caller must hold mutex_ and know that items_ is not empty; front() on an empty deque is
// undefined.
Queue::Item Queue::takeLocked() {
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

Queue::Item Queue::newPull() {
  std::unique_lock<std::mutex> lock(mutex_);
  nonEmpty_.wait(lock, [this] { return !items_.empty(); });
  return takeLocked();
}

Queue::Item Queue::newPullWithTimeout(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (items_.empty()) {
    if (seconds <= 0) return nullptr;
    const platform::Clock& clock = *platform::current().clock;
    if (!clock.waitFor(nonEmpty_, lock, seconds, [this] { return !items_.empty(); })) {
      return nullptr;
    }
  }
  return takeLocked();
}

std::vector<Queue::Item> Queue::pullAvailable(size_t max) {
  std::vector<Item> out;
  std::lock_guard<std::mutex> lock(mutex_);
  // With 3 items queued and max 512, n is 3, which keeps takeLocked() off an empty deque.
  const size_t n = std::min(max, items_.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(takeLocked());
  return out;
}

Queue::Item Queue::front() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.empty() ? nullptr : items_.front();
}

uint64_t Queue::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

std::vector<Queue::Item> Queue::getItems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the pointers only; the items stay shared with the queue.
  return {items_.begin(), items_.end()};
}

}  // namespace nuvari
