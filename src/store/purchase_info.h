// The pieces purchase tracking builds: what it keeps of a purchased
// transaction while it waits for the product, what it keeps of a product,
// and the purchase event arguments made from the two (or from the JSON texts
// of the newer store interface). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/store.h"
#include "nuvari/value.h"
#include "platform/store.h"

namespace nuvari {

// A purchased transaction waiting for its product.
struct TransactionInfo {
  std::string transactionName;        // the event it is reported as
  std::string transactionIdentifier;
  std::string transactionDate;        // in the default date form, see defaultDateText
  std::string transactionReceipt;     // Base64
  std::string productIdentifier;
  int64_t productQuantity = 1;
  bool transactionIsRestored = false;
  bool isManual = false;
  Map attributes;                     // the app's own (manual reports only)

  // Names one report of one transaction: event name and transaction id.
  std::string key() const;
};

// What the store said about a product.
struct ProductInfo {
  std::string productIdentifier;
  std::string productName;
  double productPrice = 0;
  std::string productCurrencyCode;
};

// "2023-11-14 22:13:20 +0000" for `unixSeconds` (fraction cut off); nullopt
// for a time outside the years 1 to 9999 or not finite.
std::optional<std::string> defaultDateText(double unixSeconds);

// The transaction's information under `name`; nullopt unless it has an
// identifier, a date, a receipt and a payment with a product identifier.
// The state is not looked at.
std::optional<TransactionInfo> buildTransaction(const NuvariStoreTransaction& transaction, std::string_view name);

// The product's information; nullopt unless it has an identifier, a title,
// a finite price and a currency code.
std::optional<ProductInfo> buildProduct(const platform::StoreProduct& product);

// The purchase event arguments of a transaction and its product ("ps", "pk",
// "pn", "pt", "pc", "pcc", "pq", "pp", "original_price" for a restored
// purchase, "ptc", "pti", "ptd", "ptr"). A restored purchase has the price
// 0 and its real price under "original_price".
Map buildEventInformation(const TransactionInfo& transaction, const ProductInfo& product);

// The purchase event arguments from the JSON texts of a transaction and its
// product, as the newer store interface hands them out. Absent fields take
// their defaults; nullopt when either text is not a JSON object.
std::optional<Map> buildEventInformationFromJson(std::string_view transactionJson, std::string_view productJson);

// The stored form of a transaction's information (for the purchase ledger),
// and back; nullopt for a stored form of the wrong shape.
Value toStoredValue(const TransactionInfo& transaction);
std::optional<TransactionInfo> transactionFromStoredValue(const Value& stored);

}  // namespace nuvari
