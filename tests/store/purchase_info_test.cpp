// What purchase tracking keeps of transactions and products, and the event
// arguments it builds from them and from the newer store interface's JSON.
#include <gtest/gtest.h>

#include <cmath>

#include "store/purchase_info.h"
#include "util/json.h"

namespace nuvari {
namespace {

// Checks how purchase tracking turns store transactions and products into records or refuses them,
// how it builds event arguments from those records or from JSON text, and that a stored
// transaction reads back unchanged. This helper gives a transaction that passes as it stands, and
// the tests spoil or extend copies of it. Its receipt has a zero byte inside, so the length 7 is
// passed to keep the string from ending at "rec"; its date has a fraction that the text form
// drops.
NuvariStoreTransaction completeTransaction() {
  NuvariStoreTransaction t;
  t.state = NuvariTransactionState::Purchased;
  t.transactionIdentifier = "1000";
  t.transactionDate = 1'700'000'000.75;
  t.transactionReceipt = std::string("rec\0ipt", 7);
  t.payment = NuvariStorePayment{"gems", 2};
  return t;
}

TEST(PurchaseInfo, TransactionNeedsItsIdentifierDateReceiptAndProduct) {
  std::optional<TransactionInfo> info = buildTransaction(completeTransaction(), "__iapauto__");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->transactionName, "__iapauto__");
  EXPECT_EQ(info->transactionDate, "2023-11-14 22:13:20 +0000");
  // The seven receipt bytes in Base64: "rec" gives cmVj, the zero byte with "ip" gives AGlw, and
  // the lone "t" gives dA==.
  EXPECT_EQ(info->transactionReceipt, "cmVjAGlwdA==");
  EXPECT_EQ(info->productQuantity, 2);
  EXPECT_FALSE(info->transactionIsRestored);

  // Each entry spoils one thing in a fresh copy, so a refusal can only come from that field. NAN
  // is a date that is present but has no calendar form.
  const std::vector<std::pair<const char*, std::function<void(NuvariStoreTransaction&)>>> breaks{
      {"no identifier", [](NuvariStoreTransaction& t) { t.transactionIdentifier.clear(); }},
      {"no date", [](NuvariStoreTransaction& t) { t.transactionDate.reset(); }},
      {"a date beyond any calendar", [](NuvariStoreTransaction& t) { t.transactionDate = NAN; }},
      {"no receipt", [](NuvariStoreTransaction& t) { t.transactionReceipt.reset(); }},
      {"no payment", [](NuvariStoreTransaction& t) { t.payment.reset(); }},
      {"no product", [](NuvariStoreTransaction& t) { t.payment->productIdentifier.clear(); }},
  };
  for (const auto& [what, breakIt] : breaks) {
    NuvariStoreTransaction t = completeTransaction();
    breakIt(t);
    EXPECT_FALSE(buildTransaction(t, "x")) << what;
  }

  NuvariStoreTransaction restored = completeTransaction();
  // Here the mere presence of an original transaction marks a restore, although the two
  // identifiers are equal. The JSON path below compares identifiers instead.
  restored.originalTransaction = std::make_shared<NuvariStoreTransaction>(completeTransaction());
  EXPECT_TRUE(buildTransaction(restored, "x")->transactionIsRestored);
}

TEST(PurchaseInfo, DefaultDateForm) {
  EXPECT_EQ(defaultDateText(0), "1970-01-01 00:00:00 +0000");
  // Seconds round down, not towards zero, which would give 1970-01-01 00:00:00.
  EXPECT_EQ(defaultDateText(-0.5), "1969-12-31 23:59:59 +0000");
  EXPECT_EQ(defaultDateText(253402300799.0), "9999-12-31 23:59:59 +0000");
  // Far beyond what an integer count of seconds can hold, so no text comes back, the same as for
  // infinity.
  EXPECT_FALSE(defaultDateText(1e300));
  EXPECT_FALSE(defaultDateText(INFINITY));
}

TEST(PurchaseInfo, ProductNeedsTitlePriceAndCurrency) {
  EXPECT_TRUE(buildProduct({"gems", "Gems", 0.99, "USD"}));
  EXPECT_FALSE(buildProduct({"", "Gems", 0.99, "USD"}));
  EXPECT_FALSE(buildProduct({"gems", std::nullopt, 0.99, "USD"}));
  EXPECT_FALSE(buildProduct({"gems", "Gems", std::nullopt, "USD"}));
  // A price that is present but not a number is refused like a missing one.
  EXPECT_FALSE(buildProduct({"gems", "Gems", NAN, "USD"}));
  EXPECT_FALSE(buildProduct({"gems", "Gems", 0.99, std::nullopt}));
}

TEST(PurchaseInfo, RestoredPurchaseHasNoPriceButItsOriginalOne) {
  TransactionInfo t = *buildTransaction(completeTransaction(), "x");
  const ProductInfo p{"gems", "Gems", 2.5, "EUR"};
  const Map bought = buildEventInformation(t, p);
  // Comparing the JSON text pins the order of the keys and the number format as well as the
  // values.
  EXPECT_EQ(newZpJSON(Value(bought)),
            R"({"ps":"a","pk":"gems","pn":"Gems","pt":"o","pc":"","pcc":"EUR","pq":2,"pp":2.5,"ptc":false,)"
            R"("pti":"1000","ptd":"2023-11-14 22:13:20 +0000","ptr":"cmVjAGlwdA=="})");
  t.transactionIsRestored = true;
  const Map restored = buildEventInformation(t, p);
  // The price moves: pp drops to 0 and the 2.5 goes to original_price, so summing pp does not
  // count a restored purchase twice.
  EXPECT_DOUBLE_EQ(restored.find("pp")->doubleValue(), 0.0);
  EXPECT_DOUBLE_EQ(restored.find("original_price")->doubleValue(), 2.5);
  EXPECT_TRUE(restored.find("ptc")->boolValue());
}

// The JSON path: each case a transaction text, a product text, and the
// arguments expected (as JSON text) or nullopt for unparsable input.
TEST(PurchaseInfo, JsonFieldsAndDefaults) {
  // The price is text here and comes out as the number 0.99; a case below gives it as a number,
  // which is accepted too.
  const std::string product = R"({"attributes":{"name":"Gems","offers":[{"currencyCode":"USD","price":"0.99"}]}})";
  struct Case {
    const char* what;
    std::string transaction;
    std::string product;
    std::optional<std::string> expected;
  };
  // purchaseDate is in milliseconds: 1700000000999 is 1700000000.999 seconds, shown as 22:13:20
  // with the fraction dropped. A differing originalTransactionId makes a restore, while 13 and
  // "13" count as equal. Fields of the wrong kind, such as a name of 7 or a price of true, fall
  // back to the default as missing ones do.
  const std::vector<Case> cases{
      {"a full purchase",
       R"({"transactionId":"10","originalTransactionId":"10","productId":"gems","quantity":2,"purchaseDate":1700000000999})",
       product,
       R"({"pcc":"USD","pk":"gems","pn":"Gems","pc":"","pq":2,"pp":0.99,"SKNV":true,"is_revenue_event":true,)"
       R"("ptc":false,"pt":"o","ps":"a","ptd":"2023-11-14 22:13:20 +0000","pti":"10"})"},
      {"restored: the original differs",
       R"({"transactionId":"11","originalTransactionId":"10","productId":"gems"})", product,
       R"({"pcc":"USD","pk":"gems","pn":"Gems","pc":"","pq":1,"pp":0,"original_price":0.99,"SKNV":true,)"
       R"("is_revenue_event":true,"ptc":true,"pt":"o","ps":"a","pti":"11"})"},
      {"no original: not restored, no quantity: 1, no date: no ptd", R"({"transactionId":"12"})", product,
       R"({"pcc":"USD","pk":"","pn":"Gems","pc":"","pq":1,"pp":0.99,"SKNV":true,"is_revenue_event":true,)"
       R"("ptc":false,"pt":"o","ps":"a","pti":"12"})"},
      {"identifiers as numbers compare as text", R"({"transactionId":13,"originalTransactionId":"13"})",
       R"({"attributes":{"offers":[{"price":2.5}]}})",
       R"({"pcc":"","pk":"","pn":"","pc":"","pq":1,"pp":2.5,"SKNV":true,"is_revenue_event":true,)"
       R"("ptc":false,"pt":"o","ps":"a","pti":"13"})"},
      {"empty objects: every default", "{}", "{}",
       R"({"pcc":"","pk":"","pn":"","pc":"","pq":1,"pp":0,"SKNV":true,"is_revenue_event":true,)"
       R"("ptc":false,"pt":"o","ps":"a","pti":"0"})"},
      {"a price of another kind, no offers", R"({"transactionId":"14"})",
       R"({"attributes":{"name":7,"offers":[{"currencyCode":"EUR","price":true}]}})",
       R"({"pcc":"EUR","pk":"","pn":"","pc":"","pq":1,"pp":0,"SKNV":true,"is_revenue_event":true,)"
       R"("ptc":false,"pt":"o","ps":"a","pti":"14"})"},
      {"unparsable transaction", "{bad", product, std::nullopt},
      {"unparsable product", "{}", "", std::nullopt},
      {"a list is no transaction", "[1]", product, std::nullopt},
      {"a text is no product", "{}", R"("gems")", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Map> args = buildEventInformationFromJson(c.transaction, c.product);
    if (!c.expected) {
      EXPECT_FALSE(args) << c.what;
      continue;
    }
    ASSERT_TRUE(args) << c.what;
    EXPECT_EQ(newZpJSON(Value(*args)), *c.expected) << c.what;
  }
}

TEST(PurchaseInfo, StoredFormRoundTrips) {
  TransactionInfo t = *buildTransaction(completeTransaction(), "bought");
  t.isManual = true;
  // buildTransaction() left this false, so a flag lost on the way would show.
  t.transactionIsRestored = true;
  t.attributes = Map{{"level", 3}, {"tags", List{"a", "b"}}};
  std::optional<TransactionInfo> back = transactionFromStoredValue(toStoredValue(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key(), t.key());
  EXPECT_EQ(back->transactionReceipt, t.transactionReceipt);
  EXPECT_EQ(back->productQuantity, 2);
  EXPECT_TRUE(back->isManual);
  EXPECT_TRUE(back->transactionIsRestored);
  EXPECT_EQ(back->attributes, t.attributes);
  // A map without the transaction's other fields is refused, and so is a value that is no map.
  EXPECT_FALSE(transactionFromStoredValue(Value(Map{{"name", "x"}})));
  EXPECT_FALSE(transactionFromStoredValue(Value("text")));
}

}  // namespace
}  // namespace nuvari
