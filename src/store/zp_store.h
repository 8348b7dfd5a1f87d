// ZpStore: store purchase tracking. It turns the store's completed purchases
// into revenue events: automatically ("__iapauto__") while it observes the
// payment queue and the app and the service allow it, and by hand when the
// app passes a transaction. A transaction does not carry its price, currency
// and product name, so ZpStore asks the store for the product and reports
// the purchase when the answer comes; the JSON form of the newer store
// interface carries its product and is turned into arguments at once.
//
// A purchase waiting for its product (or for the first session, before which
// nothing can be reported) is kept in the purchase ledger beside the app's
// data, so a kill does not lose it and a transaction handed over again is
// not reported twice. Reports go through the facade's event path (hooks
// given by the facade; the store module does not include it).
//
// All functions are static and safe from any thread. Store callbacks arrive
// on the thread the platform chooses (its main queue); the manual path runs
// on the caller's thread and only appends to the ledger (one file write).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvari/store.h"
#include "nuvari/value.h"
#include "platform/store.h"

namespace nuvari {

class ZpStore {
 public:
  ZpStore() = delete;

  // What reporting an event gave: queued; not yet possible (no session has
  // started), so the purchase is kept for later; or dropped for good
  // (tracking stopped, no name).
  enum class ReportResult { Reported, NotYet, Dropped };

  // What purchase tracking needs of the facade. Set once by the facade.
  struct Hooks {
    std::function<ReportResult(const std::string& name, const Map& args)> report;
    std::function<bool()> allowAutoIAPComplete;
  };
  static void setHooks(Hooks hooks);

  // Reads the purchase ledger of the installed platform's app (once; later
  // calls do nothing) and asks the store for the products of the purchases
  // it still owes. Does nothing on a device without a store.
  static void load();

  // Observes the store's payment queue (once); `started` only when that
  // worked. Stop ends the observation.
  static void start();
  static void stop();
  static bool started();

  // Switches set from each successful session-start answer: automatic
  // tracking (true until an answer says otherwise) and whether restored
  // purchases are reported (false). The service's last word on blocking
  // automatic tracking is kept too, for an app that allows automatic
  // tracking only after that answer.
  static void setAutoTrackingPurchases(bool on);
  static bool autoTrackingPurchases();
  static void setFiresRestoredTransactions(bool on);
  static bool firesRestoredTransactions();
  static void setServiceBlocksAutoTracking(bool blocked);
  static bool serviceBlocksAutoTracking();

  // The manual path: a purchased, not restored transaction with all its
  // fields is kept under `name`, with `attributes` (null: none), until its
  // product is known. Then, always, asks for the products of what waits.
  static void handleManualTransaction(const NuvariStoreTransaction& transaction, std::string_view name,
                                      const Map* attributes);

  // The purchase arguments from the JSON texts of the newer store interface;
  // nullopt, with the error line "Error parsing JSON." in the library's
  // diagnostics, when either text is not a JSON object.
  static std::optional<Map> buildEventInformation(std::string_view transactionJson, std::string_view productJson);

  // Payment-queue observer callbacks.
  static void paymentQueueUpdatedTransactions(const std::vector<platform::StoreTransaction>& transactions);
  static bool paymentQueueShouldAddStorePayment(const std::string& productIdentifier);

  // A session started: purchases kept for want of one are reported (on the
  // platform's main queue, soon after).
  static void sessionStarted();

  // What waits: purchases owed a report, and product requests not answered
  // yet (the host waits for both).
  static size_t pendingCount();
  static int outstandingProductRequests();

  // Tests: forgets everything but the hooks, as in a new process.
  static void resetForTesting();
};

}  // namespace nuvari
