// Store purchases and web views as the app hands them to the library: a
// store transaction (what the platform's payment queue delivers for a
// purchase), and the web view whose pages report through the bridge. Plain
// records and one small interface; any thread may build and pass them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nuvari {

// Where a store transaction stands. Only Purchased transactions are reported.
enum class NuvariTransactionState : int {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

// What the user bought: the product's identifier in the store and how many.
struct NuvariStorePayment {
  std::string productIdentifier;
  int64_t quantity = 1;
};

// One store transaction, as the platform's store describes it. A transaction
// is reported only when it has an identifier, a date, a receipt and a payment
// with a product identifier; the price, currency and product name come from
// the store's product information, which the library asks for itself.
struct NuvariStoreTransaction {
  NuvariTransactionState state = NuvariTransactionState::Purchasing;
  std::string transactionIdentifier;
  std::optional<double> transactionDate;          // seconds since 1970, UTC
  std::optional<std::string> transactionReceipt;  // the receipt's bytes
  // Set for a restored purchase: the transaction it restores.
  std::shared_ptr<const NuvariStoreTransaction> originalTransaction;
  std::optional<NuvariStorePayment> payment;
};

// The app's web view as the bridge needs it: a way to run a script in the
// page it shows. Implement it over the app's own web view (a phone's platform
// layer and the simulated device each offer one).
class NuvariWebView {
 public:
  virtual ~NuvariWebView() = default;
  // Runs `script` in the page; its result is not needed. Called on the thread
  // that called Nuvari::processJSRequestWK, and must not block on the page.
  virtual void evaluateJavaScript(const std::string& script) = 0;
};

}  // namespace nuvari
