/*
 * Drives the simulated device from both sides: settings and setters script it, and the Platform's
 * runtime classes, pasteboard, lifecycle and dispatch queues show the effect. A SimulatedSandbox
 * builds device and platform from SimulatedDeviceSettings, and later setter calls change what the
 * platform reports. Web view completions and lifecycle events arrive through the main queue, so
 * the tests drain it before they look at the outcome.
 */
#include "platform/simulated/simulated_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/simulated_sandbox.h"

namespace nuvari::platform {
namespace {

using nuvari::testing::eventually;
using nuvari::testing::SimulatedSandbox;

// The rows are applied in order to one settings object, so a later row overrides an earlier one
// with the same key, and the checks at the end see what the last accepted row left.
TEST(SimulatedDeviceSettingsText, AppliesKnownKeysAndRejectsBadOnes) {
  SimulatedDeviceSettings s;
  struct Case {
    const char* key;
    const char* value;
    // The return value expected from applyDeviceSetting.
    bool ok;
  };
  // Order matters: several refused rows follow an accepted one for the same key, which lets the
  // final checks show that a refusal leaves the field alone.
  const Case cases[] = {
      {"system_version", "13.7", true},
      {"idiom", "1", true},
      {"idiom", "none", true},
      {"idiom", "x", false},
      {"idfv", "none", true},
      {"tracking", "3", true},
      {"tracking", "4", false},
      {"tracking", "none", true},
      {"attribution_token", "tok", true},
      {"attribution_errors", "2", true},
      {"attribution_errors", "-1", false},
      {"user_agent", "UA/1", true},
      {"user_agent_failures", "3", true},
      {"hw_machine", "iPad13,1", true},
      {"os_build", "20A362", true},
      {"country", "none", true},
      {"reachability", "wwan", true},
      {"reachability", "fast", false},
      {"pasteboard", "hello", true},
      {"pasteboard_web_url", "true", true},
      {"pasteboard_web_url", "maybe", false},
      {"store", "false", true},
      {"product_requests", "no", true},
      {"product_answer_delay", "2.5", true},
      {"product_answer_delay", "-1", false},
      {"product_answer_delay", "soon", false},
      {"no_such_key", "1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(applyDeviceSetting(s, c.key, c.value), c.ok) << c.key << "=" << c.value;
  EXPECT_EQ(s.systemVersion, "13.7");
  // Set to 1, cleared by "none", and still empty after the refused "x".
  EXPECT_EQ(s.interfaceIdiom, std::nullopt);
  EXPECT_EQ(s.identifierForVendor, std::nullopt);
  EXPECT_EQ(s.trackingStatus, std::nullopt);
  EXPECT_EQ(s.attributionToken, "tok");
  // Still 2 after the refused "-1".
  EXPECT_EQ(s.attributionErrorsBeforeSuccess, 2);
  EXPECT_EQ(s.webViewUserAgent, "UA/1");
  EXPECT_EQ(s.userAgentFailuresBeforeSuccess, 3);
  // "false" here and "no" for the product requests are both read as off.
  EXPECT_FALSE(s.hasStore);
  EXPECT_FALSE(s.productRequests);
  EXPECT_DOUBLE_EQ(s.productAnswerDelay, 2.5);
  EXPECT_EQ(s.hwMachine, "iPad13,1");
  EXPECT_EQ(s.osBuild, "20A362");
  EXPECT_EQ(s.countryCode, std::nullopt);
  // "wwan" sets two flags together, and the refused "fast" after it does not clear them.
  EXPECT_EQ(s.reachabilityFlags, kReachable | kIsWWAN);
  EXPECT_EQ(s.pasteboardString, "hello");
  EXPECT_TRUE(s.pasteboardHasWebURL);
}

TEST(SimulatedDevice, ClassesFollowTheScriptWhileRunning) {
  SimulatedSandbox sim;
  ObjectRuntime& runtime = *sim.platform().runtime;
  auto tracking = runtime.lookupClass("ATTrackingManager");
  ASSERT_TRUE(tracking);
  Invocation status{"trackingAuthorizationStatus", {}, {}, {}};
  // The class was looked up before this call, so the answer 3 below shows that the status is read
  // at invocation and not captured at lookup.
  sim.device().setTrackingStatus(3);
  ASSERT_TRUE(tracking->invoke(status));
  // any_cast needs the exact stored type; a result stored as int would throw here.
  EXPECT_EQ(std::any_cast<int64_t>(status.result), 3);
  Invocation unknown{"requestSomething", {}, {}, {}};
  // The return value says whether the selector was handled, so an unknown one gives false.
  EXPECT_FALSE(tracking->invoke(unknown));

  // Without a status the class itself is gone from the runtime, as on a system that lacks it.
  sim.device().setTrackingStatus(std::nullopt);
  EXPECT_EQ(runtime.lookupClass("ATTrackingManager"), nullptr);

  // The second argument is the number of calls that fail before the token is given out.
  sim.device().setAttributionToken("token-1", 1);
  auto attribution = runtime.lookupClass("AAAttribution");
  ASSERT_TRUE(attribution);
  Invocation first{"attributionTokenWithError:", {}, {}, {}};
  // A scripted failure still counts as a handled call: invoke returns true, and the failure is
  // reported in the error field with no result.
  ASSERT_TRUE(attribution->invoke(first));
  EXPECT_TRUE(first.error.has_value());
  EXPECT_FALSE(first.result.has_value());
  // A new Invocation keeps the first call's error out of this check.
  Invocation second{"attributionTokenWithError:", {}, {}, {}};
  ASSERT_TRUE(attribution->invoke(second));
  EXPECT_FALSE(second.error.has_value());
  EXPECT_EQ(std::any_cast<std::string>(second.result), "token-1");
  // The failed call is counted as well as the successful one.
  EXPECT_EQ(sim.device().attributionCalls(), 2);
}

TEST(SimulatedDevice, WebViewCompletesOnTheMainQueueAndCanFail) {
  SimulatedDeviceSettings settings;
  settings.webViewUserAgent = "UA/2";
  // The first evaluation fails and the second one answers.
  settings.userAgentFailuresBeforeSuccess = 1;
  SimulatedSandbox sim(settings);
  auto cls = sim.platform().runtime->lookupClass("WKWebView");
  ASSERT_TRUE(cls);
  auto view = cls->allocate();
  ASSERT_TRUE(view && view->respondsTo("initWithFrame:"));
  // The view counts as created after allocate alone; no initialiser has been invoked yet.
  EXPECT_EQ(sim.device().webViewsCreated(), 1);

  std::atomic<std::thread::id> mainThread;
  // Learns the main queue's thread from a block run on it, to compare with the threads the
  // completions record.
  sim.platform().dispatch->main().async([&] { mainThread = std::this_thread::get_id(); });
  sim.platform().dispatch->main().drain();

  struct Outcome {
    std::optional<std::string> result, error;
    std::thread::id thread;
  };
  // Sized up front because each completion keeps a reference to its element; growing the vector
  // later could move the elements away.
  std::vector<Outcome> outcomes(2);
  for (Outcome& o : outcomes) {
    Invocation eval{"evaluateJavaScript:completionHandler:", {}, {}, {}};
    eval.arguments.push_back(std::string("navigator.userAgent;"));
    eval.arguments.push_back(
        JavaScriptCompletion([&o](std::optional<std::string> r, std::optional<std::string> e) {
          o = {std::move(r), std::move(e), std::this_thread::get_id()};
        }));
    ASSERT_TRUE(view->invoke(eval));
    // Draining inside the loop delivers each completion before the next evaluation starts, so the
    // scripted failure belongs to the first outcome.
    sim.platform().dispatch->main().drain();
  }
  EXPECT_FALSE(outcomes[0].result);
  EXPECT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[1].result, "UA/2");
  EXPECT_FALSE(outcomes[1].error);
  for (const Outcome& o : outcomes) EXPECT_EQ(o.thread, mainThread.load());
  // Counts the failed evaluation too.
  EXPECT_EQ(sim.device().userAgentEvaluations(), 2);

  Invocation bad{"evaluateJavaScript:completionHandler:", {std::string("x")}, {}, {}};  // no completion
  EXPECT_FALSE(view->invoke(bad));
}

TEST(SimulatedDevice, PasteboardAndLifecycle) {
  SimulatedSandbox sim;
  Platform& p = sim.platform();
  ASSERT_TRUE(p.pasteboard);
  // The flag is the answer that web URL detection will give; it is set separately from the text.
  sim.device().setPasteboard("https://x.example/__nuvari_ddl__", true);
  EXPECT_EQ(p.pasteboard->string(), "https://x.example/__nuvari_ddl__");
  EXPECT_EQ(sim.device().pasteboardReads(), 1);
  // -1 means no answer yet, which keeps a missing answer apart from a negative one (0).
  std::atomic<int> answer{-1};
  p.pasteboard->detectProbableWebURL([&](bool detected) { answer = detected ? 1 : 0; });
  EXPECT_TRUE(eventually([&] { return answer.load() == 1; }));
  EXPECT_EQ(sim.device().pasteboardReads(), 1);  // detection does not read

  // The vector has no lock, so it is read only after the drain below.
  std::vector<LifecycleEvent> seen;
  p.lifecycle->subscribe([&](LifecycleEvent e) { seen.push_back(e); });
  sim.device().postLifecycle(LifecycleEvent::DidEnterBackground);
  sim.device().postLifecycle(LifecycleEvent::DidBecomeActive);
  p.dispatch->main().drain();
  // Compares whole vectors, so a lost, repeated or reordered event fails.
  EXPECT_EQ(seen, (std::vector<LifecycleEvent>{LifecycleEvent::DidEnterBackground,
                                               LifecycleEvent::DidBecomeActive}));

  SimulatedDeviceSettings none;
  // A device without a pasteboard gives a null pointer in the Platform, so users of that member
  // have to check it.
  none.hasPasteboard = false;
  SimulatedSandbox bare(none);
  EXPECT_EQ(bare.platform().pasteboard, nullptr);
}

}  // namespace
}  // namespace nuvari::platform
