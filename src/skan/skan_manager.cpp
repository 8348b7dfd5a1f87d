/*
 * Decides whether a conversion value may go to the ad-network framework, sends it and records it.
 * An update enters at updateSkanValuesWith, passes validation, the mode choice, and registration
 * or the window check, then goes through updateSkanState to valuesHasBeenUpdated, which writes the
 * preferences and queues the app's callbacks. These steps run under one recursive lock, so what
 * was checked still holds when the values are written. Revenue takes a second path: it is added to
 * stored per-currency maps, which payloads read through a cached snapshot that addToTotalRevenue
 * drops.
 */
#include "skan/skan_manager.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "identity/device_facts.h"
#include "platform/platform.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/mutex.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

constexpr const char* kRegistered = "skan_registered";
constexpr const char* kFirstCall = "skan_first_call_to_skadnetwork_timestamp";
constexpr const char* kLastCall = "skan_last_call_to_skadnetwork_timestamp";
constexpr const char* kCounter = "skan_counter";
constexpr const char* kVersion = "skan_version";
constexpr const char* kConversionValue = "skan_conversion_value";
constexpr const char* kErrorCode = "skan_error_code";
constexpr const char* kTotalRevenue = "skan_total_revenue_by_currency";
constexpr const char* kTotalAdmonRevenue = "skan_total_admon_revenue_by_currency";
constexpr const char* kCoarseKeys[] = {"p0_coarse", "p1_coarse", "p2_coarse"};
constexpr const char* kLockKeys[] = {"p0_window_lock", "p1_window_lock", "p2_window_lock"};

// Error code the platform uses for an update it refuses for good; it stays
// stored across successful requests.
constexpr int64_t kStickyErrorCode = 10;

// One lock for every update and read-change-write of the stored state.
// Recursive: an update registers and counts inside its own step.
std::recursive_mutex& skanMutex() {
  // Allocated once and not freed, so threads still running during process exit find a live mutex.
  static std::recursive_mutex* const m = new std::recursive_mutex();
  return *m;
}

using Lock = std::lock_guard<std::recursive_mutex>;

int64_t now() { return ZpUtils::getCurrentUnixTimestamp(); }

// A borrowed pointer, null on a platform without the framework; callers test it before use.
platform::AdNetworkFramework* framework() { return platform::current().adNetwork.get(); }

// A number, or text that is a whole decimal number (blanks around it
// allowed), as an integer; nullopt for anything else, also for values
// outside the 32-bit range.
std::optional<int64_t> readInt32(const Value& v) {
  int64_t out = 0;
  if (std::optional<int64_t> i = v.integer()) {
    out = *i;
  } else if (v.isDouble()) {
    // The range is checked before the cast, because converting a double that does not fit the
    // integer type is undefined. The cast cuts off the fraction: 12.9 gives 12 and -0.5 gives 0.
    const double d = v.doubleValue();
    if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0) return std::nullopt;
    out = static_cast<int64_t>(d);
  } else if (std::optional<bool> b = v.boolean()) {
    out = *b ? 1 : 0;
  } else if (const std::string* s = v.string()) {
    std::string_view t = *s;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // from_chars accepts a minus sign but no plus, so "+7" loses its plus first. The check of the
    // end pointer refuses text with a tail, such as "12a".
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Doubles were checked above; this refuses integers and text such as "3000000000", which fit in
  // 64 bits but not in 32.
  if (out < std::numeric_limits<int32_t>::min() || out > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return out;
}

// The value as it is stored: numbers unchanged, decimal text as its number.
Value storedNumber(const Value& v) {
  // A double keeps its fraction in the store: 12.7 stays 12.7, while the platform call gets 12
  // from readInt32. Anything unreadable becomes 0.
  if (v.isInteger() || v.isDouble()) return v;
  return Value(readInt32(v).value_or(0));
}

// A coarse value that is the null marker counts as none.
std::optional<Value> present(const std::optional<Value>& v) {
  if (!v || v->isNull()) return std::nullopt;
  return v;
}

void storeError(int64_t code) { SkanManager::skanUpdateErrorOccured(code); }

// Success stores nothing and leaves an older code in place; removing that is the work of
// clearSkanError.
platform::AdNetworkCompletion storingCompletion() {
  return [](std::optional<int64_t> error) {
    if (error) storeError(*error);
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and registration
// ---------------------------------------------------------------------------

bool SkanManager::isSkanEnabled() { return ZpUtils::configEnablesSkAdNetwork(); }

bool SkanManager::isManualManagement() {
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  return config && config->manualSkanConversionManagement();
}

std::string SkanManager::getSkanMode() { return isManualManagement() ? "manual" : "managed"; }

bool SkanManager::hasSKAdNetwork() { return framework() != nullptr; }

// The presence of the key decides, not its value, so storing false under it would also count as
// registered.
bool SkanManager::isRegisteredAppForAdNetworkAttribution() { return NuvariUserDefaultsManager::containsKey(kRegistered); }

void SkanManager::registerAppForAdNetworkAttribution() {
  Lock lock(skanMutex());
  platform::AdNetworkFramework* skan = framework();
  // Tested under the lock, so two threads arriving together cannot both register.
  if (skan == nullptr || isRegisteredAppForAdNetworkAttribution()) return;
  if (ZpUtils::isPlatformVersionAtLeast(15, 4)) {
    skan->updatePostbackConversionValue(0, storingCompletion());
  } else {
    skan->registerAppForAdNetworkAttribution();
  }
  // Recorded without waiting for the platform's answer: an error reported later is stored but does
  // not undo the registration. This also counts as an update, so the first value sent by a new
  // install takes the counter from 0 to 2, one step here and one in valuesHasBeenUpdated.
  updateSkanCounter();
  NuvariUserDefaultsManager::setBool(true, kRegistered);
  const int64_t t = now();
  NuvariUserDefaultsManager::setInteger(t, kFirstCall);
  NuvariUserDefaultsManager::setInteger(t, kLastCall);
}

// ---------------------------------------------------------------------------
// Mode and validation
// ---------------------------------------------------------------------------

bool SkanManager::isNewSkanVersion(const std::optional<Value>& coarse) {
  // Leaves before anything is stored, so a device later upgraded to 16.1 can still have its mode
  // decided.
  if (!ZpUtils::isPlatformVersionAtLeast(16, 1)) return false;
  Lock lock(skanMutex());
  // A stored mode wins over the argument: an install fixed at "3" stays in version 3 mode even
  // when a coarse value is given.
  if (std::optional<std::string> stored = getResolvedSkanVersion()) return *stored == "4";
  const bool v4 = present(coarse).has_value();
  NuvariUserDefaultsManager::setObject(Value(v4 ? "4" : "3"), kVersion);
  return v4;
}

std::optional<std::string> SkanManager::getResolvedSkanVersion() {
  std::optional<Value> v = NuvariUserDefaultsManager::getObject(kVersion);
  if (!v || !v->isString()) return std::nullopt;
  return *v->string();
}

bool SkanManager::validateSkanValuesUpdate(const Value& fine, const std::optional<Value>& coarseGiven,
                                           bool /*lockWindow*/) {
  if (!isSkanEnabled()) return false;
  std::optional<int64_t> f = readInt32(fine);
  // Refuses unreadable input together with values outside the range, so the value_or(0) fallbacks
  // further down are not reached for a validated update.
  if (!f || *f < 0 || *f > 63) return false;
  const std::optional<Value> coarse = present(coarseGiven);
  if (coarse) {
    std::optional<int64_t> c = readInt32(*coarse);
    if (!c || *c < 0 || *c > 2) return false;
  }
  if (!ZpUtils::isPlatformVersionAtLeast(14)) return false;
  if (coarse && ZpUtils::isPlatformVersionAtLeast(16, 1)) return true;
  // With 20 stored, 20 is refused and 21 passes. With nothing stored even 0 passes, which is why a
  // missing value must stay distinct from a stored 0.
  std::optional<int64_t> stored = getConversionValue();
  return !stored || *f > *stored;
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

void SkanManager::updateSkanValuesWith(const Value& fine, const std::optional<Value>& coarseGiven,
                                       bool shouldLockWindow) {
  const std::optional<Value> coarse = present(coarseGiven);
  Lock lock(skanMutex());
  // Validation compares with the stored fine value, so it has to share the lock with the later
  // write; otherwise two threads could both pass against the same old value.
  if (!validateSkanValuesUpdate(fine, coarse, shouldLockWindow)) return;
  const bool registered = isRegisteredAppForAdNetworkAttribution();
  // Must come before the window check, which measures time differently in each mode. For an
  // undecided install on 16.1 or later this call also stores the mode.
  const bool v4 = isNewSkanVersion(coarse);
  // A new install skips the window check: its first call time was 0 until now, which would look
  // like windows long past. Registration sets both times to the present.
  if (!registered) {
    registerAppForAdNetworkAttribution();
  } else if (isSkanWindowOver(v4)) {
    return;
  }
  updateSkanState(fine, coarse, shouldLockWindow);
}

void SkanManager::updateSkanState(const Value& fine, const std::optional<Value>& coarseGiven, bool lockWindow) {
  const std::optional<Value> coarse = present(coarseGiven);
  Lock lock(skanMutex());
  platform::AdNetworkFramework* skan = framework();
  if (skan == nullptr) return;
  const int64_t f = readInt32(fine).value_or(0);
  if (isNewSkanVersion(coarse)) {
    std::optional<platform::CoarseConversionValue> c = resolveCoarseValueFrom(coarse);
    if (c && skan->respondsTo(platform::kUpdatePostbackConversionValueCoarse) &&
        ZpUtils::isPlatformVersionAtLeast(16, 1)) {
      // The completion may run after this function has returned, so it captures the fine value by
      // copy and fetches the framework again instead of keeping the pointer.
      skan->updatePostbackConversionValue(f, *c, lockWindow, [f](std::optional<int64_t> error) {
        if (!error) return;
        storeError(*error);
        // The values could not be set together: set the fine value alone.
        platform::AdNetworkFramework* again = framework();
        if (again == nullptr) return;
        if (ZpUtils::isPlatformVersionAtLeast(15, 4)) {
          // The result of this second attempt is ignored, so the stored code remains that of the
          // combined call.
          again->updatePostbackConversionValue(f, [](std::optional<int64_t>) {});
        } else if (ZpUtils::isPlatformVersionAtLeast(14)) {
          again->updateConversionValue(f);
        }
      });
    } else if (!c) {
      // No coarse constant was found, for instance because the update had no coarse value. No
      // platform call is made in this case; -1 is stored as the error and the values are still
      // recorded below.
      storeError(-1);
    }
    valuesHasBeenUpdated(fine, coarse, lockWindow);
    return;
  }
  if (ZpUtils::isPlatformVersionAtLeast(15, 4)) {
    skan->updatePostbackConversionValue(f, storingCompletion());
  } else if (ZpUtils::isPlatformVersionAtLeast(14)) {
    skan->updateConversionValue(f);
  }
  // Version 3 mode has neither coarse values nor locks, so both are dropped here and the app's
  // callback gets none and false even if the caller gave them.
  valuesHasBeenUpdated(fine, std::nullopt, false);
}

void SkanManager::valuesHasBeenUpdated(const Value& fine, const std::optional<Value>& coarseGiven,
                                       bool lockWindow) {
  const std::optional<Value> coarse = present(coarseGiven);
  {
    Lock lock(skanMutex());
    if (isNewSkanVersion(coarse)) {
      const int window = getCurrentSkanWindow();
      if (window >= 0) {
        // The fine value is kept for the first window alone. In windows 1 and 2 the stored one
        // stays as it was, although the callbacks below still receive the new one.
        if (window == 0) NuvariUserDefaultsManager::setObject(storedNumber(fine), kConversionValue);
        NuvariUserDefaultsManager::setObject(coarse ? std::optional<Value>(storedNumber(*coarse)) : std::nullopt,
                                             kCoarseKeys[window]);
        // The lock is stored as the time it was set, not as a flag.
        if (lockWindow) NuvariUserDefaultsManager::setInteger(now(), kLockKeys[window]);
      }
    } else {
      NuvariUserDefaultsManager::setInteger(readInt32(fine).value_or(0), kConversionValue);
    }
    // Counted and timed even when no window is open and no value was stored. In version 3 mode the
    // new last call time starts the 24-hour period again.
    updateSkanCounter();
    NuvariUserDefaultsManager::setInteger(now(), kLastCall);
  }
  std::shared_ptr<NuvariConfig> config = ZpUtils::getNuvariConfig();
  if (!config) return;
  const int64_t f = readInt32(fine).value_or(0);
  const std::optional<int64_t> c = coarse ? readInt32(*coarse) : std::nullopt;
  // The callbacks are queued, not called, because on the way through updateSkanState this thread
  // still holds the recursive lock, although the scope above has ended. Each task owns its
  // callback and copies of the values, so it does not depend on the configuration staying alive.
  platform::TaskQueue& queue = platform::current().dispatch->background();
  if (NuvariConfig::ConversionValueUpdatedCallback callback = config->conversionValueUpdatedCallback()) {
    queue.async([callback = std::move(callback), f] { callback(f); });
  }
  if (NuvariConfig::ConversionValuesUpdatedCallback callback = config->conversionValuesUpdatedCallback()) {
    queue.async([callback = std::move(callback), f, c, lockWindow] { callback(f, c, lockWindow); });
  }
}

// ---------------------------------------------------------------------------
// Stored state
// ---------------------------------------------------------------------------

std::optional<int64_t> SkanManager::getConversionValue() {
  // Missing or non-numeric data gives nullopt instead of 0, because validation treats "none yet"
  // and 0 differently.
  std::optional<Value> v = NuvariUserDefaultsManager::getObject(kConversionValue);
  if (!v || !v->isNumber()) return std::nullopt;
  return v->integerValue();
}

int64_t SkanManager::getFirstSkanCallTimestamp() { return NuvariUserDefaultsManager::getInteger(kFirstCall); }

int64_t SkanManager::getLastSkanCallTimestamp() { return NuvariUserDefaultsManager::getInteger(kLastCall); }

int64_t SkanManager::getSkanCounter() { return NuvariUserDefaultsManager::getInteger(kCounter); }

void SkanManager::updateSkanCounter() {
  // Read and write happen inside one update call, so increments from several threads are not lost;
  // a missing counter starts from 0.
  NuvariUserDefaultsManager::update(kCounter, [](std::optional<Value> v) -> std::optional<Value> {
    return Value((v ? v->integerValue() : 0) + 1);
  });
}

int SkanManager::getCurrentSkanWindow() {
  const int64_t elapsed = now() - getFirstSkanCallTimestamp();
  if (elapsed < 0) return 0;  // a clock set back: still the first window
  // Each limit belongs to the later window: 172799 s gives 0, 172800 s gives 1, 604800 s gives 2
  // and 3024000 s gives -1. An unregistered install counts from time 0 and so ends at -1.
  if (elapsed < kSkanWindow1Start) return 0;
  if (elapsed < kSkanWindow2Start) return 1;
  if (elapsed < kSkanWindowsEnd) return 2;
  return -1;
}

bool SkanManager::isSkanWindowOver(bool newVersion) {
  // Uses the same limit as getCurrentSkanWindow, so in version 4 mode the windows are over exactly
  // when that returns -1.
  if (newVersion) return now() - getFirstSkanCallTimestamp() >= kSkanWindowsEnd;
  // Measured from the last call, not from registration: an update 86399 s after it is still
  // accepted, one at 86400 s is dropped.
  return now() - getLastSkanCallTimestamp() >= kSkanVersion3Period;
}

std::optional<platform::CoarseConversionValue> SkanManager::resolveCoarseValueFrom(
    const std::optional<Value>& coarseGiven) {
  const std::optional<Value> coarse = present(coarseGiven);
  if (!coarse || !ZpUtils::isPlatformVersionAtLeast(16, 1)) return std::nullopt;
  platform::AdNetworkFramework* skan = framework();
  if (skan == nullptr) return std::nullopt;
  // Unreadable input becomes -1 and falls to the default case with other unknown values.
  switch (readInt32(*coarse).value_or(-1)) {
    case 0:
      return skan->coarseConstant("SKAdNetworkCoarseConversionValueLow");
    case 1:
      return skan->coarseConstant("SKAdNetworkCoarseConversionValueMedium");
    case 2:
      return skan->coarseConstant("SKAdNetworkCoarseConversionValueHigh");
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Revenue
// ---------------------------------------------------------------------------

namespace {

// These names must match the keys that addToTotalRevenue builds from a window prefix and a suffix,
// or a window's total would be missing from the snapshot.
constexpr const char* kWindowTotalKeys[] = {
    "p0_total_iap_revenue",   "p1_total_iap_revenue",   "p2_total_iap_revenue",
    "p0_total_admon_revenue", "p1_total_admon_revenue", "p2_total_admon_revenue",
};

// The payload totals, valid for the preference store they were read from.
struct TotalsCache {
  Mutex mutex;
  // Handed out as a shared constant map: a caller keeps its snapshot unchanged after the cache
  // drops or replaces it.
  std::shared_ptr<const Map> totals GUARDED_BY(mutex);
  // Compared by address to notice a changed store; not dereferenced.
  const platform::KeyValueStore* store GUARDED_BY(mutex) = nullptr;
};

std::atomic<uint64_t> gTotalsVersion{1};

TotalsCache& totalsCache() {
  static TotalsCache* const cache = new TotalsCache();
  return *cache;
}

std::shared_ptr<const Map> readTotals() {
  auto totals = std::make_shared<Map>();
  // The two overall maps are included even when empty. Reading them can also write, because
  // getTotalRevenue stores an empty map when none exists.
  totals->set(kTotalRevenue, ZpUtils::getTotalRevenue(kTotalRevenue));
  totals->set(kTotalAdmonRevenue, ZpUtils::getTotalRevenue(kTotalAdmonRevenue));
  for (const char* key : kWindowTotalKeys) {
    std::optional<Value> v = NuvariUserDefaultsManager::getObject(key);
    if (v && v->isMap() && !v->map()->empty()) totals->set(key, std::move(*v));
  }
  return totals;
}

// Called under the skan lock after a change: the next capture reads afresh.
void dropTotals() {
  TotalsCache& cache = totalsCache();
  MutexLock lock(cache.mutex);
  cache.totals.reset();
  gTotalsVersion.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

std::shared_ptr<const Map> SkanManager::getRevenueTotalsForPayload() {
  TotalsCache& cache = totalsCache();
  const platform::KeyValueStore* store = &NuvariUserDefaultsManager::getUserDefaults();
  {
    // The quick path takes the cache mutex alone, so it does not wait for a running update. It
    // lets go before the skan lock is taken: addToTotalRevenue locks in the order skan, then
    // cache, and the opposite order here could deadlock.
    MutexLock lock(cache.mutex);
    if (cache.totals && cache.store == store) return cache.totals;
  }
  Lock skan(skanMutex());  // no change of the totals while they are read
  std::shared_ptr<const Map> totals = readTotals();
  MutexLock lock(cache.mutex);
  // Filled while the skan lock is still held; otherwise a change made between reading and storing
  // could be hidden behind the older totals.
  cache.totals = totals;
  cache.store = store;
  return totals;
}

uint64_t SkanManager::revenueTotalsVersion() { return gTotalsVersion.load(std::memory_order_acquire); }

void SkanManager::resetForTesting() { dropTotals(); }

Map SkanManager::getTotalRevenue(bool admon) {
  return ZpUtils::getTotalRevenue(admon ? kTotalAdmonRevenue : kTotalRevenue);
}

Map SkanManager::getTotalRevenueForWindowWithKey(const std::string& key) { return ZpUtils::getTotalRevenue(key); }

void SkanManager::addToTotalRevenue(std::optional<double> amount, std::optional<std::string> currency, bool admon) {
  Lock lock(skanMutex());
  // Dropped before the writes, which works because a refill needs the skan lock held here until
  // the function returns. A thread that sees the new version and asks for the totals waits for the
  // finished sums.
  dropTotals();
  ZpUtils::addToTotalRevenue(amount, currency, admon ? kTotalAdmonRevenue : kTotalRevenue);
  // Passing no coarse value means that an undecided install on 16.1 or later gets mode "3" stored
  // by this call.
  if (!isNewSkanVersion(std::nullopt)) return;
  static constexpr const char* kPrefixes[] = {"p0_", "p1_", "p2_"};
  const int window = getCurrentSkanWindow();
  if (window < 0) return;
  // For ad revenue in window 1 the key becomes "p1_total_admon_revenue".
  ZpUtils::addToTotalRevenue(amount, currency,
                             std::string(kPrefixes[window]) + (admon ? "total_admon_revenue" : "total_iap_revenue"));
}

Map ZpUtils::getTotalRevenue(std::string_view key) {
  // Every record made while conversion values are on reads the totals: a
  // plain read first, a write only to store the empty map once.
  if (std::optional<Value> v = NuvariUserDefaultsManager::getObject(key); v && v->isMap()) return *v->map();
  std::optional<Map> out;
  // The check is repeated inside the update, since another thread may have stored a map after the
  // plain read; that map is then returned and kept. A stored value that is not a map is replaced
  // by an empty one.
  NuvariUserDefaultsManager::update(key, [&out](std::optional<Value> v) -> std::optional<Value> {
    if (v && v->isMap()) {
      out = *v->map();
      return v;
    }
    out = Map();
    return Value(Map());
  });
  return out.value_or(Map());
}

void ZpUtils::addToTotalRevenue(std::optional<double> amount, const std::optional<std::string>& currency,
                                std::string_view key) {
  if (ZpUtils::isEmptyOrNull(currency) || ZpUtils::isEmptyOrNull(key)) return;
  // An absent, infinite or NaN amount counts as 0, so it cannot spoil the sum, yet it still
  // creates an entry for a new currency.
  const float add = amount && std::isfinite(*amount) ? static_cast<float>(*amount) : 0.0f;
  NuvariUserDefaultsManager::update(key, [&](std::optional<Value> v) -> std::optional<Value> {
    Map totals = v && v->isMap() ? *v->map() : Map();
    const Value* old = totals.find(*currency);
    const float before = old && old->isNumber() ? static_cast<float>(old->doubleValue()) : 0.0f;
    totals.set(*currency, ZpUtils::singlePrecisionNumber(before + add));
    return Value(std::move(totals));
  });
}

// ---------------------------------------------------------------------------
// Rows, errors and answers
// ---------------------------------------------------------------------------

Map SkanManager::getSkanConversionValues() {
  Map out;
  for (const char* keys : {"p0_coarse", "p1_coarse", "p2_coarse", "p0_window_lock", "p1_window_lock",
                           "p2_window_lock"}) {
    std::optional<Value> v = NuvariUserDefaultsManager::getObject(keys);
    // A window without a stored number gets no entry, so its absence stays distinct from a stored
    // 0.
    if (v && v->isNumber()) out.set(keys, std::to_string(v->integerValue()));
  }
  std::optional<Value> error = NuvariUserDefaultsManager::getObject(kErrorCode);
  if (error && error->isNumber()) out.set("_skerror", std::to_string(error->integerValue()));
  return out;
}

void SkanManager::skanUpdateErrorOccured(int64_t code) { NuvariUserDefaultsManager::setInteger(code, kErrorCode); }

int64_t SkanManager::getPersistedSkanErrorCode() { return NuvariUserDefaultsManager::getInteger(kErrorCode); }

void SkanManager::clearSkanError() {
  // Runs after every accepted event: with no error stored (the usual case)
  // nothing is written.
  std::optional<Value> stored = NuvariUserDefaultsManager::getObject(kErrorCode);
  if (!stored || (stored->isNumber() && stored->integerValue() == kStickyErrorCode)) return;
  // The code is tested again inside the update because a platform completion may store code 10
  // after the read above. Returning the value keeps it, nullopt removes it.
  NuvariUserDefaultsManager::update(kErrorCode, [](std::optional<Value> v) -> std::optional<Value> {
    if (v && v->isNumber() && v->integerValue() == kStickyErrorCode) return v;
    return std::nullopt;
  });
}

void SkanManager::handleSkanValuesFromResponse(const Value& response) {
  if (!response.isMap() || isManualManagement()) return;
  const Value* fine = response.get("skan_updated_conversion_value");
  // The second name is tried only when the first key is absent. A null under the first key ends
  // the handling below, and a coarse value without a fine one is ignored.
  if (fine == nullptr) fine = response.get("skan_updated_fine_value");
  if (fine == nullptr || fine->isNull()) return;
  std::optional<Value> coarse;
  if (const Value* c = response.get("skan_updated_coarse_value")) coarse = *c;
  const Value* lock = response.get("skan_updated_lock_window_value");
  updateSkanValuesWith(*fine, coarse, lock != nullptr && lock->boolValue());
}

void ZpUtils::handleSkanValuesFromResponse(const Value& response) {
  SkanManager::handleSkanValuesFromResponse(response);
}

}  // namespace nuvari
