// The event thread's states, run by hand on an engine whose API thread is
// not started, with a frozen clock: what is stored, buffered, made ready and
// handed over, and when.
#include "delivery/event_thread.h"

#include <gtest/gtest.h>

#include "delivery/engine_support.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_gdpr_event.h"

namespace nuvari::testing {
namespace {

class EventThreadStates : public EngineTest {
 protected:
  // Batching on in both the facade and the thread, next deadline 30 s ahead,
  // a current session.
  void batchEvery30s(ZPEventThread& engine) {
    context().setBatchesEvents(true);
    context().setBatchInterval(30);
    engine.setBatchesEvents(true);
    engine.setBatchInterval(30);
    engine.setBatchTimestamp(clock().now() + 30);
    auto session = makeSession();
    context().setCurrentSession(session);
  }
  // Runs waitForEvents once per item queued now.
  std::vector<int> stateOnePasses(ZPEventThread& engine, size_t n) {
    std::vector<int> next;
    for (size_t i = 0; i < n; ++i) next.push_back(engine.waitForEvents());
    return next;
  }
};

TEST_F(EventThreadStates, RecoveryQueuesStoredSessionsThenEventsAndSendsThemInOrder) {
  auto s1 = makeSession(), s2 = makeSession();
  ASSERT_TRUE(s1->writeToDatabase(db()));
  ASSERT_TRUE(s2->writeToDatabase(db()));
  for (const char* name : {"E1", "E2", "E3"}) {
    ZPEvent e(kTestKey, kTestSecret, Map{{"name", Value(name)}});
    ASSERT_TRUE(e.writeToDatabase(db()));
  }
  ZPEventThread& engine = makeManualEngine();
  EXPECT_EQ(engine.recoverEvents(), 3);
  auto ready = engine.apiReadyEvents();
  ASSERT_EQ(ready.size(), 5u);
  EXPECT_EQ(dynamic_cast<ZPSession&>(*ready[0]).sessionId(), s1->sessionId());
  EXPECT_EQ(dynamic_cast<ZPSession&>(*ready[1]).sessionId(), s2->sessionId());
  EXPECT_EQ(nameOf(ready[2]), "E1");
  EXPECT_EQ(nameOf(ready[4]), "E3");
  // Rows of an earlier process: their counters may be stored.
  EXPECT_EQ(dynamic_cast<ZPSAPI&>(*ready[4]).retryCounter(), ZPSAPI::RetryCounter::ReadBack);

  eventQueue().push(std::make_shared<ControlWord>("boot"));
  EXPECT_EQ(engine.waitForResponse(), 2);
  EXPECT_EQ(engine.sendEvents(), 3);
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sent[i], ready[i]) << i;
  EXPECT_TRUE(engine.apiReadyEvents().empty());
}

TEST_F(EventThreadStates, WithoutBatchingAnArrivalIsStoredNumberedAndHandedOverAlone) {
  ZPEventThread& engine = makeManualEngine();
  auto e = push("level_done");
  EXPECT_EQ(engine.waitForEvents(), 2);
  EXPECT_GT(e->rowId(), 0);
  EXPECT_EQ(e->eventIndex(), 0);
  EXPECT_EQ(e->retryCount(), 0);
  EXPECT_EQ(db().countEvents(), 1);
  EXPECT_EQ(engine.apiReadyEvents().size(), 1u);
  EXPECT_EQ(engine.sendEvents(), 3);
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], e);

  // The next arrival takes the next index of the persisted counter.
  auto e2 = push("second");
  EXPECT_EQ(engine.waitForResponse(), 2);
  EXPECT_EQ(e2->eventIndex(), 1);
}

TEST_F(EventThreadStates, ArrivalsWaitingTogetherAreCommittedBeforeTheFirstIsHandled) {
  ZPEventThread& engine = makeManualEngine();
  std::vector<std::shared_ptr<ScriptedEvent>> events;
  for (int i = 0; i < 20; ++i) events.push_back(push("e" + std::to_string(i)));
  engine.waitForEvents();
  // One pull took all twenty: every one is stored and numbered in order.
  EXPECT_EQ(db().countEvents(), 20);
  for (int i = 0; i < 20; ++i) {
    EXPECT_GT(events[i]->rowId(), 0);
    EXPECT_EQ(events[i]->eventIndex(), i);
  }
  // They are still accepted one by one, in order.
  EXPECT_EQ(engine.apiReadyEvents().size(), 1u);
  for (int i = 1; i < 20; ++i) engine.waitForEvents();
  auto ready = engine.apiReadyEvents();
  ASSERT_EQ(ready.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ready[i], events[i]);
}

TEST_F(EventThreadStates, BatchingHoldsEventsUntilTheDeadlineThenSendsOneBatch) {
  ZPEventThread& engine = makeManualEngine();
  batchEvery30s(engine);
  push("E1");
  push("E2");
  push("E3");
  EXPECT_EQ(stateOnePasses(engine, 3), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(engine.apiBufferedEvents().size(), 3u);
  EXPECT_TRUE(handedOver().empty());

  clock().advance(30);
  EXPECT_EQ(engine.waitForEvents(), 2);
  EXPECT_EQ(engine.sendEvents(), 3);
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(memberNames(sent[0]), (std::vector<std::string>{"E1", "E2", "E3"}));
  EXPECT_DOUBLE_EQ(engine.batchTimestamp(), clock().now() + 30);
}

TEST_F(EventThreadStates, ARecordThatIsNotBatchableGoesAheadOfTheBatchAroundIt) {
  ZPEventThread& engine = makeManualEngine();
  batchEvery30s(engine);
  push("E1");
  push("X", {}, /*batchable=*/false);
  push("E2");
  stateOnePasses(engine, 3);
  clock().advance(31);
  ASSERT_EQ(engine.waitForEvents(), 2);
  engine.sendEvents();
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nameOf(sent[0]), "X");
  EXPECT_EQ(memberNames(sent[1]), (std::vector<std::string>{"E1", "E2"}));
}

TEST_F(EventThreadStates, AnEventThatFitsNoBatchIsHandedOverByItself) {
  ZPEventThread& engine = makeManualEngine();
  batchEvery30s(engine);
  const std::string huge = "{\"blob\":\"" + std::string(25000, 'a') + "\"}";
  eventQueue().push(std::make_shared<ScriptedEvent>("huge", std::vector<int32_t>{}, true, nullptr, huge));
  push("small");
  stateOnePasses(engine, 2);
  clock().advance(31);
  ASSERT_EQ(engine.waitForEvents(), 2);
  engine.sendEvents();
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nameOf(sent[0]), "huge");
  EXPECT_EQ(dynamic_cast<ZPBatchEvent*>(sent[0].get()), nullptr);
  EXPECT_EQ(memberNames(sent[1]), (std::vector<std::string>{"small"}));
}

TEST_F(EventThreadStates, EndSessionFlushesAtOnceInStateThreeButWaitsForTheDeadlineInStateOne) {
  for (bool stateThree : {true, false}) {
    SCOPED_TRACE(stateThree ? "state 3" : "state 1");
    engine_.reset();
    while (eventQueue().newPullWithTimeout(0)) {
    }
    ZPEventThread& engine = makeManualEngine();
    batchEvery30s(engine);
    push("E1");
    EXPECT_EQ(engine.waitForEvents(), 1);
    push("end_session");
    if (stateThree) {
      EXPECT_EQ(engine.waitForResponse(), 2);
    } else {
      EXPECT_EQ(engine.waitForEvents(), 1);
    }
    EXPECT_TRUE(engine.apiBufferedEvents().empty());
    EXPECT_EQ(engine.apiReadyEvents().size(), 2u);
    if (!stateThree) {
      clock().advance(30);
      EXPECT_EQ(engine.waitForEvents(), 2);
    }
    engine.sendEvents();
    auto sent = handedOver();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(memberNames(sent[0]), (std::vector<std::string>{"E1", "end_session"}));
  }
}

TEST_F(EventThreadStates, AFullBufferStoresButDoesNotHoldAndReadsBackWhenRoomFrees) {
  ZPEventThread& engine = makeManualEngine();
  batchEvery30s(engine);
  engine.setMaximumBufferSize(2);
  push("E1");
  push("E2");
  auto e3 = push("E3");
  stateOnePasses(engine, 3);
  EXPECT_GT(e3->rowId(), 0);
  EXPECT_EQ(db().countEvents(), 3);
  auto buffered = engine.apiBufferedEvents();
  ASSERT_EQ(buffered.size(), 2u);
  EXPECT_TRUE(engine.hasSpilledEvents());

  push("__iap__");
  engine.waitForEvents();
  auto ready = engine.apiReadyEvents();
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(nameOf(ready[2]), "__iap__");

  // The buffer has room again: E3 comes back from its row, once, and goes
  // out with the others at the deadline.
  clock().advance(30);
  ASSERT_EQ(engine.waitForEvents(), 2);
  engine.sendEvents();
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(memberNames(sent[0]), (std::vector<std::string>{"E1", "E2", "__iap__", "E3"}));
  EXPECT_EQ(dynamic_cast<ZPBatchEvent&>(*sent[0]).events()->back()->rowId(), e3->rowId());
  // Read back from its row, it still counts its first attempt in memory:
  // its delivery has no stored retry counter to remove.
  EXPECT_EQ(dynamic_cast<ZPBatchEvent&>(*sent[0]).events()->back()->retryCounter(),
            ZPSAPI::RetryCounter::Unwritten);
  eventQueue().push(std::make_shared<ControlWord>("boot"));
  engine.waitForResponse();
  EXPECT_FALSE(engine.hasSpilledEvents());
  EXPECT_TRUE(engine.apiBufferedEvents().empty());
}

TEST_F(EventThreadStates, BeyondTheMemoryCapEventsWaitInTheDatabaseAndComeBackInOrder) {
  constexpr size_t kCap = 8;
  ZPEventThread& engine = makeManualEngine(kCap);
  std::vector<std::shared_ptr<ScriptedEvent>> events;
  for (int i = 0; i < 30; ++i) events.push_back(push("e" + std::to_string(i)));
  // Without batching every arrival is made ready and handed over; the API
  // side never finishes here, so memory fills up to the cap.
  for (int pass = 0; pass < 30; ++pass) {
    int next = engine.waitForEvents();
    if (next == 2) engine.sendEvents();
    EXPECT_LE(engine.heldRecords(), kCap) << pass;
  }
  EXPECT_EQ(db().countEvents(), 30);
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), kCap);
  for (size_t i = 0; i < kCap; ++i) EXPECT_EQ(sent[i], events[i]);
  EXPECT_TRUE(engine.hasSpilledEvents());

  // The API side finishes everything it holds (as after delivery).
  auto& api = engine.apiThread();
  for (auto& item : sent) {
    dynamic_cast<ZPAPIDatabase&>(*item).deleteFromDatabase(db());
    api.ledger().finish(item.get());
    api.apiEventQueue().newPullWithTimeout(0);
  }
  eventQueue().push(std::make_shared<ControlWord>("boot"));
  ASSERT_EQ(engine.waitForResponse(), 2);
  engine.sendEvents();
  auto again = handedOver();
  ASSERT_EQ(again.size(), kCap);
  for (size_t i = 0; i < kCap; ++i) {
    EXPECT_EQ(nameOf(again[i]), "e" + std::to_string(kCap + i));
    // Read back from the row: a new object with the stored index.
    EXPECT_EQ(dynamic_cast<ZPSAPI&>(*again[i]).eventIndex(), static_cast<int64_t>(kCap + i));
  }
}

TEST_F(EventThreadStates, ConsentAndCustomUserIdRecordsSpillAndComeBackAsThemselvesInOrder) {
  constexpr size_t kCap = 4;
  ZPEventThread& engine = makeManualEngine(kCap);
  ZpUtils::setCustomUserId("player-1");
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back(push("e" + std::to_string(i))->name());
  eventQueue().push(std::make_shared<ZPGDPREvent>(kTestKey, kTestSecret, "consent"));
  eventQueue().push(std::make_shared<ZPCustomUserIdEvent>(kTestKey, kTestSecret));
  push("e6");
  for (int pass = 0; pass < 9; ++pass) {
    if (engine.waitForEvents() == 2) engine.sendEvents();
  }
  EXPECT_EQ(db().countEvents(), 9);
  auto sent = handedOver();
  ASSERT_EQ(sent.size(), kCap);
  ASSERT_TRUE(engine.hasSpilledEvents());
  auto& api = engine.apiThread();
  for (auto& item : sent) {
    dynamic_cast<ZPAPIDatabase&>(*item).deleteFromDatabase(db());
    api.ledger().finish(item.get());
    api.apiEventQueue().newPullWithTimeout(0);
  }
  ZpUtils::setCustomUserId("player-2");
  eventQueue().push(std::make_shared<ControlWord>("boot"));
  ASSERT_EQ(engine.waitForResponse(), 2);
  engine.sendEvents();
  // Read back from their rows, behind the events before them and ahead of
  // the one after.
  auto again = handedOver();
  ASSERT_EQ(again.size(), kCap);
  EXPECT_EQ(nameOf(again[0]), "e4");
  EXPECT_EQ(nameOf(again[1]), "e5");
  auto* consent = dynamic_cast<ZPGDPREvent*>(again[2].get());
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(consent->op(), "consent");
  EXPECT_EQ(consent->eventIndex(), 6);
  auto* custom = dynamic_cast<ZPCustomUserIdEvent*>(again[3].get());
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->idToSend(), "player-1");
  EXPECT_EQ(custom->eventIndex(), 7);
}

TEST_F(EventThreadStates, ASessionGoesToTheFrontWithoutWaitingForItsDeviceKeys) {
  ZPEventThread& engine = makeManualEngine();
  // State 3: in front of what is ready.
  auto e = push("E1");
  EXPECT_EQ(engine.waitForEvents(), 2);
  auto s = makeSession();
  eventQueue().push(s);
  clock().advance(100);
  EXPECT_EQ(engine.waitForResponse(), 2);
  auto ready = engine.apiReadyEvents();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0], s);
  EXPECT_EQ(ready[1], e);
  EXPECT_GT(s->rowId(), 0);
  EXPECT_DOUBLE_EQ(engine.heartbeatTimestamp(), clock().now() + 300);
  // State 1: no device keys are known (nothing was ever resolved), yet the
  // session is stored and ready at once; the API thread's identity gate
  // makes the exchanges.
  EXPECT_EQ(engine.sendEvents(), 3);
  auto s2 = makeSession();
  eventQueue().push(s2);
  EXPECT_EQ(engine.waitForEvents(), 2);
  ASSERT_EQ(engine.apiReadyEvents().size(), 1u);
  EXPECT_EQ(engine.apiReadyEvents()[0], s2);
  EXPECT_GT(s2->rowId(), 0);
}

TEST_F(EventThreadStates, HeartbeatsDoubleFrom300To26000AndANewSessionStartsAgain) {
  ZPEventThread& engine = makeManualEngine();
  auto arrive = [&] {
    auto s = makeSession();
    s->setSessionId(std::string("S"));
    context().setCurrentSession(s);
    eventQueue().push(s);
    engine.waitForResponse();
    engine.sendEvents();
    return clock().now();
  };
  double previous = arrive();
  std::vector<double> gaps;
  for (int i = 0; i < 10; ++i) {
    const double due = engine.heartbeatTimestamp();
    clock().advance(due - clock().now());
    EXPECT_EQ(engine.waitForEvents(), 2);
    auto ready = engine.apiReadyEvents();
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(nameOf(ready.front()), "heartbeat");
    EXPECT_EQ(dynamic_cast<ZPEvent&>(*ready.front()).rowId(), 0);  // never stored
    engine.sendEvents();
    gaps.push_back(due - previous);
    previous = due;
  }
  EXPECT_EQ(gaps, (std::vector<double>{300, 600, 1200, 2400, 4800, 9600, 19200, 26000, 26000, 26000}));
  EXPECT_EQ(db().countEvents(), 0);

  clock().advance(1000);
  const double t = arrive();
  EXPECT_DOUBLE_EQ(engine.heartbeatInterval(), 300);
  EXPECT_DOUBLE_EQ(engine.heartbeatTimestamp(), t + 300);

  // Without a current session no heartbeat is made.
  context().setCurrentSession(nullptr);
  clock().advance(400);
  const size_t before = handedOver().size();
  // The state waits for an arrival instead of spinning; "boot" ends the wait.
  eventQueue().push(std::make_shared<ControlWord>("boot"));
  engine.waitForEvents();
  EXPECT_TRUE(engine.apiReadyEvents().empty());
  EXPECT_EQ(handedOver().size(), before);
}

TEST_F(EventThreadStates, TheHandOverLedgerForgetsFinishedRecords) {
  ZPEventThread& engine = makeManualEngine();
  auto e = push("E1");
  engine.waitForEvents();
  engine.sendEvents();
  HandOverLedger& ledger = engine.apiThread().ledger();
  EXPECT_TRUE(ledger.everHandedOver());
  EXPECT_TRUE(ledger.contains(e.get()));
  EXPECT_EQ(ledger.recordsInFlight(), 1u);
  ledger.finish(e.get());
  EXPECT_FALSE(ledger.contains(e.get()));
  EXPECT_EQ(ledger.recordsInFlight(), 0u);
  // The decision "anything handed over" stays: state 3 keeps waiting.
  EXPECT_TRUE(ledger.everHandedOver());
  eventQueue().push(std::make_shared<ControlWord>("boot"));
  EXPECT_EQ(engine.waitForResponse(), 3);
}

}  // namespace
}  // namespace nuvari::testing
