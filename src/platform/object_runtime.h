// Optional platform services looked up by name at run time: a class is found
// by its name and answers operations named by text. A missing class or an
// operation it does not answer is simply absent. Used for the services that
// only some devices have (tracking authorisation, the attribution token, a
// web view). Lookups are safe from any thread; what an operation does on
// which thread is the service's own contract.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace nuvari::platform {

// One call: the operation's name, its arguments and, once performed, its
// result and an error slot (for operations that report errors).
struct Invocation {
  std::string selector;
  std::vector<std::any> arguments;
  std::any result;
  std::any error;
};

// The completion a web view's script evaluation calls (once, on the main
// queue): the result text, or an error text.
using JavaScriptCompletion =
    std::function<void(std::optional<std::string> result, std::optional<std::string> error)>;

class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;
  virtual bool respondsTo(const std::string& selector) const = 0;
  // Performs the call; false when the object does not answer it.
  virtual bool invoke(Invocation& call) = 0;
};

class RuntimeClass {
 public:
  virtual ~RuntimeClass() = default;
  // Class-level operations.
  virtual bool respondsTo(const std::string& selector) const = 0;
  virtual bool invoke(Invocation& call) = 0;
  // A new object of the class, not yet initialised.
  virtual std::shared_ptr<RuntimeObject> allocate() = 0;
};

class ObjectRuntime {
 public:
  virtual ~ObjectRuntime() = default;
  // The class of that name, or nullptr when this device has none.
  virtual std::shared_ptr<RuntimeClass> lookupClass(const std::string& name) = 0;
};

}  // namespace nuvari::platform
