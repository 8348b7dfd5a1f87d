#include "store/zp_store.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"
#include "store/purchase_info.h"
#include "store/purchase_ledger.h"
#include "util/log.h"
#include "util/mutex.h"

namespace nuvari {

namespace {

constexpr const char* kAutomaticName = "__iapauto__";
constexpr const char* kLedgerFile = "nuvari_purchases.journal";

class QueueObserver;

struct StoreState {
  std::atomic<bool> autoTracking{true};
  std::atomic<bool> firesRestored{false};
  std::atomic<bool> serviceBlocks{false};
  std::atomic<int> outstandingRequests{0};
  // Bumped by a reset: answers to requests of an earlier generation are
  // ignored.
  std::atomic<uint64_t> generation{1};

  Mutex hooksMutex;
  ZpStore::Hooks hooks GUARDED_BY(hooksMutex);

  Mutex observerMutex;
  std::shared_ptr<QueueObserver> observer GUARDED_BY(observerMutex);
  platform::Store* observedStore GUARDED_BY(observerMutex) = nullptr;
  std::atomic<bool> started{false};

  // The purchases waiting to be processed, and the ledger of every purchase
  // still owed a report (those being processed included).
  Mutex pendingMutex;
  std::vector<TransactionInfo> pending GUARDED_BY(pendingMutex);
  // How many waiting purchases each product has (the products to ask for).
  std::unordered_map<std::string, size_t> waitingProducts GUARDED_BY(pendingMutex);
  std::unique_ptr<PurchaseLedger> ledger GUARDED_BY(pendingMutex);

  // Products answered by the store, by identifier; never emptied.
  Mutex cacheMutex;
  std::unordered_map<std::string, ProductInfo> cache GUARDED_BY(cacheMutex);
};

StoreState& state() {
  static StoreState* const s = new StoreState();
  return *s;
}

void countWaiting(StoreState& s, const std::string& product, bool added) REQUIRES(s.pendingMutex) {
  if (added) {
    ++s.waitingProducts[product];
  } else if (auto it = s.waitingProducts.find(product); it != s.waitingProducts.end() && --it->second == 0) {
    s.waitingProducts.erase(it);
  }
}

// The ledger, made in memory when load() has not run (no app data known).
PurchaseLedger& ledger(StoreState& s) REQUIRES(s.pendingMutex) {
  if (!s.ledger) s.ledger = std::make_unique<PurchaseLedger>(std::string());
  return *s.ledger;
}

class QueueObserver final : public platform::StoreTransactionObserver {
 public:
  void updatedTransactions(const std::vector<platform::StoreTransaction>& transactions) override {
    ZpStore::paymentQueueUpdatedTransactions(transactions);
  }
  bool shouldAddStorePayment(const std::string& productIdentifier) override {
    return ZpStore::paymentQueueShouldAddStorePayment(productIdentifier);
  }
};

void productsAnswered(uint64_t generation, const std::set<std::string>& asked,
                      const std::vector<platform::StoreProduct>& products);

class RequestDelegate final : public platform::ProductsRequestDelegate {
 public:
  RequestDelegate(uint64_t generation, std::set<std::string> asked)
      : generation_(generation), asked_(std::move(asked)) {}
  void didReceiveResponse(const std::vector<platform::StoreProduct>& products) override {
    productsAnswered(generation_, asked_, products);
  }

 private:
  const uint64_t generation_;
  const std::set<std::string> asked_;
};

ZpStore::ReportResult report(const std::string& name, const Map& args) {
  StoreState& s = state();
  std::function<ZpStore::ReportResult(const std::string&, const Map&)> hook;
  {
    MutexLock lock(s.hooksMutex);
    hook = s.hooks.report;
  }
  return hook ? hook(name, args) : ZpStore::ReportResult::NotYet;
}

bool allowAutoIAPComplete() {
  StoreState& s = state();
  std::function<bool()> hook;
  {
    MutexLock lock(s.hooksMutex);
    hook = s.hooks.allowAutoIAPComplete;
  }
  return hook && hook();
}

// Asks the store for the products of everything waiting.
void loadProducts() {
  StoreState& s = state();
  std::set<std::string> ids;
  {
    MutexLock lock(s.pendingMutex);
    for (const auto& [product, count] : s.waitingProducts) ids.insert(product);
  }
  if (ids.empty()) return;
  platform::Store* store = platform::current().store.get();
  if (store == nullptr) return;
  auto delegate = std::make_shared<RequestDelegate>(s.generation.load(), ids);
  s.outstandingRequests.fetch_add(1);
  if (!store->startProductsRequest(std::vector<std::string>(ids.begin(), ids.end()), std::move(delegate))) {
    s.outstandingRequests.fetch_sub(1);
  }
}

// Reports one purchase with its product; nullopt product drops it.
ZpStore::ReportResult processTransaction(const TransactionInfo& t, const std::optional<ProductInfo>& product) {
  if (!product) return ZpStore::ReportResult::Dropped;
  Map args = buildEventInformation(t, *product);
  args.set("is_revenue_event", true);
  if (t.isManual) {
    // The app's attributes, with every purchase argument written over them.
    Map merged = t.attributes;
    merged.reserve(merged.size() + args.size());
    for (auto& [key, value] : args) merged.set(key, std::move(value));
    args = std::move(merged);
  }
  return report(t.transactionName, args);
}

// Processes the waiting purchases that `take` selects, then settles them or
// puts back those that cannot be reported yet.
void processWaiting(const std::function<bool(const TransactionInfo&, bool cached)>& take) {
  StoreState& s = state();
  std::vector<std::pair<TransactionInfo, std::optional<ProductInfo>>> taken;
  {
    MutexLock lock(s.pendingMutex);
    MutexLock cacheLock(s.cacheMutex);
    std::vector<TransactionInfo> kept;
    for (TransactionInfo& t : s.pending) {
      auto it = s.cache.find(t.productIdentifier);
      const bool cached = it != s.cache.end();
      if (take(t, cached)) {
        countWaiting(s, t.productIdentifier, false);
        taken.emplace_back(std::move(t), cached ? std::optional<ProductInfo>(it->second) : std::nullopt);
      } else {
        kept.push_back(std::move(t));
      }
    }
    s.pending = std::move(kept);
  }
  if (taken.empty()) return;
  std::vector<std::pair<TransactionInfo, ZpStore::ReportResult>> results;
  results.reserve(taken.size());
  for (auto& [t, product] : taken) {
    const ZpStore::ReportResult r = processTransaction(t, product);
    results.emplace_back(std::move(t), r);
  }
  std::vector<TransactionInfo> back;
  std::vector<std::string> settled;
  for (auto& [t, r] : results) {
    if (r == ZpStore::ReportResult::NotYet) {
      back.push_back(std::move(t));
    } else {
      settled.push_back(t.key());
    }
  }
  MutexLock lock(s.pendingMutex);
  ledger(s).settle(settled);
  for (const TransactionInfo& t : back) countWaiting(s, t.productIdentifier, true);
  // Kept purchases go back in front, in their order.
  s.pending.insert(s.pending.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
}

void productsAnswered(uint64_t generation, const std::set<std::string>& asked,
                      const std::vector<platform::StoreProduct>& products) {
  StoreState& s = state();
  if (generation != s.generation.load()) return;
  {
    MutexLock lock(s.cacheMutex);
    for (const platform::StoreProduct& p : products) {
      if (std::optional<ProductInfo> info = buildProduct(p)) s.cache[info->productIdentifier] = std::move(*info);
    }
  }
  // A purchase whose product was asked and not answered is dropped; one whose
  // product was not part of this request waits for its own answer.
  processWaiting([&](const TransactionInfo& t, bool cached) { return cached || asked.count(t.productIdentifier); });
  s.outstandingRequests.fetch_sub(1);
}

// Appends a purchase unless it is already known; true when appended.
bool appendPending(TransactionInfo info) {
  StoreState& s = state();
  MutexLock lock(s.pendingMutex);
  PurchaseLedger& l = ledger(s);
  if (l.knows(info.key())) return false;
  l.add(info);
  countWaiting(s, info.productIdentifier, true);
  s.pending.push_back(std::move(info));
  return true;
}

}  // namespace

void ZpStore::setHooks(Hooks hooks) {
  StoreState& s = state();
  MutexLock lock(s.hooksMutex);
  s.hooks = std::move(hooks);
}

void ZpStore::load() {
  StoreState& s = state();
  platform::Platform& p = platform::current();
  if (p.store == nullptr) return;
  {
    MutexLock lock(s.pendingMutex);
    if (s.ledger) return;
    const std::string& dir = p.app.applicationSupportDir;
    s.ledger = std::make_unique<PurchaseLedger>(dir.empty() ? std::string() : dir + "/" + kLedgerFile);
    s.pending = s.ledger->pending();
    for (const TransactionInfo& t : s.pending) countWaiting(s, t.productIdentifier, true);
    if (s.pending.empty()) return;
  }
  loadProducts();
}

void ZpStore::start() {
  StoreState& s = state();
  MutexLock lock(s.observerMutex);
  if (s.started.load()) return;
  platform::Store* store = platform::current().store.get();
  if (store == nullptr) return;
  auto observer = std::make_shared<QueueObserver>();
  // Started before the store may call back: transactions waiting on the
  // queue reach a new observer at once, on another thread.
  s.started.store(true);
  if (!store->addTransactionObserver(observer)) {
    s.started.store(false);
    return;
  }
  s.observer = std::move(observer);
  s.observedStore = store;
}

void ZpStore::stop() {
  StoreState& s = state();
  MutexLock lock(s.observerMutex);
  if (!s.started.load()) return;
  if (s.observedStore != nullptr && s.observedStore == platform::current().store.get()) {
    s.observedStore->removeTransactionObserver(s.observer.get());
  }
  s.observer.reset();
  s.observedStore = nullptr;
  s.started.store(false);
}

bool ZpStore::started() { return state().started.load(); }

void ZpStore::setAutoTrackingPurchases(bool on) { state().autoTracking = on; }
bool ZpStore::autoTrackingPurchases() { return state().autoTracking; }
void ZpStore::setFiresRestoredTransactions(bool on) { state().firesRestored = on; }
bool ZpStore::firesRestoredTransactions() { return state().firesRestored; }
void ZpStore::setServiceBlocksAutoTracking(bool blocked) { state().serviceBlocks = blocked; }
bool ZpStore::serviceBlocksAutoTracking() { return state().serviceBlocks; }

void ZpStore::handleManualTransaction(const NuvariStoreTransaction& transaction, std::string_view name,
                                      const Map* attributes) {
  // Without a store no product can ever be known: nothing to keep.
  if (platform::current().store == nullptr) return;
  if (transaction.state == NuvariTransactionState::Purchased) {
    std::optional<TransactionInfo> info = buildTransaction(transaction, name);
    // Restored purchases are never reported by hand.
    if (info && !info->transactionIsRestored) {
      info->attributes = attributes != nullptr ? *attributes : Map();
      info->isManual = true;
      appendPending(std::move(*info));
    }
  }
  loadProducts();
}

std::optional<Map> ZpStore::buildEventInformation(std::string_view transactionJson, std::string_view productJson) {
  std::optional<Map> args = buildEventInformationFromJson(transactionJson, productJson);
  if (!args) NUVARI_LOG(Error, "Error parsing JSON.");
  return args;
}

void ZpStore::paymentQueueUpdatedTransactions(const std::vector<platform::StoreTransaction>& transactions) {
  StoreState& s = state();
  if (!s.started.load() || !s.autoTracking.load() || !allowAutoIAPComplete()) return;
  bool appended = false;
  for (const platform::StoreTransaction& t : transactions) {
    if (!t || t->state != NuvariTransactionState::Purchased) continue;
    std::optional<TransactionInfo> info = buildTransaction(*t, kAutomaticName);
    if (!info) continue;
    if (info->transactionIsRestored && !s.firesRestored.load()) continue;
    appended = appendPending(std::move(*info)) || appended;
  }
  if (appended) loadProducts();
}

bool ZpStore::paymentQueueShouldAddStorePayment(const std::string&) { return true; }

void ZpStore::sessionStarted() {
  // On the main queue, behind any product answer being processed, so that
  // a purchase that answer puts back for want of a session is seen here.
  const uint64_t generation = state().generation.load();
  platform::current().dispatch->main().async([generation] {
    if (generation != state().generation.load()) return;
    processWaiting([](const TransactionInfo&, bool cached) { return cached; });
  });
}

size_t ZpStore::pendingCount() {
  StoreState& s = state();
  MutexLock lock(s.pendingMutex);
  return s.ledger ? s.ledger->pendingCount() : s.pending.size();
}

int ZpStore::outstandingProductRequests() { return state().outstandingRequests.load(); }

void ZpStore::resetForTesting() {
  stop();
  StoreState& s = state();
  s.generation.fetch_add(1);
  s.autoTracking = true;
  s.firesRestored = false;
  s.serviceBlocks = false;
  s.outstandingRequests = 0;
  {
    MutexLock lock(s.pendingMutex);
    s.pending.clear();
    s.waitingProducts.clear();
    s.ledger.reset();
  }
  MutexLock lock(s.cacheMutex);
  s.cache.clear();
}

}  // namespace nuvari
