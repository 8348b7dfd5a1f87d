// The platform's store: the payment queue that delivers purchase
// transactions to its observers, and product requests that answer with the
// products' titles, prices and currencies. Devices without a store have none
// (Platform::store is null); a store may lack product requests. Calls are
// safe from any thread; observers and request delegates are called on a
// thread the store chooses (the main queue on the simulated device).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nuvari/store.h"

namespace nuvari::platform {

using StoreTransaction = std::shared_ptr<const NuvariStoreTransaction>;

// What a product request answers about one product. A field the store left
// out is absent.
struct StoreProduct {
  std::string productIdentifier;
  std::optional<std::string> localizedTitle;
  std::optional<double> price;              // in the currency below
  std::optional<std::string> currencyCode;  // the currency of the price's locale
};

// An observer of the payment queue.
class StoreTransactionObserver {
 public:
  virtual ~StoreTransactionObserver() = default;
  // Transactions that were added to the queue or changed state.
  virtual void updatedTransactions(const std::vector<StoreTransaction>& transactions) = 0;
  // A purchase the user started from the store front: true lets it through.
  virtual bool shouldAddStorePayment(const std::string& productIdentifier) = 0;
};

// Receives the one answer of a product request.
class ProductsRequestDelegate {
 public:
  virtual ~ProductsRequestDelegate() = default;
  // The products the store knows among those asked for; unknown ones are
  // simply missing.
  virtual void didReceiveResponse(const std::vector<StoreProduct>& products) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Adds an observer of the default payment queue (held weakly: the caller
  // keeps it alive). Transactions still waiting on the queue are delivered to
  // it soon after. False when the queue cannot be observed.
  virtual bool addTransactionObserver(std::weak_ptr<StoreTransactionObserver> observer) = 0;
  virtual void removeTransactionObserver(const StoreTransactionObserver* observer) = 0;
  // Starts a product request for `productIdentifiers`; the store holds
  // `delegate` until it has answered. False (and no answer) when the device
  // has no product requests.
  virtual bool startProductsRequest(std::vector<std::string> productIdentifiers,
                                    std::shared_ptr<ProductsRequestDelegate> delegate) = 0;
};

}  // namespace nuvari::platform
