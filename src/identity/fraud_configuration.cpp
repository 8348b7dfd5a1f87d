/*
 * Gathers device facts into a map under the control of six switches, and builds such a switch
 * record from a settings map. A fact whose switch is off is not looked up at all. Loading starts
 * with every switch on and changes those the settings name, then wakes the shared user-agent
 * collector if that switch is still on, because a user agent is collected later on other queues.
 */
#include "identity/fraud_configuration.h"

#include "identity/device_facts.h"
#include "identity/user_agent_collector.h"
#include "platform/platform.h"
#include "util/mutable_dictionary.h"

namespace nuvari {

namespace {

// No entry is skipped here: a missing text becomes a null Value, and leaving it out of the map is
// up to NuvariMutableDictionary.
Value orNull(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

Map NuvariFraudConfiguration::getFraudIdentifiers() const {
  NuvariMutableDictionary facts;
  if (connectionType()) facts.setObject(Value(getConnectionType()), "c");
  if (userAgent()) facts.setObject(orNull(NuvariUserAgentCollector::getUserAgent()), "ua");
  if (systemVersion()) facts.setObject(Value(ZpUtils::systemVersion()), "v");
  // The names cross over: the architecture switch governs ZpUtils::deviceType(), the hardware
  // model code, while the device-type switch below governs getDeviceType(), which gives "phone" or
  // "tablet".
  if (architecture()) facts.setObject(orNull(ZpUtils::deviceType()), "d");
  if (deviceModel()) facts.setObject(Value(getDeviceModel()), "mo");
  if (deviceType()) facts.setObject(orNull(ZpUtils::getDeviceType()), "device_type");
  return facts.dictionary();
}

std::string NuvariFraudConfiguration::getConnectionType() {
  platform::Platform& p = platform::current();
  if (!p.device) return "none";
  const std::optional<uint32_t> flags = p.device->reachabilityFlags("");
  if (!flags) return "none";
  return (*flags & platform::kIsWWAN) ? "wwan" : "wifi";
}

std::string NuvariFraudConfiguration::getDeviceModel() {
  platform::Platform& p = platform::current();
  return p.device ? p.device->unameMachine() : std::string();
}

std::unique_ptr<NuvariFraudConfiguration> NuvariFraudConfiguration::loadFromDictionary(const Map& map) {
  auto config = std::make_unique<NuvariFraudConfiguration>();
  // An absent key leaves the default of true, so a map holding just "user_agent" set to false
  // turns off that one switch and keeps the other five on.
  auto apply = [&map](const char* key, void (NuvariFraudConfiguration::*set)(bool),
                      NuvariFraudConfiguration& c) {
    if (const Value* v = map.find(key)) (c.*set)(v->boolValue());
  };
  apply("connection_type", &NuvariFraudConfiguration::setConnectionType, *config);
  apply("user_agent", &NuvariFraudConfiguration::setUserAgent, *config);
  apply("system_version", &NuvariFraudConfiguration::setSystemVersion, *config);
  apply("device_model", &NuvariFraudConfiguration::setDeviceModel, *config);
  apply("architecture", &NuvariFraudConfiguration::setArchitecture, *config);
  apply("device_type", &NuvariFraudConfiguration::setDeviceType, *config);
  // Called for its side effect, with the result dropped: first use creates the collector. It must
  // follow the apply calls, which decide the switch.
  if (config->userAgent()) NuvariUserAgentCollector::getUserAgent();
  return config;
}

}  // namespace nuvari
