/*
 * Collects the facts of one ad revenue event as string keys and Values in entries_. The longer
 * constructor fills the basic revenue keys, and the named setters add details under fixed keys
 * through setObject. hasRequiredParams then tells whether platform, currency and revenue are
 * present, which nothing here enforces earlier.
 */
#include "nuvari/ad_data.h"

#include "util/zp_utils_values.h"

namespace nuvari {

NuvariAdData::NuvariAdData(size_t capacity) { entries_.reserve(capacity); }

NuvariAdData::NuvariAdData(std::string adPlatform, std::string currency, Value revenue) {
  entries_.reserve(8);
  // The strings are copied at first and moved only at their last use, so that order must stay.
  // Currency is repeated under "pcc" and revenue under "r"; a later setObject on one key leaves
  // its twin unchanged.
  entries_.set("ad_platform", adPlatform);
  entries_.set("ad_currency", currency);
  entries_.set("pcc", std::move(currency));
  entries_.set("ad_revenue", revenue);
  entries_.set("r", std::move(revenue));
  entries_.set("is_admon_revenue", true);
  entries_.set("is_revenue_event", true);
  entries_.set("ad_mediation_platform", std::move(adPlatform));
}

void NuvariAdData::setObject(std::optional<Value> value, const std::string& key) {
  // Passing nullopt keeps an earlier entry; removing one takes removeObjectForKey.
  if (!value || key.empty()) return;
  entries_.set(key, std::move(*value));
}

void NuvariAdData::removeObjectForKey(std::string_view key) { entries_.erase(key); }

std::vector<std::string> NuvariAdData::keyEnumerator() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& [key, value] : entries_) keys.push_back(key);
  return keys;
}

std::vector<std::string> NuvariAdData::reverseKeyEnumerator() const {
  std::vector<std::string> keys = keyEnumerator();
  return {keys.rbegin(), keys.rend()};
}

// Replaces the ad platform that the longer constructor stores under this key.
void NuvariAdData::setNetworkName(std::string name) { setObject(Value(std::move(name)), "ad_mediation_platform"); }
void NuvariAdData::setAdType(std::string type) { setObject(Value(std::move(type)), "ad_type"); }
void NuvariAdData::setGroupType(std::string type) { setObject(Value(std::move(type)), "ad_group_type"); }
void NuvariAdData::setImpressionId(std::string id) { setObject(Value(std::move(id)), "ad_impression_id"); }
void NuvariAdData::setAdPlacementName(std::string name) { setObject(Value(std::move(name)), "ad_placement_name"); }
void NuvariAdData::setAdUnitId(std::string id) { setObject(Value(std::move(id)), "ad_unit_id"); }
void NuvariAdData::setAdGroupId(std::string id) { setObject(Value(std::move(id)), "ad_group_id"); }
void NuvariAdData::setAdGroupName(std::string name) { setObject(Value(std::move(name)), "ad_group_name"); }
void NuvariAdData::setAdGroupPriority(Value priority) { setObject(std::move(priority), "ad_group_priority"); }
void NuvariAdData::setPrecision(std::string precision) { setObject(Value(std::move(precision)), "ad_precision"); }
void NuvariAdData::setPlacementId(std::string id) { setObject(Value(std::move(id)), "ad_placement_id"); }
void NuvariAdData::setAdUnitName(std::string name) { setObject(Value(std::move(name)), "ad_unit_name"); }

const std::vector<std::string>& NuvariAdData::requiredParams() {
  // Allocated once and never freed, so the reference stays valid even while statics are destroyed
  // at exit.
  static const std::vector<std::string>* const keys =
      new std::vector<std::string>{"ad_platform", "ad_currency", "ad_revenue"};
  return *keys;
}

bool NuvariAdData::hasRequiredParams() const {
  for (const std::string& key : requiredParams()) {
    const Value* v = entries_.find(key);
    if (v == nullptr || v->isNull()) return false;
    // Emptiness is tested for strings only, so a numeric revenue of 0 counts as present.
    if (v->isString() && ZpUtils::isEmptyOrNull(v)) return false;
  }
  return true;
}

}  // namespace nuvari
