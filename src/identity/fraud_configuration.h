// The device-facts record: six switches that choose which device facts
// (connection type, user agent, system version, architecture, model,
// device type) go into the device-facts map of session starts and events.
// The switches are atomic; one record may be read and changed from any
// thread. Reading the facts does not block.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "nuvari/value.h"

namespace nuvari {

class NuvariFraudConfiguration {
 public:
  // Every switch on.
  NuvariFraudConfiguration() = default;

  bool connectionType() const { return connectionType_.load(); }
  bool userAgent() const { return userAgent_.load(); }
  bool systemVersion() const { return systemVersion_.load(); }
  bool deviceType() const { return deviceType_.load(); }
  bool deviceModel() const { return deviceModel_.load(); }
  bool architecture() const { return architecture_.load(); }
  void setConnectionType(bool on) { connectionType_.store(on); }
  void setUserAgent(bool on) { userAgent_.store(on); }
  void setSystemVersion(bool on) { systemVersion_.store(on); }
  void setDeviceType(bool on) { deviceType_.store(on); }
  void setDeviceModel(bool on) { deviceModel_.store(on); }
  void setArchitecture(bool on) { architecture_.store(on); }

  // The device-facts map: "c", "ua", "v", "d", "mo", "device_type", each
  // only when its switch is on and its value is present and not empty.
  Map getFraudIdentifiers() const;

  // "wwan" when the reachability flags of the all-zero address carry the
  // cellular bit, "wifi" when they do not, "none" when they cannot be read.
  static std::string getConnectionType();
  // uname's machine field.
  static std::string getDeviceModel();
  // A record with every switch on, then each switch set from the map's
  // value under "connection_type", "user_agent", "system_version",
  // "device_model", "architecture" and "device_type" when present (read
  // leniently as a boolean). When the user-agent switch ends up on, the
  // shared user-agent collector is brought up.
  static std::unique_ptr<NuvariFraudConfiguration> loadFromDictionary(const Map& map);

 private:
  std::atomic<bool> connectionType_{true};
  std::atomic<bool> userAgent_{true};
  std::atomic<bool> systemVersion_{true};
  std::atomic<bool> deviceType_{true};
  std::atomic<bool> deviceModel_{true};
  std::atomic<bool> architecture_{true};
};

}  // namespace nuvari
