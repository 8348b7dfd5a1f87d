#include "skan/skan_manager.h"

namespace nuvari {

// Conversion values are not built yet: everything reads as switched off.
bool SkanManager::isSkanEnabled() { return false; }
bool SkanManager::isManualManagement() { return false; }
std::string SkanManager::getSkanMode() { return "managed"; }
int64_t SkanManager::getFirstSkanCallTimestamp() { return 0; }
int64_t SkanManager::getLastSkanCallTimestamp() { return 0; }
int64_t SkanManager::getSkanCounter() { return 0; }
bool SkanManager::hasSKAdNetwork() { return false; }
Map SkanManager::getSkanConversionValues() { return {}; }
std::optional<int64_t> SkanManager::getConversionValue() { return std::nullopt; }
Map SkanManager::getTotalRevenue(bool) { return {}; }
Map SkanManager::getTotalRevenueForWindowWithKey(const std::string&) { return {}; }
void SkanManager::addToTotalRevenue(std::optional<double>, std::optional<std::string>, bool) {}
void SkanManager::clearSkanError() {}
void SkanManager::handleSkanValuesFromResponse(const Value&) {}
bool SkanManager::isRegisteredAppForAdNetworkAttribution() { return false; }
void SkanManager::registerAppForAdNetworkAttribution() {}

}  // namespace nuvari
