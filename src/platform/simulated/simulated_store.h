// The simulated phone's store: a product catalog, a payment queue that
// delivers purchases (and restored purchases) to its observers on the main
// queue, and product requests that answer after a scripted delay with the
// catalog's products (a product the catalog lacks is left out of the
// answer). Transactions stay on the queue until the app finishes them; the
// catalog and the unfinished transactions are kept in a file beside the
// app's data, so a relaunch finds them again, as on a phone. Every
// operation is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/store.h"
#include "util/mutex.h"

namespace nuvari::platform {

struct SimulatedProduct {
  std::string identifier;
  std::string title;
  double price = 0;
  std::string currencyCode;
};

class SimulatedStore final : public Store {
 public:
  // `stateFile` keeps the catalog and the unfinished transactions across
  // launches; empty keeps them in memory only. Observers and request
  // delegates are called on `main`; answer delays are `clock` seconds.
  SimulatedStore(TaskQueue& main, const Clock& clock, std::string stateFile, bool productRequests,
                 double productAnswerDelay);

  // Store
  bool addTransactionObserver(std::weak_ptr<StoreTransactionObserver> observer) override;
  void removeTransactionObserver(const StoreTransactionObserver* observer) override;
  bool startProductsRequest(std::vector<std::string> productIdentifiers,
                            std::shared_ptr<ProductsRequestDelegate> delegate) override;

  // ---- the test's or the host's controls ----------------------------------

  // The catalog: adding a known identifier replaces its product.
  void addProduct(SimulatedProduct product);
  void removeProduct(const std::string& identifier);
  std::vector<SimulatedProduct> products() const;

  // Whether product requests exist, and how long (platform seconds) the next
  // ones take to answer.
  void setProductRequestsAvailable(bool available);
  void setProductAnswerDelay(double seconds);

  // A new purchased transaction of `quantity` of the product, dated now, with
  // a fresh identifier and a receipt; a restored one carries an original
  // transaction. Not put on the queue.
  StoreTransaction makeTransaction(const std::string& productIdentifier, int64_t quantity = 1,
                                   bool restored = false);
  // Puts `transaction` on the payment queue: every observer gets it (on the
  // main queue), and it stays there, unfinished, until finishTransaction.
  void deliver(StoreTransaction transaction);
  // makeTransaction + deliver.
  StoreTransaction purchase(const std::string& productIdentifier, int64_t quantity = 1, bool restored = false);
  // The app is done with the transaction: it leaves the queue.
  void finishTransaction(const std::string& transactionIdentifier);
  void finishAllTransactions();
  std::vector<StoreTransaction> unfinishedTransactions() const;
  // A purchase started from the store front: asks every observer whether it
  // may proceed; true when all of them agree (or none observes).
  bool storeFrontPayment(const std::string& productIdentifier);

  // What was asked, for tests: the identifiers of every product request.
  std::vector<std::vector<std::string>> productRequests() const;
  int observerCount() const;

 private:
  void save() const REQUIRES(mutex_);
  void load() REQUIRES(mutex_);
  std::vector<std::shared_ptr<StoreTransactionObserver>> liveObservers() const EXCLUDES(mutex_);

  TaskQueue& main_;
  const Clock& clock_;
  const std::string stateFile_;

  mutable Mutex mutex_;
  bool productRequestsAvailable_ GUARDED_BY(mutex_);
  double productAnswerDelay_ GUARDED_BY(mutex_);
  std::vector<SimulatedProduct> catalog_ GUARDED_BY(mutex_);
  std::vector<StoreTransaction> queue_ GUARDED_BY(mutex_);
  int64_t nextTransaction_ GUARDED_BY(mutex_) = 1;
  std::vector<std::weak_ptr<StoreTransactionObserver>> observers_ GUARDED_BY(mutex_);
  std::vector<std::vector<std::string>> requests_ GUARDED_BY(mutex_);
};

}  // namespace nuvari::platform
