// The facade's purchase operations: transactions handed over by the app go to
// purchase tracking (ZpStore), which reports them through the event path once
// their product is known; the JSON form is reported at once.
#include "facade/nuvari_internal.h"
#include "nuvari/nuvari.h"
#include "store/zp_store.h"

namespace nuvari {

namespace {

constexpr const char* kDefaultRevenueName = "__iap__";

void handOver(const NuvariStoreTransaction& transaction, std::string_view name, const Map* attributes) {
  NuvariInternal::ensureInitialized();
  ZpStore::handleManualTransaction(transaction, name, attributes);
}

// Value-key pairs up to the first null; a trailing lone value is ignored.
Map attributesFromValuesAndKeys(const List& valuesAndKeys) {
  Map attributes;
  for (size_t i = 0; i + 1 < valuesAndKeys.size(); i += 2) {
    const Value& value = valuesAndKeys[i];
    const Value& key = valuesAndKeys[i + 1];
    if (value.isNull() || key.isNull()) break;
    // A key that is no text has no place in the arguments.
    if (const std::string* text = key.string()) attributes.set(*text, value);
  }
  return attributes;
}

}  // namespace

void NuvariInternal::connectStore() {
  ZpStore::setHooks(ZpStore::Hooks{
      [](const std::string& name, const Map& args) {
        switch (NuvariInternal::reportEvent(name, &args)) {
          case Reported::Queued:
            return ZpStore::ReportResult::Reported;
          case Reported::NoSession:
            return ZpStore::ReportResult::NotYet;
          case Reported::Ignored:
            break;
        }
        return ZpStore::ReportResult::Dropped;
      },
      [] { return Nuvari::allowAutoIAPComplete(); }});
  ZpStore::load();
}

void Nuvari::revenue(const NuvariStoreTransaction& transaction) {
  customRevenue(kDefaultRevenueName, transaction);
}

void Nuvari::revenue(const NuvariStoreTransaction& transaction, const Map& attributes) {
  customRevenue(kDefaultRevenueName, transaction, attributes);
}

void Nuvari::customRevenue(std::string_view name, const NuvariStoreTransaction& transaction) {
  handOver(transaction, name, nullptr);
}

void Nuvari::customRevenue(std::string_view name, const NuvariStoreTransaction& transaction,
                           const Map& attributes) {
  handOver(transaction, name, &attributes);
}

void Nuvari::iapComplete(const NuvariStoreTransaction& transaction) { iapComplete(transaction, kDefaultRevenueName); }

void Nuvari::iapComplete(const NuvariStoreTransaction& transaction, std::string_view name) {
  handOver(transaction, name, nullptr);
}

void Nuvari::iapComplete(const NuvariStoreTransaction& transaction, const List& valuesAndKeys) {
  iapComplete(transaction, kDefaultRevenueName, valuesAndKeys);
}

void Nuvari::iapComplete(const NuvariStoreTransaction& transaction, std::string_view name,
                         const List& valuesAndKeys) {
  const Map attributes = attributesFromValuesAndKeys(valuesAndKeys);
  handOver(transaction, name, &attributes);
}

void Nuvari::customRevenue(std::string_view transactionJson, std::string_view productJson) {
  customRevenue(kDefaultRevenueName, transactionJson, productJson);
}

void Nuvari::customRevenue(std::string_view name, std::string_view transactionJson, std::string_view productJson) {
  NuvariInternal::ensureInitialized();
  if (std::optional<Map> args = ZpStore::buildEventInformation(transactionJson, productJson)) {
    NuvariInternal::reportEvent(name, &*args);
  }
}

}  // namespace nuvari
