/*
 * Simulates a payment queue and product catalog that a test or host drives. A purchase builds a
 * transaction, puts it on the unfinished queue and posts it to the main queue for the observers,
 * and it stays queued until it is finished. Product requests are answered on the main queue too,
 * from the catalog. One mutex guards the shared state, and observers and delegates are called with
 * it released. Changes to the catalog, the queue or the id counter are written to a JSON state
 * file, which the constructor reads back.
 */
#include "platform/simulated/simulated_store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace nuvari::platform {

namespace {

using nlohmann::json;

// Missing optionals are flattened: no date becomes 0 and no receipt becomes "", so after a reload
// both are present rather than empty. The payment and the original transaction are written only
// when set, the latter by recursion.
json transactionToJson(const NuvariStoreTransaction& t) {
  json j{{"id", t.transactionIdentifier},
         {"state", static_cast<int>(t.state)},
         {"date", t.transactionDate.value_or(0)},
         {"receipt", t.transactionReceipt.value_or("")}};
  if (t.payment) {
    j["product"] = t.payment->productIdentifier;
    j["quantity"] = t.payment->quantity;
  }
  if (t.originalTransaction) j["original"] = transactionToJson(*t.originalTransaction);
  return j;
}

// Absent keys take defaults, but a value of the wrong type makes the JSON library throw; load()
// catches that.
StoreTransaction transactionFromJson(const json& j) {
  auto t = std::make_shared<NuvariStoreTransaction>();
  t->transactionIdentifier = j.value("id", "");
  t->state = static_cast<NuvariTransactionState>(j.value("state", 1));
  t->transactionDate = j.value("date", 0.0);
  t->transactionReceipt = j.value("receipt", "");
  if (j.contains("product")) t->payment = NuvariStorePayment{j.value("product", ""), j.value("quantity", int64_t{1})};
  if (j.contains("original") && j["original"].is_object()) t->originalTransaction = transactionFromJson(j["original"]);
  return t;
}

}  // namespace

SimulatedStore::SimulatedStore(TaskQueue& main, const Clock& clock, std::string stateFile, bool productRequests,
                               double productAnswerDelay)
    : main_(main), clock_(clock), stateFile_(std::move(stateFile)) {
  MutexLock lock(mutex_);
  productRequestsAvailable_ = productRequests;
  productAnswerDelay_ = productAnswerDelay;
  // load() does not lock; it fills guarded fields and relies on the lock taken above.
  load();
}

bool SimulatedStore::addTransactionObserver(std::weak_ptr<StoreTransactionObserver> observer) {
  std::vector<StoreTransaction> waiting;
  {
    MutexLock lock(mutex_);
    // Registering and copying the queue under one lock means no transaction is missed: one queued
    // earlier is in the copy, and one queued later finds the observer registered.
    observers_.push_back(observer);
    waiting = queue_;
  }
  // As on a phone: what is still on the queue reaches a new observer.
  if (!waiting.empty()) {
    main_.async([observer, waiting] {
      // Only a weak reference is held, so an observer destroyed before this task runs is skipped.
      if (auto o = observer.lock()) o->updatedTransactions(waiting);
    });
  }
  return true;
}

// Also drops entries whose observer has died. Tasks that deliver() has already posted hold their
// own reference and still reach the removed observer.
void SimulatedStore::removeTransactionObserver(const StoreTransactionObserver* observer) {
  MutexLock lock(mutex_);
  std::erase_if(observers_, [observer](const std::weak_ptr<StoreTransactionObserver>& w) {
    auto o = w.lock();
    return !o || o.get() == observer;
  });
}

bool SimulatedStore::startProductsRequest(std::vector<std::string> productIdentifiers,
                                          std::shared_ptr<ProductsRequestDelegate> delegate) {
  double delay = 0;
  {
    MutexLock lock(mutex_);
    // A refused request is not recorded, and its delegate is never called.
    if (!productRequestsAvailable_) return false;
    requests_.push_back(productIdentifiers);
    delay = productAnswerDelay_;
  }
  // The catalog is searched when the answer runs, so products added or removed during the delay
  // count. Results follow the order of the requested ids, and unknown ids are left out. The task
  // uses `this`, so the store must still exist when it runs.
  auto answer = [this, ids = std::move(productIdentifiers), delegate = std::move(delegate)] {
    std::vector<StoreProduct> found;
    {
      MutexLock lock(mutex_);
      for (const std::string& id : ids) {
        auto it = std::find_if(catalog_.begin(), catalog_.end(),
                               [&](const SimulatedProduct& p) { return p.identifier == id; });
        if (it != catalog_.end()) found.push_back({it->identifier, it->title, it->price, it->currencyCode});
      }
    }
    // Called after the lock is released, so the delegate may call back into the store.
    if (delegate) delegate->didReceiveResponse(found);
  };
  if (delay > 0) {
    main_.asyncAfter(delay, std::move(answer));
  } else {
    main_.async(std::move(answer));
  }
  return true;
}

// A product with a known identifier is replaced in place and keeps its position in the catalog.
void SimulatedStore::addProduct(SimulatedProduct product) {
  MutexLock lock(mutex_);
  auto it = std::find_if(catalog_.begin(), catalog_.end(),
                         [&](const SimulatedProduct& p) { return p.identifier == product.identifier; });
  if (it != catalog_.end()) {
    *it = std::move(product);
  } else {
    catalog_.push_back(std::move(product));
  }
  save();
}

void SimulatedStore::removeProduct(const std::string& identifier) {
  MutexLock lock(mutex_);
  std::erase_if(catalog_, [&](const SimulatedProduct& p) { return p.identifier == identifier; });
  save();
}

std::vector<SimulatedProduct> SimulatedStore::products() const {
  MutexLock lock(mutex_);
  return catalog_;
}

void SimulatedStore::setProductRequestsAvailable(bool available) {
  MutexLock lock(mutex_);
  productRequestsAvailable_ = available;
}

void SimulatedStore::setProductAnswerDelay(double seconds) {
  MutexLock lock(mutex_);
  productAnswerDelay_ = seconds;
}

// Builds a purchased transaction without queueing it; deliver() does that. With the counter at 1,
// the id is 2000000000000001, and a restored purchase gives its original 2000000000000002.
StoreTransaction SimulatedStore::makeTransaction(const std::string& productIdentifier, int64_t quantity,
                                                 bool restored) {
  auto t = std::make_shared<NuvariStoreTransaction>();
  MutexLock lock(mutex_);
  t->state = NuvariTransactionState::Purchased;
  t->transactionIdentifier = std::to_string(2000000000000000 + nextTransaction_++);
  t->transactionDate = clock_.now();
  t->transactionReceipt = "simulated receipt of " + t->transactionIdentifier;
  t->payment = NuvariStorePayment{productIdentifier, quantity};
  if (restored) {
    // Copied before originalTransaction is set, so the original has no original of its own and the
    // recursion in transactionToJson() ends there.
    auto original = std::make_shared<NuvariStoreTransaction>(*t);
    original->transactionIdentifier = std::to_string(2000000000000000 + nextTransaction_++);
    original->transactionDate = clock_.now() - 86400;
    t->originalTransaction = std::move(original);
  }
  // Stores the advanced counter, so that ids are not reused after a restart.
  save();
  return t;
}

void SimulatedStore::deliver(StoreTransaction transaction) {
  if (!transaction) return;
  {
    MutexLock lock(mutex_);
    queue_.push_back(transaction);
    save();
  }
  // liveObservers() takes the mutex itself, hence the closed scope above. Each task holds a strong
  // reference, keeping its observer alive until the call is made.
  for (const auto& observer : liveObservers()) {
    main_.async([observer, transaction] { observer->updatedTransactions({transaction}); });
  }
}

StoreTransaction SimulatedStore::purchase(const std::string& productIdentifier, int64_t quantity, bool restored) {
  StoreTransaction t = makeTransaction(productIdentifier, quantity, restored);
  deliver(t);
  return t;
}

// An unknown identifier leaves the queue unchanged.
void SimulatedStore::finishTransaction(const std::string& transactionIdentifier) {
  MutexLock lock(mutex_);
  std::erase_if(queue_, [&](const StoreTransaction& t) { return t->transactionIdentifier == transactionIdentifier; });
  save();
}

void SimulatedStore::finishAllTransactions() {
  MutexLock lock(mutex_);
  queue_.clear();
  save();
}

std::vector<StoreTransaction> SimulatedStore::unfinishedTransactions() const {
  MutexLock lock(mutex_);
  return queue_;
}

bool SimulatedStore::storeFrontPayment(const std::string& productIdentifier) {
  bool proceed = true;
  // The observer call stands left of &&, so every live observer is asked even after a refusal:
  // answers of false then true give false. With no observers the payment proceeds. The calls run
  // directly on the caller's thread.
  for (const auto& observer : liveObservers()) proceed = observer->shouldAddStorePayment(productIdentifier) && proceed;
  return proceed;
}

std::vector<std::vector<std::string>> SimulatedStore::productRequests() const {
  MutexLock lock(mutex_);
  return requests_;
}

int SimulatedStore::observerCount() const {
  MutexLock lock(mutex_);
  return static_cast<int>(std::count_if(observers_.begin(), observers_.end(),
                                        [](const std::weak_ptr<StoreTransactionObserver>& w) { return !w.expired(); }));
}

// Returns strong references so that callers can use the observers without holding the lock.
std::vector<std::shared_ptr<StoreTransactionObserver>> SimulatedStore::liveObservers() const {
  std::vector<std::shared_ptr<StoreTransactionObserver>> out;
  MutexLock lock(mutex_);
  for (const auto& w : observers_) {
    if (auto o = w.lock()) out.push_back(std::move(o));
  }
  return out;
}

// The caller must hold the mutex. An empty path keeps the state in memory only, and write failures
// are silent.
void SimulatedStore::save() const {
  if (stateFile_.empty()) return;
  json products = json::array();
  for (const SimulatedProduct& p : catalog_) {
    products.push_back({{"id", p.identifier}, {"title", p.title}, {"price", p.price}, {"currency", p.currencyCode}});
  }
  json queue = json::array();
  for (const StoreTransaction& t : queue_) queue.push_back(transactionToJson(*t));
  const json state{{"products", products}, {"queue", queue}, {"next_transaction", nextTransaction_}};
  // Written beside the real file and renamed over it once flushed and closed, so a failed write
  // leaves the previous state in place.
  const std::string tmp = stateFile_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return;
    out << state.dump();
    if (!out.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, stateFile_, ec);
}

void SimulatedStore::load() {
  if (stateFile_.empty()) return;
  std::ifstream in(stateFile_);
  if (!in) return;
  // With exceptions turned off, malformed text gives a discarded value, which the object check
  // below rejects.
  const json state = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!state.is_object()) return;
  try {
    for (const json& p : state.value("products", json::array())) {
      catalog_.push_back({p.value("id", ""), p.value("title", ""), p.value("price", 0.0), p.value("currency", "")});
    }
    for (const json& t : state.value("queue", json::array())) queue_.push_back(transactionFromJson(t));
    // A stored counter of 0 or less is raised to 1.
    nextTransaction_ = std::max<int64_t>(1, state.value("next_transaction", int64_t{1}));
  } catch (const json::exception&) {
    // A state file of the wrong shape: keep what was read.
  }
}

}  // namespace nuvari::platform
