// The facade's reporting surface: events, revenue and the batch controls.
// Every operation runs on the caller's thread, reads the session values as
// whole values and only pushes onto the event queue; nothing here waits for
// storage or the network.
#include "admon/batch_manager.h"
#include "config/config_manager.h"
#include "delivery/event_thread.h"
#include "delivery/queue.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "platform/platform.h"
#include "requests/zp_event.h"
#include "requests/zp_session.h"
#include "skan/skan_manager.h"
#include "storage/zp_utils_prefs.h"
#include "store/zp_store.h"
#include "util/json.h"
#include "util/log.h"

namespace nuvari {

namespace {

constexpr const char* kIsRevenueEvent = "is_revenue_event";
constexpr const char* kDefaultRevenueName = "__iap__";
constexpr const char* kAdRevenueEventName = "__ADMON_USER_LEVEL_REVENUE__";

// An absent key reads as false, the same as a present value whose boolValue() is false, so callers
// need no separate test for presence.
bool readsTrue(const Map& args, std::string_view key) {
  const Value* v = args.find(key);
  return v != nullptr && v->boolValue();
}

// Absent and null both give no number. There is no type check as in readText: whatever is not null
// goes through doubleValue().
std::optional<double> readNumber(const Map& args, std::string_view key) {
  const Value* v = args.find(key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return v->doubleValue();
}

std::optional<std::string> readText(const Map& args, std::string_view key) {
  const Value* v = args.find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return *v->string();
}

// Adds a revenue event's amount to the conversion-value revenue totals.
void addToRevenueTotals(const Map& args) {
  // Ad revenue has its own amount and currency keys and is told apart from purchases by the last
  // argument. The return keeps it from being added a second time by the purchase branch below.
  if (readsTrue(args, "is_admon_revenue")) {
    SkanManager::addToTotalRevenue(readNumber(args, "ad_revenue"), readText(args, "ad_currency"), true);
    return;
  }
  // The first source that applies decides, with no falling back: original_price when ptc is true,
  // else r when that key is present, even as null, else pp times pq. With pp 2.5 and pq 3 and no
  // r, the amount is 7.5; without pq the quantity counts as 1 and it is 2.5. When nothing applies
  // the amount stays empty and is passed on that way.
  std::optional<double> amount;
  if (readsTrue(args, "ptc")) {
    amount = readNumber(args, "original_price");
  } else if (args.contains("r")) {
    amount = readNumber(args, "r");
  } else if (std::optional<double> price = readNumber(args, "pp")) {
    amount = *price * readNumber(args, "pq").value_or(1.0);
  }
  SkanManager::addToTotalRevenue(amount, readText(args, "pcc"), false);
}

// Empty text becomes a null value, so the key still appears in the arguments but carries no empty
// string.
Value textOrNull(std::string_view text) { return text.empty() ? Value() : Value(std::string(text)); }

using Reported = NuvariInternal::Reported;

// The one path for all events of the facade. It rejects what cannot be reported, completes the
// arguments, raises the revenue totals, and then hands the record either to the ad revenue
// aggregation or to the event queue. The result matters to purchase tracking, whose hook in
// connectStore() turns NoSession into NotYet and Ignored into Dropped.
Reported reportEvent(std::string_view name, const Map* args) {
  NuvariInternal::ensureInitialized();
  // Tested before the session, so that a report made while tracking is stopped comes back as
  // Ignored even when no session has started.
  if (name.empty() || NuvariInternal::trackingStopped()) {
    NUVARI_LOG(Info, "event '", name, "' ignored: ", name.empty() ? "it has no name" : "tracking is stopped");
    return Reported::Ignored;
  }
  SessionContext& ctx = SessionContext::shared();
  // One read of the session values: app threads report at once.
  SessionContext::ReportView view = ctx.reportView();
  if (!view.hasSession) {
    NUVARI_LOG(Warn, "event '", name, "' came before any session started (call Nuvari::start first)");
    return Reported::NoSession;
  }

  // Works on a copy, because the revenue flag may be added below and the caller's map must stay as
  // it was. Null arguments become an empty map.
  Map normalised = args != nullptr ? *args : Map();
  // After this step the arguments carry the revenue flag in every case, false when the caller gave
  // none. The totals are raised only for a flag that reads true while SKAN is enabled.
  if (const Value* flag = normalised.find(kIsRevenueEvent); flag == nullptr) {
    normalised.set(kIsRevenueEvent, false);
  } else if (flag->boolValue() && SkanManager::isSkanEnabled()) {
    addToRevenueTotals(normalised);
  }
  // Has to be read before the next line, which moves the map into the JSON conversion.
  const bool admon = readsTrue(normalised, "is_admon_revenue");
  std::string json = newZpJSON(Value(std::move(normalised)));

  // Taken once, after the early returns, so an ignored report uses up no number and the aggregated
  // and ordinary forms of one report share the same number.
  const uint64_t sequence = ctx.nextSequenceNumber();
  std::string sessionId = view.sessionUuid.value_or(std::string());
  // Ad revenue goes to its aggregation while the remote configuration asks
  // for it (and, with its debug switch, also travels as an ordinary event).
  if (admon && NXBatchManager::canBatchAdmonEvents()) {
    // Without a batch manager the report falls through to the ordinary event below, so the values
    // that path needs must not be moved away before this test.
    if (std::shared_ptr<NXBatchManager> batches = NXBatchManager::instance()) {
      Map record;
      record.reserve(5);
      record.set("sessionId", Value(sessionId));
      // The delta is the time since the session's timestamp: a clock reading of 5000 against a
      // session timestamp of 2000 gives 3000.
      record.set("delta", platform::current().clock->now() - view.sessionTimestamp);
      record.set("name", Value(std::string(name)));
      // Moving the JSON is possible here because this branch ends in a return; the ordinary path
      // further down never sees the emptied string.
      record.set("arguments", Value(std::move(json)));
      record.set("sequence", Value(static_cast<int64_t>(sequence)));
      // Key, secret and record are copied, not moved, since the debug event below is built from
      // the same values.
      auto aggregated = std::make_shared<NXAdmonEvent>(view.apiKey, view.apiSecret, record);
      std::shared_ptr<NXConfigManager> remote = NXConfigManager::sharedInstance();
      // The extra event is pushed before the aggregated one is handed over, and its push result is
      // not looked at: the report counts as queued through the aggregation.
      if (remote && remote->getConfig().debugAdmonEvents) {
        NuvariInternal::push(view.intake, view.eventQueue, std::make_shared<ZPEvent>(view.apiKey, view.apiSecret, record));
      }
      batches->admit(std::move(aggregated));
      return Reported::Queued;
    }
  }
  // Made field by field: the record's creation time is the instant its
  // delta counts to.
  auto event = std::make_shared<ZPEvent>(std::move(view.apiKey), std::move(view.apiSecret), Map());
  event->setSessionId(std::move(sessionId));
  event->setDelta(event->timestamp() - view.sessionTimestamp);
  event->setName(std::string(name));
  event->setArguments(std::move(json));
  event->setSequence(sequence);
  // A record that push() does not take is told to the caller as Ignored, not as NoSession, which
  // is kept for the missing session found above.
  const bool pushed = NuvariInternal::push(view.intake, view.eventQueue, std::move(event));
  return pushed ? Reported::Queued : Reported::Ignored;
}

// Currency, amount and flag are written after the attributes are copied, so that the call's own
// values come last. An empty currency is sent as null.
Map revenueArgs(const Map* attributes, std::string_view currency, double amount) {
  Map args = attributes != nullptr ? *attributes : Map();
  args.set("pcc", textOrNull(currency));
  args.set("r", amount);
  args.set(kIsRevenueEvent, true);
  return args;
}

}  // namespace

// The qualified name is needed: inside this member a plain reportEvent would find the member
// itself and recurse without end instead of reaching the function above.
NuvariInternal::Reported NuvariInternal::reportEvent(std::string_view name, const Map* args) {
  return ::nuvari::reportEvent(name, args);
}

void Nuvari::event(std::string_view name) { reportEvent(name, nullptr); }

void Nuvari::event(std::string_view name, const Map& attributes) { reportEvent(name, &attributes); }

void Nuvari::eventWithArgs(std::string_view name, const std::vector<std::pair<std::string, Value>>& pairs) {
  if (pairs.empty()) {
    reportEvent(name, nullptr);
    return;
  }
  Map args;
  args.reserve(std::max<size_t>(16, pairs.size()));
  for (const auto& [key, value] : pairs) args.set(key, value);
  reportEvent(name, &args);
}

// Takes alternating keys and values, key first, and ends at the first null as a null-terminated
// argument list would. An empty list, or one that starts with null, reports the event without
// attributes.
void Nuvari::eventWithArgs(std::string_view name, const List& keysAndValues) {
  size_t count = 0;
  while (count < keysAndValues.size() && !keysAndValues[count].isNull()) ++count;
  if (count == 0) {
    reportEvent(name, nullptr);
    return;
  }
  // A key without its value drops the whole event: the list a, 1, b, null counts three entries and
  // nothing is reported.
  if (count % 2 != 0) return;
  Map args;
  args.reserve(std::max<size_t>(16, count / 2));
  for (size_t i = 0; i < count; i += 2) {
    const std::string* key = keysAndValues[i].string();
    // A key that is no text also drops the whole event, not just its pair; nothing has been
    // reported at this point.
    if (key == nullptr) return;
    args.set(*key, keysAndValues[i + 1]);
  }
  reportEvent(name, &args);
}

void Nuvari::revenue(std::string_view currency, double amount) {
  customRevenue(kDefaultRevenueName, currency, amount);
}

void Nuvari::revenue(std::string_view currency, double amount, const Map& attributes) {
  customRevenue(kDefaultRevenueName, currency, amount, attributes);
}

void Nuvari::revenue(std::string_view currency, double amount, std::string_view productSKU,
                     std::string_view productName, std::string_view productCategory, int32_t productQuantity,
                     double productPrice) {
  customRevenue(kDefaultRevenueName, currency, amount, productSKU, productName, productCategory, productQuantity,
                productPrice);
}

void Nuvari::customRevenue(std::string_view name, std::string_view currency, double amount) {
  const Map args = revenueArgs(nullptr, currency, amount);
  reportEvent(name, &args);
}

void Nuvari::customRevenue(std::string_view name, std::string_view currency, double amount,
                           const Map& attributes) {
  const Map args = revenueArgs(&attributes, currency, amount);
  reportEvent(name, &args);
}

// Sends the total as well as quantity and price. Since r is present, addToRevenueTotals() uses it
// and not the product: amount 10 with quantity 3 and price 2 adds 10, not 6.
void Nuvari::customRevenue(std::string_view name, std::string_view currency, double amount,
                           std::string_view productSKU, std::string_view productName,
                           std::string_view productCategory, int32_t productQuantity, double productPrice) {
  const Map args{{"pcc", textOrNull(currency)},
                 {"r", amount},
                 {"pk", textOrNull(productSKU)},
                 {"pn", textOrNull(productName)},
                 {"pc", textOrNull(productCategory)},
                 {"pq", productQuantity},
                 {"pp", productPrice},
                 {kIsRevenueEvent, true}};
  reportEvent(name, &args);
}

// Data without its required parameters is dropped with no message. Whether the report is
// aggregated depends on is_admon_revenue in the dictionary, not on the event name given here.
void Nuvari::adRevenue(const NuvariAdData& data) {
  if (!data.hasRequiredParams()) return;
  reportEvent(kAdRevenueEventName, &data.dictionary());
}

bool Nuvari::allowAutoIAPComplete() { return SessionContext::shared().allowAutoIAPComplete(); }

void Nuvari::setAllowAutoIAPComplete(bool allow) {
  NuvariInternal::ensureInitialized();
  // Stored before purchase tracking is started, because that code asks for the setting through the
  // hook given in connectStore() and must get the new answer. Passing false only stores the
  // setting.
  SessionContext::shared().setAllowAutoIAPComplete(allow);
  if (allow) {
    // An answer that came while the app did not allow it switched automatic
    // tracking off; the service's own word on it still holds.
    ZpStore::setAutoTrackingPurchases(!ZpStore::serviceBlocksAutoTracking());
    ZpStore::start();
  }
}

// ---------------------------------------------------------------------------
// Batching
// ---------------------------------------------------------------------------

int32_t Nuvari::batchInterval() { return SessionContext::shared().batchInterval(); }

bool Nuvari::batchesEvents() { return SessionContext::shared().batchesEvents(); }

// The interval is kept in SessionContext even when there is no event thread yet. While tracking is
// stopped nothing is stored at all.
void Nuvari::setBatchInterval(int32_t seconds) {
  NuvariInternal::ensureInitialized();
  if (NuvariInternal::trackingStopped()) return;
  SessionContext& ctx = SessionContext::shared();
  ctx.setBatchInterval(seconds);
  if (std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread()) {
    // Both settings are handed over together, the unchanged one read back from SessionContext, and
    // the control word is queued only after them, so that the thread has the new values when it
    // comes to it.
    thread->setBatchInterval(static_cast<double>(seconds));
    thread->setBatchesEvents(ctx.batchesEvents());
    NuvariInternal::push(std::make_shared<ControlWord>("boot"));
  }
}

// The counterpart of setBatchInterval(): here the switch is new and the interval is read back.
void Nuvari::setBatchesEvents(bool on) {
  NuvariInternal::ensureInitialized();
  if (NuvariInternal::trackingStopped()) return;
  SessionContext& ctx = SessionContext::shared();
  ctx.setBatchesEvents(on);
  if (std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread()) {
    thread->setBatchInterval(static_cast<double>(ctx.batchInterval()));
    thread->setBatchesEvents(on);
    NuvariInternal::push(std::make_shared<ControlWord>("boot"));
  }
}

// Only queues a request and returns. Before the first session start there is no queue to take it,
// so the call then has no effect.
void Nuvari::sendAllBatches() {
  NuvariInternal::ensureInitialized();
  if (NuvariInternal::trackingStopped()) return;
  NuvariInternal::push(std::make_shared<ControlWord>("flush"));
}

// Reaches only an event thread that exists. The limit is not kept in SessionContext as the batch
// settings are, and the stop-tracking switch is not consulted.
void Nuvari::setBufferLimit(int32_t limit) {
  NuvariInternal::ensureInitialized();
  if (std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread()) thread->setMaximumBufferSize(limit);
}

}  // namespace nuvari
