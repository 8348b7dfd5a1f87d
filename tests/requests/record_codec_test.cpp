// Journal forms of the consent and custom-user-id records: what comes back
// from the bytes, also from entries written before a field was added, and
// nothing from bytes cut short.
#include "requests/record_codec.h"

#include <gtest/gtest.h>

#include "requests/record_test_support.h"
#include "requests/zp_custom_user_id_event.h"
#include "requests/zp_gdpr_event.h"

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

}  // namespace
}  // namespace nuvari
