/*
 * Turns store transactions and products into checked records, and those records into the
 * short-keyed arguments of a purchase event. Two routes lead there: buildTransaction and
 * buildProduct refuse incomplete input and feed buildEventInformation, while
 * buildEventInformationFromJson goes straight from two JSON texts to the arguments and fills gaps
 * with defaults. Both routes share the date form and the rule for pricing restored purchases. A
 * separate pair of functions converts a transaction to and from the value the ledger keeps on
 * disk. Nothing here holds state between calls.
 */
#include "store/purchase_info.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "util/json.h"
#include "util/number_text.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

// 0001-01-01 and 9999-12-31 23:59:59 UTC.
constexpr double kFirstDate = -62135596800.0;
constexpr double kLastDate = 253402300799.0;

// The text of an identifier that may come as text or as a number.
std::optional<std::string> identifierText(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->string()) return *s;
  if (std::optional<int64_t> i = v->integer()) return std::to_string(*i);
  if (v->isDouble()) {
    const double d = *v->number();
    // Below 9.0e15 a double holds whole numbers exactly, so the cast loses no digit: 2000000.0
    // becomes "2000000", without a fraction or an exponent.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
    if (std::isfinite(d)) {
      char text[32];
      // 17 significant digits are enough to tell any two doubles apart, and the longest such text
      // (24 characters) fits the buffer.
      std::snprintf(text, sizeof text, "%.17g", d);
      return std::string(text);
    }
  }
  return std::nullopt;
}

// A number given by value, or as decimal text.
std::optional<double> numberOf(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->isInteger() || v->isDouble()) {
    const double d = *v->number();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (const std::string* s = v->string()) return leadingDecimal(*s);
  return std::nullopt;
}

const Map* mapOf(const Value* v) { return v != nullptr ? v->map() : nullptr; }

}  // namespace

// The control character keeps pairs apart that plain joining would merge, such as "ab" + "c" and
// "a" + "bc". Settled keys are stored in the ledger file in this form, so changing it would stop
// old entries from matching.
std::string TransactionInfo::key() const { return transactionName + '\x1f' + transactionIdentifier; }

std::optional<std::string> defaultDateText(double unixSeconds) {
  if (!std::isfinite(unixSeconds) || unixSeconds < kFirstDate || unixSeconds > kLastDate) return std::nullopt;
  // Rounds down rather than towards zero, so times before 1970 stay in their own second: -0.5
  // becomes -1, which is 23:59:59 on 1969-12-31.
  const time_t seconds = static_cast<time_t>(std::floor(unixSeconds));
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d +0000", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(text);
}

std::optional<TransactionInfo> buildTransaction(const NuvariStoreTransaction& transaction, std::string_view name) {
  // Each optional dereferenced below is tested here first; a date that is present but out of range
  // is refused afterwards by defaultDateText.
  if (transaction.transactionIdentifier.empty() || !transaction.transactionDate ||
      !transaction.transactionReceipt || !transaction.payment ||
      transaction.payment->productIdentifier.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> date = defaultDateText(*transaction.transactionDate);
  if (!date) return std::nullopt;
  TransactionInfo info;
  info.transactionName = std::string(name);
  info.transactionIdentifier = transaction.transactionIdentifier;
  info.transactionDate = std::move(*date);
  info.transactionReceipt = ZpUtils::base64Encode(*transaction.transactionReceipt);
  info.productIdentifier = transaction.payment->productIdentifier;
  info.productQuantity = transaction.payment->quantity;
  info.transactionIsRestored = transaction.originalTransaction != nullptr;
  return info;
}

std::optional<ProductInfo> buildProduct(const platform::StoreProduct& product) {
  if (product.productIdentifier.empty() || !product.localizedTitle || !product.price ||
      !std::isfinite(*product.price) || !product.currencyCode) {
    return std::nullopt;
  }
  // The values follow the field order of ProductInfo. Swapping two of its string fields would
  // still compile but mix up their contents.
  return ProductInfo{product.productIdentifier, *product.localizedTitle, *product.price, *product.currencyCode};
}

Map buildEventInformation(const TransactionInfo& t, const ProductInfo& p) {
  Map args;
  // Room for the thirteen entries of a restored purchase and for "is_revenue_event", which
  // processTransaction adds.
  args.reserve(14);
  args.set("ps", "a");
  args.set("pk", t.productIdentifier);
  args.set("pn", p.productName);
  args.set("pt", "o");
  args.set("pc", "");
  args.set("pcc", p.productCurrencyCode);
  args.set("pq", t.productQuantity);
  // This is the price of one unit, not multiplied by the quantity: three at 4.99 give "pq" 3 and
  // "pp" 4.99.
  args.set("pp", t.transactionIsRestored ? 0.0 : p.productPrice);
  if (t.transactionIsRestored) args.set("original_price", p.productPrice);
  args.set("ptc", t.transactionIsRestored);
  args.set("pti", t.transactionIdentifier);
  args.set("ptd", t.transactionDate);
  args.set("ptr", t.transactionReceipt);
  return args;
}

std::optional<Map> buildEventInformationFromJson(std::string_view transactionJson, std::string_view productJson) {
  std::optional<Value> transactionValue = parseJsonDocument(transactionJson);
  if (!transactionValue || !transactionValue->isMap()) return std::nullopt;
  std::optional<Value> productValue = parseJsonDocument(productJson);
  if (!productValue || !productValue->isMap()) return std::nullopt;
  const Value& tx = *transactionValue;
  const Value* attributes = productValue->get("attributes");

  std::string currency;
  double price = 0;
  if (const Value* offers = attributes != nullptr ? attributes->get("offers") : nullptr) {
    const List* list = offers->list();
    if (list != nullptr && !list->empty()) {
      // Only the first offer counts. Without one the currency stays empty and the price 0, and the
      // event is still built.
      const Value& offer = list->front();
      if (const Value* code = offer.get("currencyCode"); code != nullptr && code->isString()) currency = *code->string();
      price = numberOf(offer.get("price")).value_or(0);
    }
  }
  std::string name;
  if (const Value* n = attributes != nullptr ? attributes->get("name") : nullptr; n != nullptr && n->isString()) {
    name = *n->string();
  }
  int64_t quantity = 1;
  if (const Value* q = tx.get("quantity")) {
    if (std::optional<double> n = numberOf(q)) quantity = Value(*n).integerValue();
  }
  const std::string transactionId = identifierText(tx.get("transactionId")).value_or("0");
  // A missing original id falls back to the transaction's own, so the purchase counts as new. Ids
  // are compared as text, so the number 42 equals "42", while "200" with the original "100" is a
  // restored purchase.
  const std::string originalId = identifierText(tx.get("originalTransactionId")).value_or(transactionId);
  const bool restored = transactionId != originalId;

  Map args;
  args.reserve(15);
  args.set("pcc", currency);
  args.set("pk", identifierText(tx.get("productId")).value_or(""));
  args.set("pn", name);
  args.set("pc", "");
  args.set("pq", quantity);
  args.set("pp", restored ? 0.0 : price);
  if (restored) args.set("original_price", price);
  args.set("SKNV", true);
  args.set("is_revenue_event", true);
  args.set("ptc", restored);
  args.set("pt", "o");
  args.set("ps", "a");
  // The JSON date is in milliseconds: 1700000000000 becomes 1700000000 seconds, or "2023-11-14
  // 22:13:20 +0000". An absent or unusable date leaves "ptd" out instead of failing.
  if (std::optional<double> millis = numberOf(tx.get("purchaseDate"))) {
    if (std::optional<std::string> date = defaultDateText(std::floor(*millis / 1000.0))) args.set("ptd", *date);
  }
  args.set("pti", transactionId);
  return args;
}

Value toStoredValue(const TransactionInfo& t) {
  // These names are the on-disk format. transactionFromStoredValue must look up the same ones, or
  // purchases saved by an earlier run are lost.
  return Value(Map{{"name", t.transactionName},
                   {"id", t.transactionIdentifier},
                   {"date", t.transactionDate},
                   {"receipt", t.transactionReceipt},
                   {"product", t.productIdentifier},
                   {"quantity", t.productQuantity},
                   {"restored", t.transactionIsRestored},
                   {"manual", t.isManual},
                   {"attributes", t.attributes}});
}

std::optional<TransactionInfo> transactionFromStoredValue(const Value& stored) {
  auto text = [&](const char* key) -> const std::string* {
    const Value* v = stored.get(key);
    return v != nullptr ? v->string() : nullptr;
  };
  const std::string* name = text("name");
  const std::string* id = text("id");
  const std::string* date = text("date");
  const std::string* receipt = text("receipt");
  const std::string* product = text("product");
  const Value* quantity = stored.get("quantity");
  // The integer test also makes the dereference of integer() below valid.
  if (!name || !id || !date || !receipt || !product || quantity == nullptr || !quantity->isInteger()) {
    return std::nullopt;
  }
  TransactionInfo t;
  t.transactionName = *name;
  t.transactionIdentifier = *id;
  t.transactionDate = *date;
  t.transactionReceipt = *receipt;
  t.productIdentifier = *product;
  t.productQuantity = *quantity->integer();
  // The two flags and the attributes are optional: a record without them still loads, as not
  // restored, not manual and with no attributes.
  t.transactionIsRestored = stored.get("restored") != nullptr && stored.get("restored")->boolValue();
  t.isManual = stored.get("manual") != nullptr && stored.get("manual")->boolValue();
  if (const Map* attributes = mapOf(stored.get("attributes"))) t.attributes = *attributes;
  return t;
}

}  // namespace nuvari
