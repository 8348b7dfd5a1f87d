// Store purchase tracking, as far as the session record needs it today: the
// two switches that a session-start answer sets. Purchase tracking itself
// comes with its own module. Safe from any thread.
#pragma once

namespace nuvari {

class ZpStore {
 public:
  static void setAutoTrackingPurchases(bool on);
  static bool autoTrackingPurchases();
  static void setFiresRestoredTransactions(bool on);
  static bool firesRestoredTransactions();
  static void start();
  static void resetForTesting();
};

}  // namespace nuvari
