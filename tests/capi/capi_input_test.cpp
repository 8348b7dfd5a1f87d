// Bad input through the C interface: null pointers, invalid UTF-8, malformed
// JSON, oversized text and out-of-range values each give their error code,
// never a crash, and nothing of them reaches the service. Also the text
// checks behind it (UTF-8, the caller's buffers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/capi_text.h"
#include "nuvari/nuvari_c.h"
#include "nuvari_service/client.h"
#include "support/sandbox.h"
#include "util/log.h"

namespace nuvari::testing {
namespace {

using namespace std::chrono_literals;

// Each text goes through the check on its own, and a mismatch prints the bytes and moves on to the
// next, so one run shows all the wrong verdicts.
TEST(CapiTextTest, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rejected forms differ from valid ones in value, not only in shape. C0 AF has the shape of
  // a 2-byte form, but its payload bits give 0x2F, which fits in one byte. ED A0 80 gives 0xD800,
  // the first surrogate. F4 90 80 80 gives 0x110000, one past the 0x10FFFF that F4 8F BF BF
  // reaches, so the two cases sit on either side of the upper limit.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x8e\xae", true},  // 2, 3 and 4 byte forms
      {"\xef\xbf\xbf", true},                              // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},                          // U+10FFFF
      {"\xff", false},
      {"\x80", false},              // stray continuation byte
      {"\xc0\xaf", false},          // overlong slash
      {"\xe0\x80\xaf", false},      // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, 4 bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"ok\xe2\x82", false},        // cut short at the end
      {"\xc3\x28", false},          // bad continuation
      {"\xf0\x9f\x8e", false},      // 4-byte form cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capi::isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(CapiTextTest, EveryStatusHasAText) {
  EXPECT_STREQ(nuvari_status_text(NUVARI_OK), "ok");
  EXPECT_STREQ(nuvari_status_text(NUVARI_ERROR_INVALID_JSON), "attributes are not a JSON object");
  // The walk relies on the status values being consecutive, with NUVARI_OK first and
  // NUVARI_ERROR_INTERNAL last. A value added after the last one would not be visited, and a gap
  // in the numbering would fail as an unknown status.
  for (int status = NUVARI_OK; status <= NUVARI_ERROR_INTERNAL; ++status) {
    EXPECT_STRNE(nuvari_status_text(status), "unknown status") << status;
  }
  // Numbers outside the range still give a printable text, so a caller can put the result into a
  // message without checking the status first.
  EXPECT_STREQ(nuvari_status_text(-1), "unknown status");
  EXPECT_STREQ(nuvari_status_text(1000), "unknown status");
}

TEST(CapiTextTest, CopyOutFollowsTheBufferRules) {
  // The odd starting value shows that the call wrote the length: after it, 3 can only have come
  // from copyOut. A null buffer with size 0 is the way to ask for the length, which excludes the
  // closing NUL, so the caller allocates length + 1.
  size_t length = 99;
  EXPECT_EQ(capi::copyOut("abc", nullptr, 0, &length), NUVARI_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 3u);

  // The buffer is filled beforehand so that a failed copy is visible. "abc" needs 4 bytes: with
  // size 3 the result is an empty string rather than a truncated "ab", and with size 4 it fits
  // exactly.
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(capi::copyOut("abc", buffer, 3, &length), NUVARI_ERROR_BUFFER_TOO_SMALL);  // no room for the NUL
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(capi::copyOut("abc", buffer, 4, &length), NUVARI_OK);
  EXPECT_STREQ(buffer, "abc");
  // An empty text still needs one byte for its NUL, and the length pointer may be null when the
  // caller doesn't want it.
  EXPECT_EQ(capi::copyOut("", buffer, 1, nullptr), NUVARI_OK);
  EXPECT_STREQ(buffer, "");
  // A null buffer is a length query only together with size 0. With a size of 4 it claims room
  // that isn't there, so it is an argument error and not a short buffer.
  EXPECT_EQ(capi::copyOut("abc", nullptr, 4, &length), NUVARI_ERROR_NULL_ARGUMENT);
}

// One call of the C interface with the result it must give.
struct BadCall {
  // Printed when the status differs, as the table's entries have no other name in the test output.
  const char* what;
  // Held as a function so that building the table calls nothing. What a lambda captured by value
  // stays alive inside it until the call has returned.
  std::function<nuvari_status()> call;
  nuvari_status expected;
};

// A short-link callback that must never be called for bad input.
std::atomic<int> shortLinkCalls{0};
// The counter is atomic because short-link callbacks may come from a library thread while the test
// reads it.
void shortLinkSink(const char*, const char*, int64_t, void*) { ++shortLinkCalls; }

// The text is a well-formed JSON object of a little over 10 MB, so its size is the only reason to
// refuse it. It is built once, on first use, and kept until the process ends.
const std::string& tenMegabytes() {
  static const std::string text = [] {
    std::string s = "{\"payload\": \"";
    s.append(10 * 1024 * 1024, 'a');
    s += "\"}";
    return s;
  }();
  return text;
}

// All 1000 brackets are closed again, so the syntax is valid and the refusal must come from the
// depth. At about 2000 characters the text is also far below the size used for the too-large
// cases. Being static, it keeps the pointer from c_str() valid during the call.
const std::string& deepNesting() {
  static const std::string text = [] {
    std::string s = "{\"a\": ";
    s.append(1000, '[');
    s.append(1000, ']');
    return s + "}";
  }();
  return text;
}

// Every kind of bad input, on a configuration handle `config` (valid) and
// through the calls that report. None of them may report anything.
std::vector<BadCall> badCalls(nuvari_config* config) {
  // A typed null variable for the lambda to copy, standing for a caller that gives no place for
  // the new handle.
  nuvari_config** nowhere = nullptr;
  // Static because the lambdas run after this function has returned, when a local variable's
  // address would be dangling. All calls that are given it are expected to fail, so no handle is
  // freed here.
  static nuvari_config* made = nullptr;
  // A local copy that the lambdas capture by value, so each stored call owns its text. Copying the
  // entries into the vector copies these strings too, which makes the table heavy on memory while
  // it exists.
  const std::string big = tenMegabytes();
  // Plain text without JSON around it, for the arguments that are a name, a value or a path.
  const std::string bigName(10 * 1024 * 1024, 'n');
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each entry should have one fault, with its other arguments acceptable, so that the expected
  // status doesn't depend on which check runs first. The same table is used before and after the
  // library has started, so the statuses must not depend on that either.
  return {
      // Null pointers.
      {"config_new without key", [] { return nuvari_config_new(nullptr, "s", &made); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"config_new without secret", [] { return nuvari_config_new("k", nullptr, &made); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"config_new without out", [=] { return nuvari_config_new("k", "s", nowhere); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"setter on no config", [] { return nuvari_config_set_clipboard_attribution(nullptr, 1); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"callback on no config",
       [] { return nuvari_config_set_attribution_callback(nullptr, nullptr, nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"data root null", [=] { return nuvari_config_set_data_root(config, nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"api base null", [=] { return nuvari_config_set_api_base_urls(config, nullptr, "http://x/api/v1/"); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"config property value null",
       [=] { return nuvari_config_set_global_property(config, "k", nullptr, 1); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"start without config", [] { return nuvari_start(nullptr); }, NUVARI_ERROR_NULL_ARGUMENT},
      {"event without name", [] { return nuvari_event(nullptr, "{}"); }, NUVARI_ERROR_NULL_ARGUMENT},
      {"custom revenue without name", [] { return nuvari_custom_revenue(nullptr, "EUR", 1.0, nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"custom user id null", [] { return nuvari_set_custom_user_id(nullptr); }, NUVARI_ERROR_NULL_ARGUMENT},
      {"device custom user id null", [] { return nuvari_set_device_custom_user_id(nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"gender null", [] { return nuvari_set_gender(nullptr); }, NUVARI_ERROR_NULL_ARGUMENT},
      {"global property key null", [] { return nuvari_set_global_property(nullptr, "v", 1); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"global property value null", [] { return nuvari_set_global_property("k", nullptr, 1); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"unset global property null", [] { return nuvari_unset_global_property(nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"reader into no buffer", [] { return nuvari_session_id(nullptr, 16, nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},

      // Invalid UTF-8.
      {"event name", [] { return nuvari_event("lev\xffl", nullptr); }, NUVARI_ERROR_INVALID_UTF8},
      {"attribute value", [] { return nuvari_event("e", "{\"k\": \"\xc0\xaf\"}"); },
       NUVARI_ERROR_INVALID_UTF8},
      {"attribute key", [] { return nuvari_event("e", "{\"\xed\xa0\x80\": 1}"); }, NUVARI_ERROR_INVALID_UTF8},
      {"currency", [] { return nuvari_revenue("E\xe2\x82", 1.0, nullptr); }, NUVARI_ERROR_INVALID_UTF8},
      {"product name", [] { return nuvari_product_revenue(nullptr, "EUR", 1, "s", "\xff", "c", 1, 1); },
       NUVARI_ERROR_INVALID_UTF8},
      {"custom user id", [] { return nuvari_set_custom_user_id("\x80"); }, NUVARI_ERROR_INVALID_UTF8},
      {"global property value", [] { return nuvari_set_global_property("k", "\xf4\x90\x80\x80", 1); },
       NUVARI_ERROR_INVALID_UTF8},
      {"wrapper version", [] { return nuvari_set_wrapper_name("w", "\xff"); }, NUVARI_ERROR_INVALID_UTF8},
      {"config key", [] { return nuvari_config_new("k\xff", "s", &made); }, NUVARI_ERROR_INVALID_UTF8},
      {"config ndid", [=] { return nuvari_config_set_custom_ndid(config, "\xc3\x28"); },
       NUVARI_ERROR_INVALID_UTF8},

      // Malformed or non-object JSON.
      {"empty text", [] { return nuvari_event("e", ""); }, NUVARI_ERROR_INVALID_JSON},
      {"cut short", [] { return nuvari_event("e", "{\"level\": 3,"); }, NUVARI_ERROR_INVALID_JSON},
      {"single quotes", [] { return nuvari_event("e", "{'level': 3}"); }, NUVARI_ERROR_INVALID_JSON},
      {"trailing text", [] { return nuvari_event("e", "{\"a\": 1} x"); }, NUVARI_ERROR_INVALID_JSON},
      {"a list", [] { return nuvari_event("e", "[1, 2]"); }, NUVARI_ERROR_INVALID_JSON},
      {"a number", [] { return nuvari_event("e", "3"); }, NUVARI_ERROR_INVALID_JSON},
      {"a string", [] { return nuvari_event("e", "\"text\""); }, NUVARI_ERROR_INVALID_JSON},
      {"NaN", [] { return nuvari_event("e", "{\"a\": NaN}"); }, NUVARI_ERROR_INVALID_JSON},
      {"missing value", [] { return nuvari_event("e", "{\"a\": }"); }, NUVARI_ERROR_INVALID_JSON},
      {"control character", [] { return nuvari_event("e", "{\"a\": \"x\ty\"}"); }, NUVARI_ERROR_INVALID_JSON},
      {"nested 1000 deep", [] { return nuvari_event("e", deepNesting().c_str()); },
       NUVARI_ERROR_INVALID_JSON},
      {"revenue attributes", [] { return nuvari_revenue("EUR", 1.0, "{"); }, NUVARI_ERROR_INVALID_JSON},
      {"custom revenue attributes", [] { return nuvari_custom_revenue("buy", "EUR", 1.0, "null"); },
       NUVARI_ERROR_INVALID_JSON},

      // Too large.
      {"10 MB attributes", [big] { return nuvari_event("e", big.c_str()); }, NUVARI_ERROR_TOO_LARGE},
      {"10 MB revenue attributes", [big] { return nuvari_revenue("EUR", 1.0, big.c_str()); },
       NUVARI_ERROR_TOO_LARGE},
      {"10 MB event name", [bigName] { return nuvari_event(bigName.c_str(), nullptr); },
       NUVARI_ERROR_TOO_LARGE},
      {"10 MB global property", [bigName] { return nuvari_set_global_property("k", bigName.c_str(), 1); },
       NUVARI_ERROR_TOO_LARGE},
      {"10 MB data root", [=] { return nuvari_config_set_data_root(config, bigName.c_str()); },
       NUVARI_ERROR_TOO_LARGE},

      // Values out of range.
      {"empty event name", [] { return nuvari_event("", nullptr); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"NaN amount", [=] { return nuvari_revenue("EUR", nan, nullptr); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"infinite amount", [=] { return nuvari_custom_revenue("buy", "EUR", inf, nullptr); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"NaN price", [=] { return nuvari_product_revenue(nullptr, "EUR", 1, "s", "n", "c", 1, nan); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"empty product event name", [] { return nuvari_product_revenue("", "EUR", 1, "s", "n", "c", 1, 1); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"gender word", [] { return nuvari_set_gender("male"); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"age 0", [] { return nuvari_set_age(0); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"age 100", [] { return nuvari_set_age(100); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"empty device custom user id", [] { return nuvari_set_device_custom_user_id(""); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"empty global property key", [] { return nuvari_set_global_property("", "v", 1); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"batch interval 0", [] { return nuvari_set_batch_interval(0); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"buffer limit 0", [] { return nuvari_set_buffer_limit(0); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"negative session timeout", [] { return nuvari_set_session_timeout(-1); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"empty key", [] { return nuvari_config_new("", "s", &made); }, NUVARI_ERROR_INVALID_ARGUMENT},
      {"api base without /api/v1/",
       [=] {
         // Just the first address lacks the path. The second is well formed, which pins the
         // refusal on the main base.
         return nuvari_config_set_api_base_urls(config, "http://127.0.0.1:1/", "http://127.0.0.1:1/api/v1/");
       },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"log level 99", [=] { return nuvari_config_set_log_level(config, 99); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"log level -1", [=] { return nuvari_config_set_log_level(config, -1); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"log callback on no config", [] { return nuvari_config_set_log_callback(nullptr, nullptr, nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"esp domains without a list", [=] { return nuvari_config_set_esp_domains(config, nullptr, 2); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"esp domain null",
       [=] {
         // The null comes after a good entry, so a check of the first element alone would miss it.
         // The array only has to live for the duration of the call.
         const char* domains[] = {"a.example", nullptr};
         return nuvari_config_set_esp_domains(config, domains, 2);
       },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"esp domain invalid UTF-8",
       [=] {
         // The literal is split because a hex escape takes all hex digits that follow it: written
         // in one piece, \xff would swallow the "a" of "ample". The compiler joins the two pieces
         // again, so the list has one element and the count passed is 1.
         const char* domains[] = {
             "a.ex\xff"
             "ample"};
         return nuvari_config_set_esp_domains(config, domains, 1);
       },
       NUVARI_ERROR_INVALID_UTF8},
      {"negative short link timeout",
       [=] { return nuvari_config_set_short_link_resolve_timeout(config, -1); },
       NUVARI_ERROR_INVALID_ARGUMENT},
      {"link callback on no config",
       [] { return nuvari_config_set_link_callback(nullptr, nullptr, nullptr); }, NUVARI_ERROR_NULL_ARGUMENT},
      {"short link without base",
       [] { return nuvari_create_referrer_short_link(nullptr, "n", "i", nullptr, shortLinkSink, nullptr); },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"short link without callback",
       [] {
         // The base address is a usable one here, so the missing callback alone causes the error.
         return nuvari_create_referrer_short_link("https://go.nuvari.test/", "n", "i", nullptr, nullptr,
                                                  nullptr);
       },
       NUVARI_ERROR_NULL_ARGUMENT},
      {"short link name invalid UTF-8",
       [] {
         // The name is the overlong slash from the UTF-8 table. A real callback is passed, and its
         // counter must stay at zero.
         return nuvari_create_referrer_short_link("https://go.nuvari.test/", "\xc0\xaf", "i", nullptr,
                                                  shortLinkSink, nullptr);
       },
       NUVARI_ERROR_INVALID_UTF8},
      {"short link passthrough not JSON",
       [] {
         return nuvari_create_referrer_short_link("https://go.nuvari.test/", "n", "i", "{", shortLinkSink,
                                                  nullptr);
       },
       NUVARI_ERROR_INVALID_JSON},
      {"negative tracking wait",
       [=] { return nuvari_config_set_wait_for_tracking_authorization(config, -5); },
       NUVARI_ERROR_INVALID_ARGUMENT},
  };
}

// The handle must be valid for the whole run, since the setters in the table work on it. Free it
// only after this returns.
void runBadCalls(nuvari_config* config) {
  // The loop keeps the returned vector alive until it ends, and with it the strings that the calls
  // point into.
  for (const BadCall& c : badCalls(config)) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
}

TEST(CapiBadInputTest, EachGivesItsErrorCodeBeforeStart) {
  Sandbox sandbox;  // anything stored by mistake lands in a scratch root
  nuvari_config* config = nullptr;
  ASSERT_EQ(nuvari_config_new("key", "secret", &config), NUVARI_OK);
  runBadCalls(config);
  // The table includes a start without a configuration and many reports, and none of them may have
  // begun a session.
  EXPECT_EQ(nuvari_session_started(), 0);
  EXPECT_EQ(nuvari_is_nuvari_link(nullptr), 0);
  // This function answers yes or no and has no status to return, so null and invalid UTF-8 both
  // count as not being a link, even when the text begins like one.
  EXPECT_EQ(nuvari_is_nuvari_link("https://nuvari.link/\xff"), 0);
  nuvari_config_free(config);
  // Freeing null must be harmless, so that callers can clean up without a check.
  nuvari_config_free(nullptr);
}

TEST(CapiBadInputTest, NothingOfItReachesTheServiceAndAThrowingCallbackIsContained) {
  service::ServiceProcess svc({{"bad-key", "bad-secret"}});
  ASSERT_TRUE(svc.running()) << svc.error();
  // The scripted answer carries an attribution but no deferred link. The first callback therefore
  // has something to deliver, while the second must be called with null.
  ASSERT_TRUE(svc.script("start", {{"fields", {{"attribution_info", {{"campaign", "c1"}}}}}}));
  const std::string root = makeTempDir("nuvari-capi-bad");

  nuvari_config* config = nullptr;
  ASSERT_EQ(nuvari_config_new("bad-key", "bad-secret", &config), NUVARI_OK);
  ASSERT_EQ(nuvari_config_set_data_root(config, root.c_str()), NUVARI_OK);
  ASSERT_EQ(nuvari_config_set_api_base_urls(config, svc.mainBase().c_str(), svc.alternateBase().c_str()),
            NUVARI_OK);
  // A C++ function that throws, handed over as a C callback: the library
  // must contain it and go on.
  static std::atomic<int> attributionCalls{0};
  // Only a lambda without captures converts to a C function pointer, so the state these callbacks
  // touch is static or comes through the user pointer.
  ASSERT_EQ(nuvari_config_set_attribution_callback(
                config,
                [](const char*, void*) {
                  // Counted before the throw, otherwise the call would leave no trace.
                  ++attributionCalls;
                  throw std::runtime_error("app callback failed");
                },
                nullptr),
            NUVARI_OK);
  static std::atomic<int> ddlCalls{0};
  static std::atomic<bool> ddlWasNull{false};
  // Registered with the library itself and not on the configuration. The counter travels as the
  // user pointer, which also checks that the pointer is handed back unchanged.
  ASSERT_EQ(nuvari_register_deferred_deep_link_callback(
                [](const char* link, void* user) {
                  // Stored before the counter is raised: once the waiting test sees a count of 1,
                  // this flag already holds its final value.
                  ddlWasNull = link == nullptr;
                  *static_cast<std::atomic<int>*>(user) += 1;
                },
                &ddlCalls),
            NUVARI_OK);
  // The library's diagnostics, through the C log callback.
  struct LogLines {
    // Guards the lines and the flag below, which the log callback writes and the test reads.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    // Evaluated when the object is constructed in the test body, so it holds the id of the test's
    // own thread.
    std::thread::id callerThread = std::this_thread::get_id();
    bool onCallerThread = false;
  };
  // Static because the library may go on logging after the test has returned, and the callback
  // still writes through this pointer.
  static LogLines logged;
  // The most detailed level, so that the checks at the end see as many lines as possible.
  ASSERT_EQ(nuvari_config_set_log_level(config, NUVARI_LOG_DEBUG), NUVARI_OK);
  ASSERT_EQ(nuvari_config_set_log_callback(
                config,
                [](nuvari_log_level level, const char* message, void* user) {
                  auto* sink = static_cast<LogLines*>(user);
                  std::lock_guard<std::mutex> lock(sink->mutex);
                  // The message is copied into a string, so nothing depends on how long the
                  // library keeps the pointer valid.
                  sink->lines.emplace_back(static_cast<int>(level), message);
                  if (std::this_thread::get_id() == sink->callerThread) sink->onCallerThread = true;
                },
                &logged),
            NUVARI_OK);
  ASSERT_EQ(nuvari_start(config), NUVARI_OK);
  EXPECT_EQ(nuvari_start(config), NUVARI_OK);  // as for a link while the app runs
  EXPECT_EQ(nuvari_session_started(), 1);

  runBadCalls(config);
  // Freed while the library is running: the marker event after it shows that reporting doesn't
  // need the caller's handle.
  nuvari_config_free(config);
  // A good report made after all the bad ones. Its arrival shows that the library still works and
  // gives the test a point at which to look at what the service received.
  ASSERT_EQ(nuvari_event("marker", "{\"after\": \"bad input\"}"), NUVARI_OK);

  const nlohmann::json marker = svc.waitForEvents(1, "marker", 30s);
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["arguments"]["after"], "bad input");
  std::set<std::string> names;
  // Collects the names of all events received. An event that has no name would appear as an empty
  // string and fail the comparison as well.
  for (const nlohmann::json& e : svc.events()) names.insert(e.value("name", ""));
  EXPECT_EQ(names, std::set<std::string>{"marker"});

  // Callbacks arrive in their own time, so the test polls until both have run or 10 seconds have
  // passed. The exact counts are checked afterwards, where a missing call shows as 0 and a
  // repeated one as 2 or more.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((attributionCalls == 0 || ddlCalls == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The counter is shared by the whole process, so it also covers the calls made before the start
  // if that test ran in the same process.
  EXPECT_EQ(shortLinkCalls, 0);
  EXPECT_EQ(attributionCalls, 1);
  EXPECT_EQ(ddlCalls, 1);
  EXPECT_TRUE(ddlWasNull);  // the answer carried no deferred link
  // The library still takes reports after the callback threw.
  ASSERT_EQ(nuvari_event("after_callback", nullptr), NUVARI_OK);
  EXPECT_EQ(svc.waitForEvents(1, "after_callback", 30s).size(), 1u);

  // A line of the library's own log reaches the C callback with its level,
  // on the log thread, with the secret masked.
  log::write(NuvariLogLevel::Warn, "from the test, secret bad-secret");
  // The flush must come before the lock below. The log callback needs the same mutex to add its
  // line, so waiting for delivery while holding it would block both threads.
  log::flush();
  // Held to the end of the test, because a line added meanwhile could reallocate the vector and
  // invalidate the iterator and references used below.
  std::lock_guard<std::mutex> lock(logged.mutex);
  // The library's threads may have logged more since, so the line is looked
  // for rather than expected last.
  const auto fromTest = std::find_if(logged.lines.begin(), logged.lines.end(), [](const auto& line) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    return line.second.rfind("from the test", 0) == 0;
  });
  // Ends the test if the line is missing, since the next check dereferences the iterator.
  ASSERT_NE(fromTest, logged.lines.end());
  EXPECT_EQ(fromTest->first, NUVARI_LOG_WARN);
  EXPECT_FALSE(logged.onCallerThread);
  // Goes over all captured lines and not just the one written here, so the library's own messages
  // are held to the same rules: a level between the lowest and highest constant, and no secret in
  // the text.
  for (const auto& [level, message] : logged.lines) {
    EXPECT_GE(level, NUVARI_LOG_ERROR);
    EXPECT_LE(level, NUVARI_LOG_DEBUG);
    EXPECT_EQ(message.find("bad-secret"), std::string::npos) << message;
  }
  removeTree(root);
}

}  // namespace
}  // namespace nuvari::testing
