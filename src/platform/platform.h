// The platform the library runs on: one object that gathers every platform
// service. It is installed once, before the library starts, and then read
// from any thread; the services themselves state their own thread rules.
// Two implementations exist: Linux (src/platform/linux) and the scriptable
// simulated phone (src/platform/simulated).
#pragma once

#include <memory>

#include "platform/ad_network.h"
#include "platform/app_environment.h"
#include "platform/background_tasks.h"
#include "platform/clock.h"
#include "platform/device_facts.h"
#include "platform/dispatch.h"
#include "platform/http_transport.h"
#include "platform/key_value_store.h"
#include "platform/lifecycle.h"
#include "platform/object_runtime.h"
#include "platform/pasteboard.h"
#include "platform/store.h"

namespace nuvari::platform {

struct Platform {
  std::unique_ptr<Clock> clock;
  AppEnvironment app;
  std::unique_ptr<DeviceFacts> device;
  std::unique_ptr<ObjectRuntime> runtime;       // optional services by name
  std::unique_ptr<HttpTransport> http;
  std::unique_ptr<KeyValueStoreProvider> preferences;
  std::unique_ptr<Lifecycle> lifecycle;
  std::unique_ptr<Pasteboard> pasteboard;       // nullptr where there is none
  std::unique_ptr<AdNetworkFramework> adNetwork;  // nullptr where there is none
  std::unique_ptr<BackgroundTasks> backgroundTasks;
  std::unique_ptr<Store> store;                 // nullptr where there is none
  std::unique_ptr<Dispatch> dispatch;           // built last, torn down first

  ~Platform();
};

// The installed platform. When none was installed, the Linux platform with
// default settings is installed on first use.
Platform& current();

// Installs `platform` for the rest of the process (or until the next call,
// which tests use to start afresh). Returns the platform it replaced, which
// the caller may keep alive until nothing uses it any more.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);

}  // namespace nuvari::platform
