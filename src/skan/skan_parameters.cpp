/*
 * Writes the conversion-value state into a request as text parameters, reading it through
 * SkanManager. With conversion values off, a single "false" entry is sent; below platform 14 just
 * the "true" entry goes out. Revenue totals come from the payload and not from the store, so later
 * revenue does not alter them.
 */
#include "skan/skan_parameters.h"

#include <string>

#include "identity/device_facts.h"
#include "requests/nuvari_http_request.h"
#include "skan/skan_manager.h"
#include "util/zp_utils_values.h"

namespace nuvari {

void addSkanParameters(NuvariHttpRequest& request, const Map* payload) {
  if (!SkanManager::isSkanEnabled()) {
    request.setObject(std::string("false"), "skan_skadnetwork_enabled");
    return;
  }
  request.setObject(std::string("true"), "skan_skadnetwork_enabled");
  if (!ZpUtils::isPlatformVersionAtLeast(14)) return;
  request.setObject(SkanManager::getSkanMode(), "skan_conversion_value_mode");
  request.setObject(std::to_string(SkanManager::getFirstSkanCallTimestamp()),
                    "skan_first_call_to_skadnetwork_timestamp");
  request.setObject(std::to_string(SkanManager::getLastSkanCallTimestamp()),
                    "skan_last_call_to_skadnetwork_timestamp");
  request.setObject(std::to_string(SkanManager::getSkanCounter()), "skan_update_counter");
  request.setObject(ZpUtils::boolToString(SkanManager::hasSKAdNetwork()), "skan_has_framework");
  // Holds the window coarse values, the locks and the error code, each present only when stored.
  Map values = SkanManager::getSkanConversionValues();
  if (!values.empty()) request.setObjects(values);
  if (std::optional<int64_t> value = SkanManager::getConversionValue()) {
    request.setObject(std::to_string(*value), "skan_current_conversion_value");
  }
  if (!payload) return;
  for (const char* key : {"skan_total_revenue_by_currency", "skan_total_admon_revenue_by_currency"}) {
    // The overall totals are sent even as empty maps, while the window totals below are left out
    // when empty.
    const Value* v = payload->find(key);
    if (v && v->map()) request.setObject(ZpUtils::dictionaryToJsonString(v->map()), key);
  }
  for (const char* key : {"p0_total_iap_revenue", "p1_total_iap_revenue", "p2_total_iap_revenue",
                          "p0_total_admon_revenue", "p1_total_admon_revenue", "p2_total_admon_revenue"}) {
    const Value* v = payload->find(key);
    if (v && v->map() && !v->map()->empty()) {
      request.setObject(ZpUtils::dictionaryToJsonString(v->map()), key);
    }
  }
}

}  // namespace nuvari
