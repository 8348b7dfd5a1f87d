// The session decisions: new, continued and resumed sessions across the
// background, relaunches, repeated starts, stopped tracking and the
// first-launch pasteboard check. The clock is frozen and moved by hand; the
// infrastructure is held so that what the facade queues can be read.
#include <gtest/gtest.h>

#include "facade/facade_fixture.h"
#include "facade/saved_session.h"
#include "links/links_utils.h"
#include "platform/linux/sqlite_kv_store.h"
#include "storage/zp_utils_prefs.h"

namespace nuvari::testing {
namespace {

// Moves a frozen clock by hand and checks when the facade starts a new session and when it goes on
// with the old one. The cases follow one pattern: start a session, leave it by going to the
// background or by a kill, let time pass, come back, and then compare session ids, session records
// and event numbers. Within a process the facade's own state decides, and after a relaunch the
// session saved on the data root does. A continued session queues no new record and keeps counting
// its events, while a new one queues a record and counts from 1 again. Later tests cover stopped
// tracking, starts with links and the pasteboard check.
class SessionTest : public FacadeFixture {};

TEST_F(SessionTest, FirstStartQueuesOneSessionRecordAndNumbersEventsFromOne) {
  EXPECT_FALSE(Nuvari::sessionStarted());
  Nuvari::startSession(kKey, kSecret);
  ASSERT_TRUE(Nuvari::sessionStarted());
  const auto sessions = queuedSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->sessionId().value_or(""), Nuvari::sessionID());
  EXPECT_EQ(sessions[0]->key(), kKey);
  EXPECT_EQ(Nuvari::apiKey(), kKey);

  // The clock moves only here, so both events lie exactly 2.5 seconds after the session's start,
  // which is what delta() reports.
  advance(2.5);
  Nuvari::event("first");
  Nuvari::event("second");
  const auto events = queuedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->sequence(), 1u);
  EXPECT_EQ(events[1]->sequence(), 2u);
  EXPECT_EQ(events[0]->sessionId().value_or(""), Nuvari::sessionID());
  EXPECT_DOUBLE_EQ(events[0]->delta(), 2.5);
}

struct BackgroundCase {
  // Seconds spent in the background. The test's name is made from the whole seconds, so two cases
  // must not share them.
  double seconds;
  // Whether the session from before is expected to go on.
  bool continues;
};

class BackgroundTest : public SessionTest, public ::testing::WithParamInterface<BackgroundCase> {};

TEST_P(BackgroundTest, ComingBackDecidesByTheTimeout) {
  Nuvari::startSession(kKey, kSecret);
  Nuvari::event("before");
  const std::string before = Nuvari::sessionID();

  background();
  advance(GetParam().seconds);
  foreground();
  Nuvari::event("after");

  const auto sessions = queuedSessions();
  const auto events = queuedEvents();
  // Two events in either outcome; the branches differ in the session and the number of the second
  // one.
  ASSERT_EQ(events.size(), 2u);
  if (GetParam().continues) {
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(Nuvari::sessionID(), before);
    // The count runs on: "before" was number 1, so "after" is number 2. In a new session it is
    // number 1 again.
    EXPECT_EQ(events[1]->sequence(), 2u);
    EXPECT_EQ(events[1]->sessionId().value_or(""), before);
  } else {
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(Nuvari::sessionID(), before);
    EXPECT_EQ(sessions[1]->sessionId().value_or(""), Nuvari::sessionID());
    EXPECT_EQ(events[1]->sequence(), 1u);
    EXPECT_EQ(events[1]->sessionId().value_or(""), Nuvari::sessionID());
  }
}

// The limit itself still belongs to the session: with the default timeout 60 seconds continue it
// and 61 do not.
INSTANTIATE_TEST_SUITE_P(Timeout, BackgroundTest,
                         ::testing::Values(BackgroundCase{30, true}, BackgroundCase{60, true},
                                           BackgroundCase{61, false}),
                         [](const ::testing::TestParamInfo<BackgroundCase>& p) { return std::to_string(static_cast<int>(p.param.seconds)) + "s"; });

TEST_F(SessionTest, ShorterTimeoutAppliesToTheNextDecision) {
  Nuvari::startSession(kKey, kSecret);
  // 11 seconds would be well within the default, so the second session record comes from the new
  // limit, set while the session was already running.
  Nuvari::setSessionTimeout(10);
  background();
  advance(11);
  foreground();
  EXPECT_EQ(queuedSessions().size(), 2u);
}

TEST_F(SessionTest, KilledInBackgroundAndRelaunchedWithinTimeoutContinuesSavedSession) {
  Nuvari::startSession(kKey, kSecret);
  advance(5);
  Nuvari::event("one");
  Nuvari::event("two");
  const std::string id = Nuvari::sessionID();
  // Read before the relaunch, because launch() clears the records collected so far.
  const double startedAt = queuedSessions().at(0)->timestamp();
  background();

  relaunchAfter(20);
  Nuvari::startSession(kKey, kSecret);

  EXPECT_TRUE(Nuvari::sessionStarted());
  EXPECT_TRUE(queuedSessions().empty()) << "a continued session is not announced";
  EXPECT_EQ(Nuvari::sessionID(), id);
  // No record was queued, so the restored session is read from the shared context. Its timestamp
  // must be the original start, not the time of the relaunch.
  std::shared_ptr<ZPSession> current = SessionContext::shared().currentSession();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->sessionId().value_or(""), id);
  EXPECT_DOUBLE_EQ(current->timestamp(), startedAt);

  Nuvari::event("three");
  const auto events = queuedEvents();
  ASSERT_EQ(events.size(), 1u);
  // The event counter survives the kill with the session: "one" and "two" were numbers 1 and 2.
  EXPECT_EQ(events[0]->sequence(), 3u);
  EXPECT_EQ(events[0]->sessionId().value_or(""), id);
  // 5 seconds before the background and 20 seconds until the relaunch give 25.
  EXPECT_DOUBLE_EQ(events[0]->delta(), 25.0);  // from the session's own start
}

struct RelaunchCase {
  const char* name;
  // Seconds between the kill and the next launch.
  double after;
  // When false, the app goes to the background without a session, so there is none to continue.
  bool sessionBeforeBackground;
  // Whether the relaunched app is expected to take up the saved session.
  bool continues;
};

class RelaunchTest : public SessionTest, public ::testing::WithParamInterface<RelaunchCase> {};

TEST_P(RelaunchTest, RelaunchDecides) {
  const RelaunchCase& c = GetParam();
  if (c.sessionBeforeBackground) Nuvari::startSession(kKey, kSecret);
  Nuvari::event("x");
  // Empty when no session was started; the event above is then ignored as well.
  const std::string before = Nuvari::sessionID();
  background();

  relaunchAfter(c.after);
  Nuvari::startSession(kKey, kSecret);
  ASSERT_TRUE(Nuvari::sessionStarted());
  if (c.continues) {
    EXPECT_TRUE(queuedSessions().empty());
    EXPECT_EQ(Nuvari::sessionID(), before);
  } else {
    // queued() knows only this launch's records, so a single record is the new session's and not
    // one from before the kill.
    ASSERT_EQ(queuedSessions().size(), 1u);
    EXPECT_NE(Nuvari::sessionID(), before);
    EXPECT_EQ(queuedSessions()[0]->key(), kKey);
    Nuvari::event("y");
    EXPECT_EQ(queuedEvents().at(0)->sequence(), 1u);
  }
}

// The limits are the same as for a return from the background. The last case lies within the
// timeout, so only the lack of a saved session makes it start a new one.
INSTANTIATE_TEST_SUITE_P(Cases, RelaunchTest,
                         ::testing::Values(RelaunchCase{"Within", 20, true, true},
                                           RelaunchCase{"AtTheTimeout", 60, true, true},
                                           RelaunchCase{"AfterTheTimeout", 61, true, false},
                                           RelaunchCase{"NoSessionWasSaved", 20, false, false}),
                         [](const ::testing::TestParamInfo<RelaunchCase>& p) { return std::string(p.param.name); });

TEST_F(SessionTest, StartingTwiceStartsOneSession) {
  Nuvari::startSession(kKey, kSecret);
  const std::string id = Nuvari::sessionID();
  Nuvari::startSession(kKey, kSecret);
  // A different key does not replace the running session: id and key both stay those of the first
  // start.
  Nuvari::startSession("other-key", "other-secret");
  EXPECT_EQ(queuedSessions().size(), 1u);
  EXPECT_EQ(Nuvari::sessionID(), id);
  EXPECT_EQ(Nuvari::apiKey(), kKey);
}

TEST_F(SessionTest, StartThroughConfigRoutesToThePlainStart) {
  EXPECT_FALSE(Nuvari::start(nullptr));
  EXPECT_FALSE(Nuvari::sessionStarted());
  auto config = NuvariConfig::create(kKey, kSecret);
  // Without a links handler the result is true for a config that was accepted. The null config
  // above gives false and starts nothing.
  EXPECT_TRUE(Nuvari::start(config));
  EXPECT_EQ(queuedSessions().size(), 1u);
  EXPECT_EQ(ZpUtils::getNuvariConfig(), config);
}

TEST_F(SessionTest, EmptyKeyOrSecretStartsNothing) {
  // The result is true although nothing starts, so callers have to ask sessionStarted() to learn
  // about the session.
  EXPECT_TRUE(Nuvari::start(NuvariConfig::create("", kSecret)));
  Nuvari::startSession(kKey, "");
  EXPECT_FALSE(Nuvari::sessionStarted());
  EXPECT_FALSE(SessionContext::shared().eventQueue());
}

TEST_F(SessionTest, StoppedTrackingRemembersTheKeyAndResumingStartsTheSession) {
  // The stop comes before the first start, so startSession() may only remember key and secret.
  Nuvari::stopAllTracking();
  Nuvari::startSession(kKey, kSecret);
  EXPECT_FALSE(Nuvari::sessionStarted());
  Nuvari::event("ignored");
  EXPECT_TRUE(queued().empty());

  // Resuming starts the session with the remembered pair; the app does not have to call
  // startSession() again.
  Nuvari::resumeAllTracking();
  EXPECT_FALSE(Nuvari::isAllTrackingStopped());
  ASSERT_TRUE(Nuvari::sessionStarted());
  ASSERT_EQ(queuedSessions().size(), 1u);
  EXPECT_EQ(queuedSessions()[0]->key(), kKey);
  EXPECT_EQ(queuedSessions()[0]->secret(), kSecret);
}

TEST_F(SessionTest, StopHoldsAcrossRelaunchesAndResumeInARunningSessionStartsNoNewOne) {
  Nuvari::startSession(kKey, kSecret);
  Nuvari::stopAllTracking();
  Nuvari::event("ignored");
  Nuvari::endSession();
  EXPECT_TRUE(queuedEvents().empty());
  Nuvari::resumeAllTracking();
  // A session was already running when tracking was stopped, so resuming goes on with it and adds
  // no second record.
  EXPECT_EQ(queuedSessions().size(), 1u);

  Nuvari::stopAllTracking();
  // 120 seconds are past the timeout, so a start would normally open a new session. The stop is
  // stored on the data root and still prevents it.
  relaunchAfter(120);
  EXPECT_TRUE(Nuvari::isAllTrackingStopped());
  Nuvari::startSession(kKey, kSecret);
  EXPECT_FALSE(Nuvari::sessionStarted());
}

TEST_F(SessionTest, StopSwitchedByAnAppExtensionIsSeenWhileTheAppRuns) {
  constexpr const char* kGroup = "group.com.example.shared";
  auto config = NuvariConfig::create(kKey, kSecret);
  config->setSupportAppExtension(true);
  // With extension support and a group name, the stop switch is kept in the group's store, where
  // both processes can reach it.
  config->setAppGroupName(std::string(kGroup));
  ASSERT_TRUE(Nuvari::start(config));
  ASSERT_TRUE(Nuvari::sessionStarted());
  Nuvari::event("before");
  EXPECT_FALSE(Nuvari::isAllTrackingStopped());

  // The extension writes the group's store through a connection of its own,
  // as another process does.
  auto extension = platform::makeFileKeyValueStoreProvider("", root() + "/Library/Group Containers");
  // The provider is opened on the folder that holds the app's group containers, so both sides use
  // the same stored data.
  platform::KeyValueStore& group = extension->suite(kGroup);
  group.set("nuvari__stop_all_tracking", Value(true));
  // The switch must be read again for each check; a value remembered from the start would miss the
  // change.
  EXPECT_TRUE(Nuvari::isAllTrackingStopped());
  Nuvari::event("while_stopped");
  group.set("nuvari__stop_all_tracking", Value(false));
  EXPECT_FALSE(Nuvari::isAllTrackingStopped());
  Nuvari::event("after");

  std::vector<std::string> names;
  for (const auto& e : queuedEvents()) names.push_back(e->name());
  // The event made during the stop is dropped, not held back until tracking resumes.
  EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));
}

TEST_F(SessionTest, SavedSessionIsAbsentWhenNothingOrNoSessionWasSaved) {
  EXPECT_FALSE(ZpUtils::getSavedSession(kKey, kSecret));
  // Saving without a session must also read back as no session, not as an empty one.
  ZpUtils::saveCurrentSession(nullptr);
  EXPECT_FALSE(ZpUtils::getSavedSession(kKey, kSecret));

  Nuvari::startSession(kKey, kSecret);
  ZpUtils::saveCurrentSession(SessionContext::shared().currentSession().get());
  // Key and secret are taken from the caller and only the session itself from the store: the saved
  // id comes back with the key "k2".
  std::shared_ptr<ZPSession> saved = ZpUtils::getSavedSession("k2", "s2");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sessionId().value_or(""), Nuvari::sessionID());
  EXPECT_EQ(saved->key(), "k2");
}

TEST_F(SessionTest, LaunchUrlWithReferralHostMarksReferral) {
  // The host part of the URL, "zprefer", marks the referral. The session starts as usual.
  Nuvari::startSession(kKey, kSecret, Map{{Nuvari::kLaunchOptionsURLKey, "myapp://zprefer/path?x=1"}});
  EXPECT_TRUE(Nuvari::sessionStarted());
  EXPECT_TRUE(NuvariInternal::referred());
}

TEST_F(SessionTest, LinksHandlerWithLaunchLinkStartsANewSessionEvenWithinTheTimeout) {
  Nuvari::startSession(kKey, kSecret);
  background();
  // 10 seconds are within the timeout, so a plain start would continue the saved session here.
  relaunchAfter(10);
  const bool opened = Nuvari::startSession(kKey, kSecret, Map{{Nuvari::kLaunchOptionsURLKey, "https://app.example/x"}},
                                           [](const NuvariLinkParams&) {});
  EXPECT_TRUE(opened);
  EXPECT_EQ(queuedSessions().size(), 1u) << "no saved session is continued on the link path";
  EXPECT_EQ(NuvariLinksUtils::instance().getNuvariLink().value_or(""), "https://app.example/x");
  // A second link start in the same process does nothing.
  EXPECT_FALSE(Nuvari::startSession(kKey, kSecret, Map{{Nuvari::kLaunchOptionsURLKey, "https://app.example/y"}},
                                    [](const NuvariLinkParams&) {}));
  EXPECT_EQ(queuedSessions().size(), 1u);
}

TEST_F(SessionTest, LinksHandlerWithoutLinkReturnsFalseAndStartsNormally) {
  const bool opened = Nuvari::startSession(kKey, kSecret, Map{}, [](const NuvariLinkParams&) {});
  // False means that no link opened the app; the session is started all the same.
  EXPECT_FALSE(opened);
  EXPECT_EQ(queuedSessions().size(), 1u);
  EXPECT_FALSE(Nuvari::startSession(kKey, kSecret, Map{}, [](const NuvariLinkParams&) {}));
}

TEST_F(SessionTest, EndSessionNeedsARunningInfrastructure) {
  Nuvari::endSession();  // before any session
  Nuvari::startSession(kKey, kSecret);
  Nuvari::endSession();  // the infrastructure is held: no event thread
  EXPECT_TRUE(queuedEvents().empty());
}

// The first-launch pasteboard check on the simulated phone.
struct PasteboardCase {
  const char* name;
  // Decides how the pasteboard is checked: the older version reads its text directly, the newer
  // one first asks whether it holds a web URL.
  const char* systemVersion;
  // Whether the app's config allows the check at all.
  bool clipboardAttribution;
  // When false, the first-install mark is cleared before the start.
  bool firstInstall;
  // What the simulated detection answers; the older version does not ask it.
  bool detectsWebURL;
  // Counts reads of the text. A detection that finds nothing leaves it at 0.
  int expectedReads;
};

class PasteboardTest : public SessionTest, public ::testing::WithParamInterface<PasteboardCase> {};

TEST_P(PasteboardTest, ReadsTheMarkerOnlyWhenAllowed) {
  const PasteboardCase& c = GetParam();
  deviceSettings().systemVersion = c.systemVersion;
  deviceSettings().pasteboardString = "https://l.example/x?__nuvari_ddl__=abc";
  deviceSettings().pasteboardHasWebURL = c.detectsWebURL;
  relaunchAfter(0);  // applies the device settings
  // A new data root counts as a first install. The mark is cleared after the relaunch and before
  // the start that looks at it.
  if (!c.firstInstall) ZpUtils::clearFirstInstall();

  auto config = NuvariConfig::create(kKey, kSecret);
  config->setClipboardAttribution(c.clipboardAttribution);
  Nuvari::start(config);
  // The decision may run on the platform's detection thread.
  // The session is marked started a moment before its record is queued.
  ASSERT_TRUE(eventually([this] { return queuedSessions().size() == 1u; }));
  // Compared only once the session record is queued, since the decision about reading comes before
  // it and may be made on another thread.
  EXPECT_EQ(device().pasteboardReads(), c.expectedReads);
}

// The first and third cases differ only in the system version, which turns one read into none. The
// last two change one flag each from the first case, so each flag alone is enough to prevent the
// read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasteboardTest,
    ::testing::Values(PasteboardCase{"OldSystemReadsAtOnce", "13.7", true, true, false, 1},
                      PasteboardCase{"NewSystemDetectsAWebUrl", "17.2", true, true, true, 1},
                      PasteboardCase{"NewSystemDetectsNothing", "17.2", true, true, false, 0},
                      PasteboardCase{"NotAllowed", "13.7", false, true, false, 0},
                      PasteboardCase{"NotTheFirstRun", "13.7", true, false, false, 0}),
    [](const ::testing::TestParamInfo<PasteboardCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nuvari::testing
