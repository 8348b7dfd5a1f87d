// Aggregation of ad revenue. When the remote configuration asks for it, ad
// revenue is not sent per impression: NXBatchManager folds every report into
// one aggregate per ad platform, currency and send id, keeps the aggregates
// in the event database, and sends all aggregates of a period together in a
// sending run (at start and whenever the app moves to the background).
//
// Durability: admit() writes each report to the ad revenue journal before
// the reporting call returns; the fold, done on the ad revenue queue, stores
// the aggregate and the journal entry's id in one transaction. A launch
// folds what the journal holds and was not folded yet, so a report survives
// a kill at any instant and is counted once.
//
// Threads: any thread may call the class operations and admit(); folds and
// sending runs run on the platform's concurrent ad revenue queue, send
// answers on transport threads. The map lock guards the aggregates; the
// send-id gate orders folds against the send id's increment; the process
// gate lets one sending run proceed at a time.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admon/admon_event.h"
#include "admon/admon_journal.h"
#include "util/mutex.h"

namespace nuvari {

class ZPDB;

// Where the aggregation keeps its aggregates, its send id and its journal.
class NXBatchManagerPersistence {
 public:
  virtual ~NXBatchManagerPersistence() = default;
  // Store / rewrite / remove an aggregate; a report's journal id (when it
  // has one) is recorded as folded with the same commit.
  virtual void addEventToDB(NXAdmonEvent& event, const std::string& foldedReportId = "") = 0;
  virtual void updateEventToDB(NXAdmonEvent& event, const std::string& foldedReportId = "") = 0;
  virtual void deleteEventFromDB(NXAdmonEvent& event) = 0;
  // The stored aggregates, oldest first.
  virtual std::vector<std::shared_ptr<NXAdmonEvent>> getAllEvents() = 0;
  virtual int64_t getSendId() = 0;
  // Stores the send id plus one and returns it.
  virtual int64_t incSendId() = 0;
  // Gives the report a journal id and writes it to the journal; false when
  // it could not be written.
  virtual bool journalReport(NXAdmonEvent& event) = 0;
  // Reports in the journal that were never folded, oldest first.
  virtual std::vector<std::shared_ptr<NXAdmonEvent>> unfoldedReports() = 0;
  // Empties the journal and forgets the folded ids (call only while no
  // report waits to be folded).
  virtual void compactJournal() = 0;
};

class NXBatchManagerPersistantStorage final : public NXBatchManagerPersistence {
 public:
  // Over the event database (nullptr: nothing is stored); the journal is a
  // file beside the database.
  explicit NXBatchManagerPersistantStorage(ZPDB* database);
  void addEventToDB(NXAdmonEvent& event, const std::string& foldedReportId = "") override;
  void updateEventToDB(NXAdmonEvent& event, const std::string& foldedReportId = "") override;
  void deleteEventFromDB(NXAdmonEvent& event) override;
  std::vector<std::shared_ptr<NXAdmonEvent>> getAllEvents() override;
  int64_t getSendId() override;
  int64_t incSendId() override;
  bool journalReport(NXAdmonEvent& event) override;
  std::vector<std::shared_ptr<NXAdmonEvent>> unfoldedReports() override;
  void compactJournal() override;

 private:
  bool foldedReady();
  void markFolded(const std::string& id);
  ZPDB* const database_;
  AdmonJournal journal_;
};

class NXBatchManager : public std::enable_shared_from_this<NXBatchManager> {
 public:
  // Seconds a sending run waits for the answer of each aggregate.
  static constexpr double kSendWaitSeconds = 60.0;

  // The first call creates the process's manager over `storage` (loading
  // the stored aggregates and folding the journal); later calls return it
  // and ignore their argument, until resetBatchManager.
  static std::shared_ptr<NXBatchManager> setupBatchManager(std::shared_ptr<NXBatchManagerPersistence> storage);
  static void resetBatchManager();
  // The manager, or nullptr (with a diagnostic) before setup.
  static std::shared_ptr<NXBatchManager> instance();
  // Whether ad revenue goes to aggregation now: a manager exists, the
  // remote configuration asks for it, and conversion values are off, or
  // past their first window (version 4 or undecided), or more than a day
  // after the last conversion-value call (version 3).
  static bool canBatchAdmonEvents();

  explicit NXBatchManager(std::shared_ptr<NXBatchManagerPersistence> storage);

  // The aggregation key: compact JSON of "ad_platform", "ad_currency",
  // "pcc" (those the arguments hold) and "send_id".
  std::string buildBatchingKey(const NXAdmonEvent& event) const;
  // Journals the report (durable at return) and hands it to addToBatch on
  // the ad revenue queue. Never blocks on SQLite or the network.
  void admit(std::shared_ptr<NXAdmonEvent> event);
  // Folds the report into its aggregate (a new one takes the report's
  // fields and the next ad revenue event index). Blocks on SQLite.
  void addToBatch(std::shared_ptr<NXAdmonEvent> event);
  // Starts a sending run on the ad revenue queue and returns at once; a run
  // asked for while another waits to begin is the same run.
  void processEvents();
  // The sending run itself (blocks until every picked aggregate was
  // answered or waited for).
  void runSendingRun();
  void loadFromStorage();

  int64_t sendId() const;
  size_t aggregateCount() const;
  // Reports admitted and not folded yet.
  int64_t pendingReports() const;
  // Aggregates of earlier send ids not yet taken by the service (sent and
  // unanswered, or refused), plus one while a sending run waits or runs.
  size_t aggregatesDue() const;

 private:
  // Empties the journal when nothing waits to be folded.
  void compactWhenIdle();

  const std::shared_ptr<NXBatchManagerPersistence> storage_;
  mutable Mutex mapMutex_;
  std::map<std::string, std::shared_ptr<NXAdmonEvent>> eventsDictionary_ GUARDED_BY(mapMutex_);
  mutable std::mutex sendIdMutex_;
  int64_t sendId_ = 0;  // guarded by sendIdMutex_
  std::mutex processMutex_;
  std::atomic<bool> runQueued_{false};
  std::atomic<int> activeRuns_{0};
  mutable Mutex journalMutex_;
  int64_t pending_ GUARDED_BY(journalMutex_) = 0;
};

}  // namespace nuvari
