// Device identity and the session start against the stand-in measurement
// service, which checks every signature: first install, the service's
// signature, re-keying, and a service that assigns its own device id.
#include <gtest/gtest.h>

#ifdef NUVARI_SERVICE_BINARY

#include "identity/identity_fixture.h"
#include "nuvari_service/client.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

// Runs the gate and the session start against a separate service process that judges each request
// itself, in place of answers written in the test. One process serves the whole suite; SetUp
// resets it and points the API at its two base URLs before each test. Tests then go through the
// gate, start a session and read back the requests the service recorded, together with its
// verdicts. Two accounts are registered, and the ndid one makes the service assign its own device
// id.
constexpr const char* kNdidKey = "ndid-key";
constexpr const char* kNdidSecret = "ndid-secret";

class IdentityServiceTest : public IdentityTest {
 protected:
  static void SetUpTestSuite() {
    service::ServiceSettings settings;
    settings.binary = NUVARI_SERVICE_BINARY;
    // Each account is a key, its secret and a flag; the flag is true for the account whose resolve
    // is answered with an assigned device id.
    settings.accounts = {{kKey, kSecret, false}, {kNdidKey, kNdidSecret, true}};
    service_ = std::make_unique<service::ServiceProcess>(settings);
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    // The base fixture goes first, so the URLs set below are the ones left in force for the test.
    IdentityTest::SetUp();
    ASSERT_TRUE(service_->running()) << service_->error();
    ASSERT_TRUE(service_->reset());
    ASSERT_TRUE(setApiBaseUrls(service_->mainBase(), service_->alternateBase()));
  }

  static SessionStartRecord record() {
    SessionStartRecord rec;
    rec.appVersion = "2.0";
    rec.timestamp = platform::current().clock->now();
    rec.sessionId = "S-svc";
    rec.eventIndex = 1;
    rec.payload.set("global_properties", Map{});
    return rec;
  }

  // Gives an empty object when nothing was recorded, because back() on an empty array is
  // undefined. EXPECT is used since gtest's ASSERT macros need a function that returns void.
  static json lastQuery(const std::string& endpoint) {
    json recorded = service_->requests(endpoint);
    if (recorded.empty()) return json::object();
    EXPECT_EQ(recorded.back()["verdict"], "accepted") << recorded.back().dump();
    return recorded.back()["query"];
  }

  // Static because the suite-level functions create and destroy it. It hides the base fixture's
  // member of the same name, so service_ in these tests means the process.
  static inline std::unique_ptr<service::ServiceProcess> service_;
};

TEST_F(IdentityServiceTest, FirstInstallIsConfirmedAndSignedStartsAreAccepted) {
  ASSERT_TRUE(passGate());
  json resolve = lastQuery("resolve");
  EXPECT_EQ(resolve["k"], "ZPID");
  std::optional<ZpDeviceKey> key = ZpID::canonicalKey();
  ASSERT_TRUE(key && key->complete());
  EXPECT_EQ(key->keySpace(), "ZPID");
  // The service confirmed the random key it was sent, so the key's id equals the one in the
  // request.
  EXPECT_EQ(key->uniqueId(), resolve["u"].get<std::string>());

  std::optional<Value> answer = ZpID::startSession(record(), kKey, kSecret);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get("status")->stringOr(""), "ok");
  // The resolve answer's "csign" already signed the key.
  EXPECT_TRUE(key->signature());
  EXPECT_EQ(lastQuery("start")["cr"], "0");
  EXPECT_EQ(lastQuery("start")["u"], *key->uniqueId());
}

TEST_F(IdentityServiceTest, StartRefusalNamingAnotherKeyReKeys) {
  ASSERT_TRUE(passGate());
  // The scripted body answers one start only; the repeat under SVC:42 gets the service's regular
  // "ok".
  ASSERT_TRUE(service_->script("start", json{{"body", {{"status", "error"}, {"k", "SVC"}, {"u", "42"}}}}));

  std::optional<Value> answer = ZpID::startSession(record(), kKey, kSecret);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get("status")->stringOr(""), "ok");
  json starts = service_->requests("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["query"]["k"], "SVC");
  EXPECT_EQ(starts[1]["query"]["u"], "42");
  EXPECT_EQ(canonicalText(), "SVC:42");
}

TEST_F(IdentityServiceTest, AssignedDeviceIdEndsResolvingForGood) {
  // initKey is false while no identity is loaded, and loadDeviceKeys then does the work. The
  // fixture's passGate() takes no pair, so this account spells the step out.
  ASSERT_TRUE(ZpID::initKey(kNdidKey, kNdidSecret) || ZpID::loadDeviceKeys());
  std::optional<ZpDeviceKey> key = ZpID::canonicalKey();
  ASSERT_TRUE(key && key->complete());
  EXPECT_EQ(key->keySpace(), "ndid");
  const size_t resolves = service_->requests("resolve").size();

  // A relaunch: the stored device id is used without asking the service.
  ZpID::resetForTesting();
  ASSERT_TRUE(ZpID::initKey(kNdidKey, kNdidSecret) || ZpID::loadDeviceKeys());
  EXPECT_EQ(service_->requests("resolve").size(), resolves);
  EXPECT_EQ(ZpID::uniqueId(), key->uniqueId());

  ASSERT_TRUE(ZpID::startSession(record(), kNdidKey, kNdidSecret));
  json start = lastQuery("start");
  EXPECT_EQ(start["u"], *key->uniqueId());
}

}  // namespace
}  // namespace nuvari::testing

#endif  // NUVARI_SERVICE_BINARY
