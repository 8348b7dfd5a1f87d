#include "store/zp_store.h"

#include <atomic>

namespace nuvari {

namespace {
std::atomic<bool> gAutoTracking{false};
std::atomic<bool> gFiresRestored{false};
}  // namespace

void ZpStore::setAutoTrackingPurchases(bool on) { gAutoTracking = on; }
bool ZpStore::autoTrackingPurchases() { return gAutoTracking; }
void ZpStore::setFiresRestoredTransactions(bool on) { gFiresRestored = on; }
bool ZpStore::firesRestoredTransactions() { return gFiresRestored; }
// Observing the payment queue comes with purchase tracking.
void ZpStore::start() {}
void ZpStore::resetForTesting() {
  gAutoTracking = false;
  gFiresRestored = false;
}

}  // namespace nuvari
