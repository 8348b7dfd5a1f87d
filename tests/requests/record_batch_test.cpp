// The batch record: what it accepts, the size budget, the "e" text in both
// forms, its own parameters, and what delivering it removes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstdio>

#include "requests/record_test_support.h"
#include "requests/zp_batch_event.h"
#include "requests/zp_gdpr_event.h"
#include "requests/zp_session.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using nlohmann::json;
using record_testing::kAlternateBase;
using record_testing::kAppVersion;
using record_testing::kSdkVersion;
using record_testing::kStart;
using record_testing::kVendorId;
using record_testing::RecordTest;

// The delta of 7.5 and the session id S-1 are read back by later tests: a request shows the delta
// as "7.50", and an empty copy keeps both.
Map batchMap() {
  return Map{{"sessionId", "S-1"}, {"delta", 7.5}, {"name", "__batchevent__"}, {"arguments", "{}"}};
}

// The map holds no delta, sequence or time. The creation time comes from the fixture's frozen
// clock, kStart, so a member's lag is 0 until a test sets another timestamp. The default arguments
// hold quotes and a space, which the encoding has to escape.
std::shared_ptr<ZPEvent> makeEvent(const std::string& name, const std::string& args = "{\"a\":\"b c\"}") {
  return std::make_shared<ZPEvent>("k", "s", Map{{"sessionId", "S-1"}, {"name", name}, {"arguments", args}});
}

// zlib's uncompress needs room for the whole result beforehand, here 1 MiB. A longer text, or
// bytes that are not a zlib stream, give an empty string, and the caller's comparison or JSON
// parse then fails.
std::string inflate(const std::string& bytes) {
  std::string out(1 << 20, '\0');
  // Goes in as the room available and comes back as the length written, to which resize then cuts
  // the buffer.
  uLongf size = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                 bytes.size()) != Z_OK) {
    return "";
  }
  out.resize(size);
  return out;
}

using RecordBatchTest = RecordTest;

// A fresh batch has no member list; the first offer creates it, so after five refusals the list
// exists but is empty. A refusal shows only in the return value.
TEST_F(RecordBatchTest, AcceptsOnlyEventRecords) {
  ZPBatchEvent batch("k", "s", batchMap());
  EXPECT_FALSE(batch.events().has_value());
  EXPECT_FALSE(batch.addEvent(std::make_shared<ZPSession>("k", "s")));
  // The first offer, even a refused one, starts the budget at 17.
  EXPECT_EQ(batch.argumentsSize(), kBatchInitialSize);
  ASSERT_TRUE(batch.events().has_value());
  EXPECT_FALSE(batch.addEvent(std::make_shared<ZPGDPREvent>("k", "s", "consent")));
  EXPECT_FALSE(batch.addEvent(std::make_shared<ZPBatchEvent>("k", "s", batchMap())));
  EXPECT_FALSE(batch.addEvent(std::make_shared<ControlWord>("flush")));
  EXPECT_FALSE(batch.addEvent(nullptr));
  EXPECT_TRUE(batch.events()->empty());
  auto event = makeEvent("e1");
  EXPECT_TRUE(batch.addEvent(event));
  ASSERT_EQ(batch.events()->size(), 1u);
  EXPECT_EQ(batch.events()->front(), event);  // the same object
  EXPECT_FALSE(batch.batchable());
  EXPECT_FALSE(batch.writable());
  EXPECT_TRUE(batch.deletable());
  // A batch has no row of its own: the id given here is ignored and -1 is read back, while a new
  // plain event starts with 0.
  batch.setRowId(99);
  EXPECT_EQ(batch.rowId(), -1);
}

TEST_F(RecordBatchTest, EntryOfExactlyTheBudgetFitsAndOneMoreDoesNot) {
  // The encoded length of an entry grows by one per letter of the name.
  const size_t base =
      ZpUtils::createUrlencode(newZpJSON(Value(ZPBatchEvent::entryFor(*makeEvent(""))))).size();
  struct Case {
    size_t encodedLength;
    bool fits;
  };
  // The start of 17, the entry and one separator must stay within the budget: 17 + 19982 + 1 =
  // 20000 fits, 17 + 19983 + 1 = 20001 does not.
  for (const Case& c : {Case{19982, true}, Case{19983, false}}) {
    SCOPED_TRACE(c.encodedLength);
    // The letter 'n' needs no percent escape, so the name adds exactly the characters that base
    // lacks.
    auto event = makeEvent(std::string(c.encodedLength - base, 'n'));
    ASSERT_EQ(ZpUtils::createUrlencode(newZpJSON(Value(ZPBatchEvent::entryFor(*event)))).size(), c.encodedLength);
    ZPBatchEvent batch("k", "s", batchMap());
    EXPECT_EQ(batch.addEvent(event), c.fits);
    // A refused entry must not be charged: the size stays at 17.
    EXPECT_EQ(batch.argumentsSize(), c.fits ? kBatchBudget : kBatchInitialSize);
    EXPECT_EQ(batch.events()->size(), c.fits ? 1u : 0u);
    // Nothing else fits after a full batch.
    if (c.fits) {
      EXPECT_FALSE(batch.addEvent(makeEvent("x")));
    }
  }
}

// Keeps its own sum beside the batch's, so a wrong charge shows at the entry where it happens.
TEST_F(RecordBatchTest, BudgetCountsEachEntryPlusASeparator) {
  ZPBatchEvent batch("k", "s", batchMap());
  int32_t expected = kBatchInitialSize;
  int added = 0;
  for (;;) {
    auto event = makeEvent("event_" + std::to_string(added), std::string(300, 'z'));
    // Measured anew in each round because the length changes: "event_10" is one character longer
    // than "event_9".
    const int32_t length =
        static_cast<int32_t>(ZpUtils::createUrlencode(newZpJSON(Value(ZPBatchEvent::entryFor(*event)))).size());
    // The separator is charged for the first entry too, so an entry of length L takes a new batch
    // from 17 to 17 + L + 1.
    const bool fits = expected + length + 1 <= kBatchBudget;
    ASSERT_EQ(batch.addEvent(event), fits);
    if (!fits) break;
    expected += length + 1;
    ++added;
    ASSERT_EQ(batch.argumentsSize(), expected);
  }
  EXPECT_GT(added, 30);
  EXPECT_EQ(static_cast<int>(batch.events()->size()), added);
}

TEST_F(RecordBatchTest, EventsTextCompressedAndPlainCarryTheSameEntries) {
  ZPBatchEvent batch("k", "s", batchMap());
  auto first = makeEvent("first", "{\"q\":\"a&b=c\"}");
  // Set before addEvent, because the entry's text is made when the member is added. With the clock
  // at kStart the lag is kStart - (kStart - 10) = 10.
  first->setTimestamp(kStart - 10);
  ASSERT_TRUE(batch.addEvent(first));
  ASSERT_TRUE(batch.addEvent(makeEvent("second")));

  // The entry maps serve as the reference that both forms below must reproduce.
  const json plain = json::parse(newZpJSON(Value(batch.batchedEvents())));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].size(), 5u);
  EXPECT_EQ(plain[0]["s"], "S-1");
  EXPECT_EQ(plain[0]["n"], "first");
  // The arguments travel as percent-encoded text inside the entry, not as a nested JSON object.
  EXPECT_EQ(plain[0]["e"], ZpUtils::createUrlencode("{\"q\":\"a&b=c\"}"));
  EXPECT_DOUBLE_EQ(plain[0]["t"].get<double>(), kStart - 10);  // the member's creation time
  EXPECT_DOUBLE_EQ(plain[0]["lag"].get<double>(), 10);
  EXPECT_EQ(plain[1]["n"], "second");

  const json compressed = json::parse(batch.eventsParameter());
  ASSERT_EQ(compressed.size(), 1u);
  ASSERT_TRUE(compressed["jz64events"].is_string());
  // Unpacking runs against the packing order: base64 first, then zlib, then the JSON array.
  std::optional<std::string> bytes = ZpUtils::base64Decode(compressed["jz64events"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::parse(inflate(*bytes)), plain);

  batch.setNoCompression(true);
  // The form is chosen when the parameter is asked for, so members added before the switch come
  // out plain too.
  const json unpacked = json::parse(batch.eventsParameter());
  ASSERT_EQ(unpacked.size(), 1u);
  ASSERT_TRUE(unpacked["events"].is_array());
  EXPECT_EQ(unpacked["events"], plain);
}

// The entries' text is kept from when each member was added: it must be the
// very text the entry maps give, also where the session id needs escaping.
TEST_F(RecordBatchTest, KeptEntryTextIsTheTextOfTheEntryMaps) {
  ZPBatchEvent batch("k", "s", batchMap());
  // The session id mixes a quote, a backslash, a control character, a two-byte UTF-8 letter and a
  // lone 0xFF, which is not valid UTF-8. Escaping written separately for the kept text would most
  // easily differ on these.
  auto odd = std::make_shared<ZPEvent>(
      "k", "s",
      Map{{"sessionId", "S\"2\\\x01\xC3\xA9\xFF"}, {"name", "n\u00e9 w"}, {"arguments", "{\"x\":1.5}"}});
  odd->setTimestamp(kStart - 0.125);
  ASSERT_TRUE(batch.addEvent(odd));
  ASSERT_TRUE(batch.addEvent(makeEvent("second")));
  // The comparisons below use the raw text, since parsing both sides would hide a difference in
  // escaping or key order.
  const std::string expected = newZpJSON(Value(batch.batchedEvents()));

  std::optional<std::string> bytes =
      ZpUtils::base64Decode(json::parse(batch.eventsParameter())["jz64events"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(inflate(*bytes), expected);
  batch.setNoCompression(true);
  EXPECT_EQ(batch.eventsParameter(), "{\"events\":" + expected + "}");

  // Members set from outside have no kept text: built from the maps.
  batch.setEvents(std::vector<std::shared_ptr<ZPEvent>>{odd});
  EXPECT_EQ(batch.eventsParameter(), newZpJSON(Value(Map{{"events", Value(batch.batchedEvents())}})));
}

TEST_F(RecordBatchTest, BatchRequestCarriesItsOwnParametersAndANewSequenceEachTime) {
  uint64_t counter = 100;
  // The counter is raised before it is returned, so the two requests get 101 and 102. The sequence
  // is drawn while building, not when the batch is made.
  recordEnvironment().nextSequenceNumber = [&] { return ++counter; };
  ZPBatchEvent batch("api-key", "api-secret", batchMap());
  ASSERT_TRUE(batch.addEvent(makeEvent("e1")));
  batch.setEventIndex(3);
  auto first = batch.buildRequest();
  auto second = batch.buildRequest();
  EXPECT_EQ(first->getKey("seq"), "101");
  EXPECT_EQ(second->getKey("seq"), "102");
  EXPECT_EQ(first->getKey("a"), "api-key");
  EXPECT_EQ(first->getKey("n"), "__batchevent__");
  EXPECT_EQ(first->getKey("s"), "S-1");
  EXPECT_EQ(first->getKey("t"), "7.50");  // the batch's own delta
  // The clock has not moved since the batch was made.
  EXPECT_EQ(first->getKey("lag"), "0.00");
  EXPECT_EQ(first->getKey("event_index"), "3");
  EXPECT_EQ(first->getKey("global_properties"), "{}");
  EXPECT_EQ(first->getKey("device_type"), "phone");
  EXPECT_EQ(first->getKey("av"), kAppVersion);
  EXPECT_EQ(first->getKey("sdk"), kSdkVersion);
  EXPECT_EQ(first->getKey("idfv"), kVendorId);
  ASSERT_TRUE(first->getKey("e"));
  EXPECT_TRUE(json::parse(*first->getKey("e")).contains("jz64events"));
  // A plain event does send "skan_skadnetwork_enabled", even with conversion values off; a batch
  // leaves it out.
  for (const char* absent : {"data_sharing_options", "att_authorization_status", "skan_skadnetwork_enabled"}) {
    EXPECT_FALSE(first->containsKey(absent)) << absent;
  }
  EXPECT_EQ(ZPBatchEvent::batchEndpointUrl(), std::string(kAlternateBase) + "event");
}

TEST_F(RecordBatchTest, CopyEmptyKeepsSessionDeltaAndCompressionOnly) {
  ZPBatchEvent batch("k", "s", batchMap());
  batch.setNoCompression(true);
  ASSERT_TRUE(batch.addEvent(makeEvent("e1")));
  // Moving the clock tells a new creation time, kStart + 5, from a copied one, kStart.
  sandbox_->platform().clock->advance(5);
  auto copy = batch.copyEmpty();
  EXPECT_EQ(copy->sessionId(), "S-1");
  EXPECT_DOUBLE_EQ(copy->delta(), 7.5);
  EXPECT_EQ(copy->name(), "__batchevent__");
  EXPECT_EQ(copy->arguments(), "{}");
  EXPECT_TRUE(copy->noCompression());
  // The copy has no list at all, not an empty one, so its budget starts with its own first offer.
  EXPECT_FALSE(copy->events().has_value());
  EXPECT_DOUBLE_EQ(copy->timestamp(), kStart + 5);
  EXPECT_EQ(copy->key(), "k");
  EXPECT_EQ(copy->secret(), "s");
}

TEST_F(RecordBatchTest, DeletingTheBatchRemovesMemberRowsAndTheirRetryCounters) {
  ZPDB& db = ZPDB::initWithKey("k", "s");
  ZPBatchEvent batch("k", "s", batchMap());
  std::vector<std::string> retryKeys;
  // A row between members stays: members go by runs of consecutive rows.
  auto between = makeEvent("between members");
  for (int i = 0; i < 5; ++i) {
    // The rows become m0, m1, between, m2, m3, m4 and then the outsider, so the members form two
    // runs, of two and three rows.
    if (i == 2) {
      ASSERT_TRUE(between->writeToDatabase(db));
    }
    auto event = makeEvent("m" + std::to_string(i));
    // Must come before the write and before the counter is named, as both use the timestamp.
    event->setTimestamp(kStart + i);  // distinct retry-counter names
    ASSERT_TRUE(event->writeToDatabase(db));
    char name[64];
    // The counter is named after the timestamp in "%f" form, for example "1700000000.000000" for
    // the first member.
    std::snprintf(name, sizeof name, "%f", event->timestamp());
    ZpUtils::getAndIncrementRetryCountForKey(name);
    retryKeys.push_back(ZpUtils::generateKeyForRetryCountWithKey(name));
    ASSERT_TRUE(batch.addEvent(event));
  }
  auto outsider = makeEvent("not in the batch");
  ASSERT_TRUE(outsider->writeToDatabase(db));
  for (const auto& key : retryKeys) ASSERT_TRUE(NuvariUserDefaultsManager::containsKey(key)) << key;

  EXPECT_TRUE(batch.writeToDatabase(db));  // stores nothing
  // Five members, the row between them and the outsider make 7; the batch reports success without
  // adding a row.
  EXPECT_EQ(db.countEvents(), 7);
  EXPECT_TRUE(batch.deleteFromDatabase(db));
  auto left = db.events();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->name(), "between members");
  EXPECT_EQ(left[1]->name(), "not in the batch");
  for (const auto& key : retryKeys) EXPECT_FALSE(NuvariUserDefaultsManager::containsKey(key)) << key;
  // Deleting empties the member list but does not take it away.
  ASSERT_TRUE(batch.events().has_value());
  EXPECT_TRUE(batch.events()->empty());
}

}  // namespace
}  // namespace nuvari
