// The remote configuration, as far as start and event reporting need it
// today: the current model with its two ad revenue switches, and the init
// handler that start-up runs once the first configuration is in place.
// Fetching and storing a configuration from the service comes with the
// remote configuration module; until then the defaults apply (both switches
// off). Safe from any thread.
#pragma once

#include <functional>
#include <memory>

namespace nuvari {

struct NXConfigModel {
  bool aggregateAdmonEvents = false;
  bool debugAdmonEvents = false;
  friend bool operator==(const NXConfigModel&, const NXConfigModel&) = default;
};

class NXConfigManager {
 public:
  // Creates the process's manager once; a later call only runs `initHandler`.
  // The handler runs before this returns.
  static void createInstance(const std::function<void()>& initHandler);
  // The manager, or nullptr before createInstance.
  static NXConfigManager* sharedInstance();
  static void resetSharedInstance();

  NXConfigModel getConfig() const { return model_; }

 private:
  NXConfigModel model_;
};

}  // namespace nuvari
