// Journal forms of the consent and custom-user-id records: what comes back
// from the bytes, also from entries written before a field was added, and
// nothing from bytes cut short.
#include "requests/record_codec.h"

#include <gtest/gtest.h>

#include "requests/record_test_support.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_event.h"
#include "requests/zp_gdpr_event.h"
#include "util/zp_utils_values.h"

namespace nuvari {
namespace {

using record_testing::RecordTest;

class RecordCodecTest : public RecordTest {};

TEST_F(RecordCodecTest, ConsentAndCustomUserIdComeBackWithTheirOwnFields) {
  std::string bytes;
  ASSERT_TRUE(encodeRecord(ZPGDPREvent("k", "s", "under_13"), bytes));
  auto consent = std::dynamic_pointer_cast<ZPGDPREvent>(decodeRecord(bytes, "k", "s"));
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->op(), "under_13");

  ZpUtils::setCustomUserId("made-with");
  ZPCustomUserIdEvent made("k", "s");
  ZpUtils::setCustomUserId("set-later");
  bytes.clear();
  ASSERT_TRUE(encodeRecord(made, bytes));
  auto custom = std::dynamic_pointer_cast<ZPCustomUserIdEvent>(decodeRecord(bytes, "k", "s"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->madeWithId(), "made-with");
  // The decoded record sends the id stored now until told it comes from an
  // earlier process.
  EXPECT_FALSE(custom->sendsMadeWithId());
  EXPECT_EQ(custom->idToSend(), "set-later");
  custom->setSendsMadeWithId(true);
  EXPECT_EQ(custom->idToSend(), "made-with");
  EXPECT_EQ(custom->buildRequest()->getKey("custom_user_id"), "made-with");
}

TEST_F(RecordCodecTest, CustomUserIdEntriesOfEveryShapeDecodeOrAreRefused) {
  ZpUtils::setCustomUserId("id-42");
  std::string withId, withoutId;
  ASSERT_TRUE(encodeRecord(ZPCustomUserIdEvent("k", "s"), withId));
  ZpUtils::setCustomUserId("");
  ASSERT_TRUE(encodeRecord(ZPCustomUserIdEvent("k", "s"), withoutId));
  ASSERT_EQ(withoutId.back(), '\0') << "no id: the optional field's absent mark ends the entry";
  struct Case {
    const char* label;
    std::string bytes;
    bool decodes;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"with its id", withId, true, "id-42"},
      {"without an id", withoutId, true, std::nullopt},
      // Written before the id was carried: the entry ends before the field.
      {"older entry", withoutId.substr(0, withoutId.size() - 1), true, std::nullopt},
      {"id cut short", withId.substr(0, withId.size() - 2), false, std::nullopt},
      {"length cut short", withId.substr(0, withoutId.size() + 2), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<ZPSAPI> record = decodeRecord(c.bytes, "k", "s");
    ASSERT_EQ(record != nullptr, c.decodes);
    if (!record) continue;
    auto* custom = dynamic_cast<ZPCustomUserIdEvent*>(record.get());
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->madeWithId(), c.id);
  }
}

// Decoded records share the payload parsed last on their thread: records of
// alternating payloads, an unparsable one and one changed after decoding
// must each keep their own.
TEST_F(RecordCodecTest, DecodedRecordsKeepTheirOwnPayloads) {
  auto encodedWith = [](std::optional<Map> payload) {
    ZPEvent event("k", "s", Map{{"sessionId", "S-1"}, {"name", "e"}, {"arguments", "{}"}});
    event.setPayload(std::move(payload));
    std::string bytes;
    EXPECT_TRUE(encodeRecord(event, bytes));
    return bytes;
  };
  const Map a{{"global_properties", Map{{"plan", "gold"}}}};
  const Map b{{"global_properties", Map{{"plan", "free"}}}, {"data_sharing_options", Map{{"x", true}}}};
  const std::string bytesA = encodedWith(a), bytesB = encodedWith(b), bytesNone = encodedWith(std::nullopt);
  std::vector<std::shared_ptr<ZPSAPI>> decoded;
  for (const std::string* bytes : {&bytesA, &bytesB, &bytesA, &bytesNone, &bytesA}) {
    decoded.push_back(decodeRecord(*bytes, "k", "s"));
    ASSERT_TRUE(decoded.back());
  }
  EXPECT_EQ(decoded[0]->payload(), a);
  EXPECT_EQ(decoded[1]->payload(), b);
  EXPECT_EQ(decoded[2]->payload(), a);
  EXPECT_FALSE(decoded[3]->payload());
  EXPECT_EQ(decoded[1]->payloadText(), ZpUtils::dictionaryToJsonString(&b));

  // A change to one record's payload is its own.
  decoded[0]->mutablePayload()->set("global_properties", Map{{"plan", "changed"}});
  EXPECT_EQ(decoded[4]->payload(), a);
  EXPECT_EQ(decoded[2]->payloadText(), ZpUtils::dictionaryToJsonString(&a));
}

}  // namespace
}  // namespace nuvari
