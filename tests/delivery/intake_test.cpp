// The intake and the journal under the event thread: records pushed by the
// app's side come out of the journal in order into the database, with their
// journal position, and the checkpoint follows; what a killed process left
// is stored once however often it is replayed; records a killed process
// numbered but never stored keep their event indexes.
#include "delivery/event_intake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "delivery/engine_support.h"
#include "requests/zp_gdpr_event.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;

class IntakeTest : public EngineTest {
 protected:
  // The app's process starting: the intake over a fresh queue, with the
  // journal of this install.
  EventIntake& openIntake() {
    auto queue = std::make_shared<Queue>();
    context().setEventQueue(queue);
    intake_ = EventIntake::open(queue, journalDir());
    EXPECT_TRUE(intake_->journal());
    ZPEventThread::takeUpNumbering(*intake_);
    context().setIntake(intake_);
    return *intake_;
  }
  // The process ends (as by a kill: nothing is flushed or checkpointed).
  void endProcess() {
    engine_.reset();
    context().setIntake(nullptr);
    intake_.reset();
    ZPDB::resetForTesting();
    ZPDB::initWithKey(kTestKey, kTestSecret);
  }
  static std::string journalDir() { return ZPDB::journalDirectory(kTestSecret); }

  std::shared_ptr<ZPEvent> event(const std::string& name) {
    return std::make_shared<ZPEvent>(kTestKey, kTestSecret,
                                     Map{{"sessionId", "S1"}, {"name", name}, {"arguments", "{\"a\":1}"}});
  }
  // A manual engine's first states: what was stored comes back, then one
  // pass takes what the journal holds (a control word makes sure the pass
  // does not wait for the frozen clock when nothing is left to take).
  void storeAll(ZPEventThread& engine) {
    engine.recoverEvents();
    eventQueue().push(std::make_shared<ControlWord>("boot"));
    engine.waitForEvents();
    acceptTaken(engine);
  }
  // Accepts what the last pass took along (stored already) without waiting.
  static void acceptTaken(ZPEventThread& engine) {
    while (engine.recordsInMemory() > engine.heldRecords()) engine.waitForEvents();
  }

  std::shared_ptr<EventIntake> intake_;
};

TEST_F(IntakeTest, RecordsGoFromTheJournalIntoTheDatabaseInOrderAndTheCheckpointFollows) {
  EventIntake& intake = openIntake();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(intake.push(event("e" + std::to_string(i))));
  EXPECT_TRUE(intake.push(std::make_shared<ZPGDPREvent>(kTestKey, kTestSecret, "consent")));
  EXPECT_TRUE(intake.durable());
  EXPECT_EQ(eventQueue().count(), 1u) << "one wake, not one item per record";
  EXPECT_FALSE(intake.allTaken());

  ZPEventThread& engine = makeManualEngine();
  EXPECT_EQ(engine.recoverEvents(), 1);
  EXPECT_EQ(engine.waitForEvents(), 2);
  EXPECT_TRUE(intake.allTaken());
  // One pass took all six and stored them before it went on.
  EXPECT_EQ(db().countEvents(), 6);
  acceptTaken(engine);
  std::vector<std::string> names;
  for (auto& e : db().events()) names.push_back(e->name());
  EXPECT_EQ(names, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "GDPREvent"}));
  EXPECT_EQ(db().storedJournalIds(0).size(), 6u);
  EXPECT_EQ(intake.journal()->checkpointed(), intake.journal()->readPosition());
  // Handed on in the same order, with consecutive indexes.
  auto ready = engine.apiReadyEvents();
  ASSERT_EQ(ready.size(), 6u);
  for (size_t i = 1; i < ready.size(); ++i) {
    auto* a = dynamic_cast<ZPSAPI*>(ready[i - 1].get());
    auto* b = dynamic_cast<ZPSAPI*>(ready[i].get());
    EXPECT_EQ(*b->eventIndex(), *a->eventIndex() + 1);
  }
}

TEST_F(IntakeTest, WhatAKilledProcessStoredButDidNotCheckpointIsStoredOnceHoweverOftenItIsReplayed) {
  EventIntake& intake = openIntake();
  for (int i = 0; i < 10; ++i) intake.push(event("once" + std::to_string(i)));
  // The journal as it is on disk now (entries, no checkpoint) is what a
  // kill between the commit and the checkpoint leaves behind.
  const std::string copy = sandbox_->root() + "/journal-before-checkpoint";
  fs::copy(journalDir(), copy, fs::copy_options::recursive);
  storeAll(makeManualEngine());
  ASSERT_EQ(db().countEvents(), 10);
  endProcess();

  for (int launch = 0; launch < 2; ++launch) {
    fs::remove_all(journalDir());
    fs::copy(copy, journalDir(), fs::copy_options::recursive);
    openIntake();
    ZPEventThread& engine = makeManualEngine();
    storeAll(engine);
    EXPECT_EQ(db().countEvents(), 10) << "launch " << launch;
    EXPECT_EQ(engine.apiReadyEvents().size(), 10u) << "the rows read back, nothing else";
    endProcess();
  }
}

TEST_F(IntakeTest, RecordsAKilledProcessNumberedButNeverStoredKeepTheirIndexes) {
  EventIntake& intake = openIntake();
  std::vector<JournalId> ids;
  for (int i = 0; i < 4; ++i) intake.push(event("numbered" + std::to_string(i)));
  endProcess();
  {
    // The killed process had given them indexes 40 to 43 and noted that;
    // its counter never reached the file.
    auto journal = Journal::open(journalDir());
    ASSERT_TRUE(journal);
    journal->read(SIZE_MAX, [&](const JournalEntry& e) { ids.push_back(e.id); });
    ASSERT_EQ(ids.size(), 4u);
    journal->note({ids.front(), ids.back(), 40, 4});
  }
  NuvariUserDefaultsManager::setInteger(7, ZpUtils::kEventIndexKey);

  openIntake();
  EXPECT_EQ(NuvariUserDefaultsManager::getInteger(ZpUtils::kEventIndexKey), 44) << "the counter moved past them";
  storeAll(makeManualEngine());
  std::vector<int64_t> indexes;
  for (auto& e : db().events()) indexes.push_back(*e->eventIndex());
  EXPECT_EQ(indexes, (std::vector<int64_t>{40, 41, 42, 43}));
  intake_->push(event("next"));
  engine_->waitForEvents();
  acceptTaken(*engine_);
  EXPECT_EQ(*db().events().back()->eventIndex(), 44);
}

TEST_F(IntakeTest, WithoutAJournalRecordsWaitInTheQueue) {
  // The journal's directory cannot be made: a file is in its way.
  fs::create_directories(fs::path(journalDir()).parent_path());
  std::ofstream(journalDir()) << "in the way";
  auto queue = std::make_shared<Queue>();
  context().setEventQueue(queue);
  auto intake = EventIntake::open(queue, journalDir());
  EXPECT_FALSE(intake->journal());
  EXPECT_FALSE(intake->push(event("in_memory")));
  EXPECT_FALSE(intake->durable());
  EXPECT_EQ(queue->count(), 1u);
  EXPECT_TRUE(intake->allTaken());
}

}  // namespace
}  // namespace nuvari::testing
