// The conversion-value manager over the real preference store and the
// simulated ad-network framework, with a frozen clock that the tests move.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "identity/device_facts.h"
#include "nuvari/config.h"
#include "platform/platform.h"
#include "requests/nuvari_http_request.h"
#include "skan/skan_manager.h"
#include "skan/skan_parameters.h"
#include "storage/user_defaults_manager.h"
#include "storage/zp_utils_prefs.h"
#include "util/json.h"
#include "util/zp_utils_values.h"
#include "support/simulated_sandbox.h"

namespace nuvari {
namespace {

using platform::AdNetworkCall;

// Runs the conversion-value manager on a simulated device and checks it from three sides: its own
// getters, the raw stored preferences, and the list of calls made to the ad-network framework. The
// manager and the preferences are process-wide, so the fixture clears them before and after each
// test. Framework calls and callbacks run on a background queue, which has to be drained before
// their effects are read. The order of steps inside a test matters, because the first coarse
// update or revenue on 16.1 fixes the mode for what follows.
constexpr double kStart = 1'700'000'000.0;

// With a time scale of 0 the clock does not run by itself. Time moves only through advance, so
// timestamps can be compared for equality.
platform::LinuxSettings frozenClock() {
  platform::LinuxSettings s;
  s.timeScale = 0;
  s.clockStart = kStart;
  return s;
}

class SkanTest : public ::testing::Test {
 protected:
  // The sandbox is built in the initialiser list, so the simulated platform is in place before the
  // body touches the preferences.
  explicit SkanTest(std::string version = "17.2") : sandbox_(device(std::move(version)), frozenClock()) {
    reset();
    config_ = NuvariConfig::create("k", "s");
    ZpUtils::setNuvariConfig(config_);
  }
  // Queued work is finished first; otherwise it could write into the stores after they are
  // cleared, or run after the sandbox is gone.
  ~SkanTest() override {
    platform::current().dispatch->background().drain();
    reset();
  }
  static platform::SimulatedDeviceSettings device(std::string version) {
    platform::SimulatedDeviceSettings d;
    d.systemVersion = std::move(version);
    return d;
  }
  // Clears all three layers that keep state between tests: the stored defaults, the preferences
  // behind ZpUtils and the manager itself.
  static void reset() {
    NuvariUserDefaultsManager::resetForTesting();
    ZpUtils::resetPrefsForTesting();
    SkanManager::resetForTesting();
  }
  void advance(double seconds) { platform::current().clock->advance(seconds); }
  // Changes the version on the running device, so a test can go on with the values stored under
  // the earlier version.
  void setVersion(const std::string& v) { sandbox_.device().setSystemVersion(v); }
  // The calls are made on the background queue, so it is drained before the list is read; without
  // that a count could come out too low.
  std::vector<AdNetworkCall> calls() {
    platform::current().dispatch->background().drain();
    return sandbox_.device().adNetworkCalls();
  }
  // Reads the preference directly, past the manager, so a test can tell a value never stored from
  // one that a getter merely hides.
  static std::optional<Value> stored(const char* key) { return NuvariUserDefaultsManager::getObject(key); }
  static int64_t unixNow() { return ZpUtils::getCurrentUnixTimestamp(); }

  // Declared before config_, so it is built first and destroyed last.
  testing::SimulatedSandbox sandbox_;
  std::shared_ptr<NuvariConfig> config_;
};

// ---- windows ---------------------------------------------------------------

TEST_F(SkanTest, WindowsAndTheirEndsFollowTheSecondsSinceRegistration) {
  EXPECT_EQ(SkanManager::getCurrentSkanWindow(), -1) << "an install never registered is past every window";
  SkanManager::registerAppForAdNetworkAttribution();
  // The rows sit on both sides of each boundary, counted from registration: window 0 ends at
  // 172800 s (2 days), window 1 at 604800 s (7 days) and window 2 at 3024000 s (35 days). The
  // boundary second already belongs to what follows.
  const struct {
    int64_t elapsed;
    int window;
    bool v4Over;
  } rows[] = {{0, 0, false},          {172799, 0, false},  {172800, 1, false}, {604799, 1, false},
              {604800, 2, false},     {3023999, 2, false}, {3024000, -1, true}, {4000000, -1, true}};
  int64_t at = 0;
  for (const auto& row : rows) {
    // The rows hold seconds since registration while advance moves by a difference. Going from
    // 172799 to 172800 moves the clock by 1 second.
    advance(static_cast<double>(row.elapsed - at));
    at = row.elapsed;
    EXPECT_EQ(SkanManager::getCurrentSkanWindow(), row.window) << row.elapsed;
    EXPECT_EQ(SkanManager::isSkanWindowOver(true), row.v4Over) << row.elapsed;
  }
}

TEST_F(SkanTest, VersionThreeModeEndsADayAfterTheLastCall) {
  SkanManager::registerAppForAdNetworkAttribution();
  // One second short of 86400, so the single second added below reaches the end of the day
  // exactly.
  advance(86399);
  EXPECT_FALSE(SkanManager::isSkanWindowOver(false));
  advance(1);
  EXPECT_TRUE(SkanManager::isSkanWindowOver(false));
  // An update is dropped then: nothing stored, no call, no counter step.
  const int64_t counter = SkanManager::getSkanCounter();
  // Registration has already made a call and stepped the counter, so the checks compare with these
  // earlier figures and not with zero.
  const size_t before = calls().size();
  SkanManager::updateSkanValuesWith(Value(5), std::nullopt, false);
  EXPECT_EQ(SkanManager::getConversionValue(), std::nullopt);
  EXPECT_EQ(calls().size(), before);
  EXPECT_EQ(SkanManager::getSkanCounter(), counter);
}

// ---- validation --------------------------------------------------------------

TEST_F(SkanTest, ValidationTable) {
  // Fine values run from 0 to 63 and coarse values from 0 to 2. Text and floating-point values
  // pass when they hold such a number. The 2^40 row catches a cut to 32 bits, which would turn it
  // into a valid 0.
  const struct {
    Value fine;
    std::optional<Value> coarse;
    bool ok;
  } rows[] = {
      {Value(0), std::nullopt, true},       {Value(63), std::nullopt, true},
      {Value(64), std::nullopt, false},     {Value(-1), std::nullopt, false},
      {Value("12"), std::nullopt, true},    {Value("huge"), std::nullopt, false},
      {Value(12.0), std::nullopt, true},    {Value(Map()), std::nullopt, false},
      {Value(1), Value(0), true},           {Value(1), Value(2), true},
      {Value(1), Value(3), false},          {Value(1), Value(-1), false},
      {Value(1), Value("huge"), false},     {Value(1), Value("1"), true},
      {Value(1), Value(), true},  // the null marker is no coarse value
      {Value(int64_t{1} << 40), std::nullopt, false},
  };
  // Validation stores nothing, so the rows do not affect each other: 12 still passes after 63 was
  // accepted.
  for (const auto& row : rows) {
    EXPECT_EQ(SkanManager::validateSkanValuesUpdate(row.fine, row.coarse, false), row.ok)
        << newZpJSON(row.fine) << " coarse " << (row.coarse ? newZpJSON(*row.coarse) : "none");
  }
  // Fine value 1 is in range and nothing is stored, so the switch alone causes this refusal.
  config_->setSkAdNetworkEnabled(false);
  EXPECT_FALSE(SkanManager::validateSkanValuesUpdate(Value(1), std::nullopt, false));
}

TEST_F(SkanTest, WithoutACoarseValueOnlyAGreaterFineValuePasses) {
  setVersion("16.0");
  // On 16.0 this stores 5, the value that the checks below are measured against.
  SkanManager::updateSkanValuesWith(Value(5), std::nullopt, false);
  ASSERT_EQ(SkanManager::getConversionValue(), 5);
  EXPECT_FALSE(SkanManager::validateSkanValuesUpdate(Value(5), std::nullopt, false));
  EXPECT_FALSE(SkanManager::validateSkanValuesUpdate(Value(4), std::nullopt, false));
  EXPECT_TRUE(SkanManager::validateSkanValuesUpdate(Value(6), std::nullopt, false));
  setVersion("16.1");
  // The fine value 2 is lower than the stored 5, yet it passes: the rule that values must grow
  // applies only without a coarse value.
  EXPECT_TRUE(SkanManager::validateSkanValuesUpdate(Value(2), Value(1), false)) << "a coarse value on 16.1";
  setVersion("13.7");
  // 9 is greater than the stored 5 and would pass on a newer system, so the version decides here.
  EXPECT_FALSE(SkanManager::validateSkanValuesUpdate(Value(9), std::nullopt, false)) << "below 14.0";
}

// ---- modes and the platform calls ------------------------------------------------

TEST_F(SkanTest, Platform16_0StaysInVersionThreeModeEvenWithACoarseValue) {
  setVersion("16.0");
  EXPECT_FALSE(SkanManager::isNewSkanVersion(Value(1)));
  EXPECT_EQ(SkanManager::getResolvedSkanVersion(), std::nullopt);
  // The manager is not registered yet, so this single update also registers. The coarse value and
  // the lock are ignored in this mode, and only the 7 is kept.
  SkanManager::updateSkanValuesWith(Value(7), Value(1), true);
  EXPECT_EQ(SkanManager::getConversionValue(), 7);
  EXPECT_FALSE(stored("p0_coarse").has_value());
  EXPECT_FALSE(stored("p0_window_lock").has_value());
  // Registration and the update both used the 15.4 postback call.
  const std::vector<AdNetworkCall> c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "updatePostbackConversionValue");
  // Registration through the postback call sends the fine value 0.
  EXPECT_EQ(c[0].fineValue, 0);
  EXPECT_EQ(c[1].fineValue, 7);
  EXPECT_EQ(c[1].coarseValue, std::nullopt);
}

TEST_F(SkanTest, FirstUpdateRegistersThenApplies) {
  setVersion("15.0");
  // The clock stands still, so the time read here is the very one the update stores.
  const int64_t t = unixNow();
  SkanManager::updateSkanValuesWith(Value(3), std::nullopt, false);
  EXPECT_TRUE(SkanManager::isRegisteredAppForAdNetworkAttribution());
  EXPECT_EQ(SkanManager::getFirstSkanCallTimestamp(), t);
  EXPECT_EQ(SkanManager::getLastSkanCallTimestamp(), t);
  // One step for the registration and one for the update itself.
  EXPECT_EQ(SkanManager::getSkanCounter(), 2);
  const std::vector<AdNetworkCall> c = calls();
  ASSERT_EQ(c.size(), 2u);
  // On 15.0 registration and update are two different framework calls, made in this order.
  EXPECT_EQ(c[0].name, "registerAppForAdNetworkAttribution");
  EXPECT_EQ(c[1].name, "updateConversionValue");
  EXPECT_EQ(c[1].fineValue, 3);
  for (const AdNetworkCall& call : c) EXPECT_TRUE(call.available) << call.name;
}

TEST_F(SkanTest, VersionFourModeIsFixedByTheFirstCoarseUpdate) {
  setVersion("16.1");
  // The coarse value on 16.1 is what settles the mode as "4"; it is stored and stays in force for
  // later updates that have none.
  SkanManager::updateSkanValuesWith(Value(10), Value(1), false);
  EXPECT_EQ(SkanManager::getResolvedSkanVersion(), "4");
  EXPECT_EQ(stored("p0_coarse"), Value(1));
  std::vector<AdNetworkCall> c = calls();
  ASSERT_EQ(c.size(), 2u);
  // The first call is the registration, so the update is the second. Its lock flag is passed on as
  // false and not left out.
  EXPECT_EQ(c[1].coarseValue, 1);
  EXPECT_EQ(c[1].lockWindow, false);

  // Still version 4 without a coarse value: error -1, no platform call, the
  // fine value stored and the window's coarse value removed.
  SkanManager::updateSkanValuesWith(Value(11), std::nullopt, false);
  EXPECT_EQ(SkanManager::getPersistedSkanErrorCode(), -1);
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(SkanManager::getConversionValue(), 11);
  EXPECT_FALSE(stored("p0_coarse").has_value());
  // The error code is also among the values reported to the service, as text.
  EXPECT_EQ(SkanManager::getSkanConversionValues().find("_skerror")->stringOr(""), "-1");
}

TEST_F(SkanTest, RevenueBeforeAnyUpdateFixesVersionThreeModeForGood) {
  setVersion("16.1");
  // No coarse value has been seen when the revenue arrives, so the mode is settled as "3" although
  // 16.1 could also run version 4.
  SkanManager::addToTotalRevenue(1.0, std::string("EUR"), false);
  EXPECT_EQ(SkanManager::getResolvedSkanVersion(), "3");
  // The coarse value 2 and the lock come too late to change the mode; only the fine value 4 is
  // applied.
  SkanManager::updateSkanValuesWith(Value(4), Value(2), true);
  EXPECT_FALSE(SkanManager::isNewSkanVersion(Value(2)));
  EXPECT_EQ(SkanManager::getConversionValue(), 4);
  EXPECT_FALSE(stored("p0_coarse").has_value());
}

TEST_F(SkanTest, LaterWindowsStoreTheirCoarseValueAndLockButNotTheFineValue) {
  setVersion("16.1");
  SkanManager::updateSkanValuesWith(Value(20), Value(0), false);
  // Ten seconds into window 1, counted from the registration that the first update made.
  advance(kSkanWindow1Start + 10);
  SkanManager::updateSkanValuesWith(Value(3), Value(2), true);
  // The fine value belongs to window 0 only, so the 3 is not stored and the 20 stays.
  EXPECT_EQ(SkanManager::getConversionValue(), 20);
  EXPECT_EQ(stored("p1_coarse"), Value(2));
  // A lock is stored as the time it was set, not as a flag.
  EXPECT_EQ(stored("p1_window_lock"), Value(unixNow()));
  const Map rows = SkanManager::getSkanConversionValues();
  EXPECT_EQ(rows.find("p0_coarse")->stringOr(""), "0");
  EXPECT_EQ(rows.find("p1_coarse")->stringOr(""), "2");
  EXPECT_EQ(rows.find("p1_window_lock")->stringOr(""), std::to_string(unixNow()));
  // The first update did not lock window 0. An unlocked window has no row at all, not one with 0
  // or false.
  EXPECT_EQ(rows.find("p0_window_lock"), nullptr);
  // This comes on top of the time already passed, so the clock is now beyond the end of the last
  // window.
  advance(kSkanWindowsEnd);
  const size_t before = calls().size();
  SkanManager::updateSkanValuesWith(Value(4), Value(1), false);
  EXPECT_EQ(calls().size(), before) << "past the last window nothing is sent";
}

// ---- errors ----------------------------------------------------------------

TEST_F(SkanTest, AFrameworkErrorIsStoredAndTheFineValueIsSetAlone) {
  setVersion("16.1");
  // From here on the simulated framework reports error 3 for the updates.
  sandbox_.device().setSkanError(3);
  SkanManager::updateSkanValuesWith(Value(8), Value(1), true);
  const std::vector<AdNetworkCall> c = calls();
  ASSERT_EQ(c.size(), 3u) << "registration, the coarse update, the fall-back";
  EXPECT_EQ(c[1].coarseValue, 1);
  EXPECT_EQ(c[2].fineValue, 8);
  // The fall-back sends the same fine value again without the coarse value.
  EXPECT_EQ(c[2].coarseValue, std::nullopt);
  EXPECT_EQ(SkanManager::getPersistedSkanErrorCode(), 3);
  // The values are recorded all the same.
  EXPECT_EQ(SkanManager::getConversionValue(), 8);
  EXPECT_EQ(stored("p0_coarse"), Value(1));
}

TEST_F(SkanTest, ClearingKeepsCodeTenOnly) {
  // The order also matters: after 10 is kept, the next row shows that a new error, -1, still
  // replaces it and can then be cleared.
  const struct {
    int64_t code;
    bool kept;
  } rows[] = {{3, false}, {10, true}, {-1, false}};
  for (const auto& row : rows) {
    SkanManager::skanUpdateErrorOccured(row.code);
    SkanManager::clearSkanError();
    // 0 is what the getter returns when no error is stored.
    EXPECT_EQ(SkanManager::getPersistedSkanErrorCode(), row.kept ? row.code : 0) << row.code;
  }
  SkanManager::skanUpdateErrorOccured(10);
  SkanManager::clearSkanError();
  EXPECT_EQ(SkanManager::getSkanConversionValues().find("_skerror")->stringOr(""), "10") << "10 stays";
  SkanManager::skanUpdateErrorOccured(3);  // another error replaces 10
  SkanManager::clearSkanError();
  // With no update made and the error cleared, there is nothing left to report.
  EXPECT_TRUE(SkanManager::getSkanConversionValues().empty());
}

// ---- revenue totals ----------------------------------------------------------

TEST_F(SkanTest, RevenueTotalsAddInSinglePrecisionPerCurrency) {
  // 1.5 and 2.25 add up to 3.75 without rounding, so that total can be compared exactly.
  SkanManager::addToTotalRevenue(1.5, std::string("EUR"), false);
  SkanManager::addToTotalRevenue(2.25, std::string("EUR"), false);
  SkanManager::addToTotalRevenue(0.1, std::string("USD"), true);
  SkanManager::addToTotalRevenue(0.2, std::string("USD"), true);
  // Revenue with an empty or missing currency is not counted, so EUR stays the only entry.
  SkanManager::addToTotalRevenue(5.0, std::string(""), false);
  SkanManager::addToTotalRevenue(5.0, std::nullopt, false);
  const Map iap = SkanManager::getTotalRevenue(false);
  EXPECT_EQ(iap.size(), 1u);
  EXPECT_EQ(iap.find("EUR")->doubleValue(), 3.75);
  const Map ad = SkanManager::getTotalRevenue(true);
  // Compared as float because the total is summed in single precision.
  EXPECT_EQ(static_cast<float>(ad.find("USD")->doubleValue()), 0.1f + 0.2f);
  // A sum in double precision would be 0.30000000000000004; the expected text is the short 0.3.
  EXPECT_EQ(newZpJSON(Value(ad)), R"({"USD":0.3})");
}

TEST_F(SkanTest, VersionFourModeAlsoAddsToTheWindowTotals) {
  setVersion("16.1");
  // The coarse value fixes version 4 before any revenue arrives. With the revenue first the mode
  // would be 3.
  SkanManager::updateSkanValuesWith(Value(1), Value(1), false);
  advance(kSkanWindow2Start);
  SkanManager::addToTotalRevenue(2.0, std::string("EUR"), false);
  SkanManager::addToTotalRevenue(3.0, std::string("EUR"), true);
  // Both amounts arrive in window 2, so they appear under the p2 keys: the false flag leads to the
  // iap total and the true flag to the admon total. Window 0 had no revenue, so its total is
  // empty.
  EXPECT_EQ(SkanManager::getTotalRevenueForWindowWithKey("p2_total_iap_revenue").find("EUR")->doubleValue(), 2.0);
  EXPECT_EQ(SkanManager::getTotalRevenueForWindowWithKey("p2_total_admon_revenue").find("EUR")->doubleValue(), 3.0);
  EXPECT_TRUE(SkanManager::getTotalRevenueForWindowWithKey("p0_total_iap_revenue").empty());
}

// ---- answers and callbacks ------------------------------------------------------

TEST_F(SkanTest, AnswersApplyInManagedModeOnlyAndBadFieldsChangeNothing) {
  setVersion("16.1");
  // Each of the refused answers must leave the value unset. In the third row a bad coarse value
  // also blocks the valid fine value 5. The good answer comes last because it stores 12, which
  // would hide a value wrongly left alone before it.
  const struct {
    Map answer;
    std::optional<int64_t> value;
  } rows[] = {
      {Map{{"skan_updated_conversion_value", 64}}, std::nullopt},
      {Map{{"skan_updated_conversion_value", -1}}, std::nullopt},
      {Map{{"skan_updated_fine_value", 5}, {"skan_updated_coarse_value", "huge"}}, std::nullopt},
      {Map{{"skan_updated_fine_value", Map{{"x", 1}}}}, std::nullopt},
      {Map{{"skan_updated_fine_value", Value()}}, std::nullopt},
      {Map{{"status", "ok"}}, std::nullopt},
      {Map{{"skan_updated_fine_value", 12}, {"skan_updated_coarse_value", 2},
           {"skan_updated_lock_window_value", "yes"}},
       12},
  };
  for (const auto& row : rows) {
    SkanManager::handleSkanValuesFromResponse(Value(row.answer));
    EXPECT_EQ(SkanManager::getConversionValue(), row.value) << newZpJSON(Value(row.answer));
  }
  EXPECT_EQ(stored("p0_coarse"), Value(2));
  EXPECT_TRUE(stored("p0_window_lock").has_value()) << "\"yes\" reads true";
  // Only has to return without effect; the value 12 is checked again below.
  SkanManager::handleSkanValuesFromResponse(Value("not a map"));

  config_->setManualSkanConversionManagement(true);
  // 30 is valid and greater than the stored 12, so it would be applied in managed mode.
  SkanManager::handleSkanValuesFromResponse(Value(Map{{"skan_updated_conversion_value", 30}, {"skan_updated_coarse_value", 1}}));
  EXPECT_EQ(SkanManager::getConversionValue(), 12) << "manual mode ignores the service";
}

TEST_F(SkanTest, CallbacksRunOnABackgroundQueueWithTheValues) {
  setVersion("16.1");
  // The callbacks run on another thread, hence the atomic counter and the mutex around the values
  // they record. They capture these locals by reference, so the queue must be drained before the
  // test ends.
  std::atomic<int> calls{0};
  std::thread::id seen;
  std::mutex m;
  std::optional<int64_t> coarseSeen;
  bool lockSeen = false;
  config_->setConversionValueUpdatedCallback([&](int64_t v) {
    EXPECT_EQ(v, 9);
    calls.fetch_add(1);
  });
  config_->setConversionValuesUpdatedCallback([&](int64_t fine, std::optional<int64_t> coarse, bool lock) {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(fine, 9);
    coarseSeen = coarse;
    lockSeen = lock;
    seen = std::this_thread::get_id();
    calls.fetch_add(1);
  });
  // The fine value is given as the text "9" and reaches both callbacks as the number 9.
  SkanManager::updateSkanValuesWith(Value("9"), Value(2), true);
  // Waits for both callbacks, so the count is final when it is read.
  platform::current().dispatch->background().drain();
  EXPECT_EQ(calls.load(), 2);
  std::lock_guard<std::mutex> g(m);
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_EQ(coarseSeen, 2);
  EXPECT_TRUE(lockSeen);
}

// ---- request rows -----------------------------------------------------------------

TEST_F(SkanTest, RequestRowsCarryTheStateAndTheCapturedTotals) {
  setVersion("16.1");
  SkanManager::updateSkanValuesWith(Value(6), Value(1), true);
  SkanManager::addToTotalRevenue(2.5, std::string("EUR"), false);
  // The totals for the request come from this payload, captured beforehand. An empty overall total
  // is still sent as "{}", while an empty window total is left out.
  const Map payload{{"skan_total_revenue_by_currency", SkanManager::getTotalRevenue(false)},
                    {"skan_total_admon_revenue_by_currency", Map()},
                    {"p0_total_iap_revenue", SkanManager::getTotalRevenueForWindowWithKey("p0_total_iap_revenue")},
                    {"p1_total_iap_revenue", Map()}};
  NuvariHttpRequest request("s");
  addSkanParameters(request, &payload);
  // The clock has not moved since the update, so the first call and the lock both carry this time.
  const std::string now = std::to_string(unixNow());
  EXPECT_EQ(request.getKey("skan_skadnetwork_enabled"), "true");
  EXPECT_EQ(request.getKey("skan_conversion_value_mode"), "managed");
  EXPECT_EQ(request.getKey("skan_first_call_to_skadnetwork_timestamp"), now);
  // Registration and the one update each count a step.
  EXPECT_EQ(request.getKey("skan_update_counter"), "2");
  EXPECT_EQ(request.getKey("skan_has_framework"), "true");
  EXPECT_EQ(request.getKey("skan_current_conversion_value"), "6");
  EXPECT_EQ(request.getKey("p0_coarse"), "1");
  EXPECT_EQ(request.getKey("p0_window_lock"), now);
  EXPECT_EQ(request.getKey("skan_total_revenue_by_currency"), R"({"EUR":2.5})");
  EXPECT_EQ(request.getKey("skan_total_admon_revenue_by_currency"), "{}");
  EXPECT_EQ(request.getKey("p0_total_iap_revenue"), R"({"EUR":2.5})");
  EXPECT_FALSE(request.containsKey("p1_total_iap_revenue")) << "empty window totals stay out";

  config_->setSkAdNetworkEnabled(false);
  NuvariHttpRequest off("s");
  addSkanParameters(off, &payload);
  // With the feature switched off the request carries only the flag that says so, even though a
  // payload with totals is passed.
  EXPECT_EQ(off.getParameterCount(), 1u);
  EXPECT_EQ(off.getKey("skan_skadnetwork_enabled"), "false");
}

TEST_F(SkanTest, RecordsCaptureTheTotalsOfTheirMoment) {
  setVersion("16.1");
  SkanManager::updateSkanValuesWith(Value(1), Value(1), false);  // version 4: window totals too
  std::shared_ptr<const Map> before = SkanManager::getRevenueTotalsForPayload();
  EXPECT_EQ(before->size(), 2u) << "the overall totals always, empty window totals never";
  SkanManager::addToTotalRevenue(2.0, std::string("EUR"), true);
  std::shared_ptr<const Map> after = SkanManager::getRevenueTotalsForPayload();
  // The capture taken earlier still shows an empty total after the 2.0 was added, so a record can
  // hold on to it while totals go on changing.
  EXPECT_TRUE(before->find("skan_total_admon_revenue_by_currency")->map()->empty()) << "a capture never changes";
  EXPECT_EQ(after->find("skan_total_admon_revenue_by_currency")->get("EUR")->doubleValue(), 2.0);
  EXPECT_EQ(after->find("p0_total_admon_revenue")->get("EUR")->doubleValue(), 2.0);
  // This compares the pointers, not the contents: with no change in between, both calls return the
  // same map.
  EXPECT_EQ(after, SkanManager::getRevenueTotalsForPayload()) << "read once per change";
}

// ---- a device without the framework -------------------------------------------------

TEST(SkanWithoutFramework, RegistrationAndUpdatesDoNothing) {
  // The framework's absence is a device setting given when the sandbox is built, so this test uses
  // its own sandbox and not the SkanTest fixture.
  platform::SimulatedDeviceSettings d;
  d.hasAdNetwork = false;
  testing::SimulatedSandbox sandbox(d, frozenClock());
  NuvariUserDefaultsManager::resetForTesting();
  ZpUtils::resetPrefsForTesting();
  ZpUtils::setNuvariConfig(NuvariConfig::create("k", "s"));
  EXPECT_FALSE(SkanManager::hasSKAdNetwork());
  SkanManager::registerAppForAdNetworkAttribution();
  // The call leaves no mark of a registration behind, so the manager does not claim one that never
  // happened.
  EXPECT_FALSE(SkanManager::isRegisteredAppForAdNetworkAttribution());
  SkanManager::updateSkanValuesWith(Value(4), std::nullopt, false);
  EXPECT_EQ(SkanManager::getConversionValue(), std::nullopt);
  NuvariHttpRequest request("s");
  // A null payload is allowed and stands for a request without captured totals.
  addSkanParameters(request, nullptr);
  EXPECT_EQ(request.getKey("skan_has_framework"), "false");
  // There is no fixture to clean up here, so the test clears the process-wide preferences itself
  // before the sandbox goes away.
  NuvariUserDefaultsManager::resetForTesting();
  ZpUtils::resetPrefsForTesting();
}

}  // namespace
}  // namespace nuvari
