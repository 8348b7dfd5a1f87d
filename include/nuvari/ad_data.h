// NuvariAdData: what the app tells the library about one ad impression that
// earned money, handed to Nuvari::adRevenue. It is an attribute map that
// remembers the order in which keys were first set: the JSON the library
// sends lists them in that order. Build and fill it on one thread, then
// hand it over; the library only reads it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvari/export.h"
#include "nuvari/value.h"

namespace nuvari {

class NUVARI_EXPORT NuvariAdData {
 public:
  // An empty record (`capacity` is only a hint).
  NuvariAdData() = default;
  explicit NuvariAdData(size_t capacity);
  // The record of one impression: "ad_platform", "ad_currency", "pcc"
  // (the currency again), "ad_revenue", "r" (the revenue again),
  // "is_admon_revenue" and "is_revenue_event" (true) and
  // "ad_mediation_platform" (the platform, until setNetworkName), in this
  // order. The revenue is a number (or a decimal text).
  NuvariAdData(std::string adPlatform, std::string currency, Value revenue);

  // Stores `value` under `key`: a new key goes to the end of the order, an
  // existing one keeps its place. No value (nullopt) or an empty key
  // changes nothing; the null marker is stored like any value.
  void setObject(std::optional<Value> value, const std::string& key);
  // Removes the key; setting it again puts it at the end.
  void removeObjectForKey(std::string_view key);
  size_t count() const { return entries_.size(); }
  // The value under `key`, or nullptr.
  const Value* objectForKey(std::string_view key) const { return entries_.find(key); }
  // The keys in first-insertion order, and in the opposite order.
  std::vector<std::string> keyEnumerator() const;
  std::vector<std::string> reverseKeyEnumerator() const;
  // The entries as a plain attribute map (in the same order).
  Map copy() const { return entries_; }
  const Map& dictionary() const { return entries_; }

  // The optional details of the impression, each stored under its key.
  void setNetworkName(std::string name);           // "ad_mediation_platform"
  void setAdType(std::string type);                 // "ad_type"
  void setGroupType(std::string type);              // "ad_group_type"
  void setImpressionId(std::string id);             // "ad_impression_id"
  void setAdPlacementName(std::string name);        // "ad_placement_name"
  void setAdUnitId(std::string id);                 // "ad_unit_id"
  void setAdGroupId(std::string id);                // "ad_group_id"
  void setAdGroupName(std::string name);            // "ad_group_name"
  void setAdGroupPriority(Value priority);          // "ad_group_priority"
  void setPrecision(std::string precision);         // "ad_precision"
  void setPlacementId(std::string id);              // "ad_placement_id"
  void setAdUnitName(std::string name);             // "ad_unit_name"

  // "ad_platform", "ad_currency", "ad_revenue".
  static const std::vector<std::string>& requiredParams();
  // Whether every required key holds a value: not absent, not the null
  // marker, and no text that is empty, blank or "null" in any letter case.
  // Numbers pass whatever their value. Nuvari::adRevenue drops a record
  // that fails.
  bool hasRequiredParams() const;

 private:
  Map entries_;
};

}  // namespace nuvari
