// Calls into optional platform services by name: a class and an operation
// named by text are looked up in the platform's object runtime at run time.
// A class that does not exist, or an operation it does not answer, gives
// null or false, never an error. Stateless; safe from any thread (what a
// performed operation does on which thread is the service's own contract).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/object_runtime.h"

namespace nuvari {

// A prepared (and possibly performed) call of a class-level operation or of
// an object's operation. One thread uses it at a time.
class NuvariInvocation {
 public:
  NuvariInvocation(std::shared_ptr<platform::RuntimeClass> target, std::string selector);
  NuvariInvocation(std::shared_ptr<platform::RuntimeObject> target, std::string selector);

  // Sets the argument at `index` (the list grows as needed).
  void setArgument(std::any value, size_t index = 0);
  // Performs the call; false when the target does not answer it.
  bool invoke();
  bool performed() const { return performed_; }

  platform::Invocation& call() { return call_; }
  const platform::Invocation& call() const { return call_; }
  // The error the call reported, if any.
  bool hasError() const { return call_.error.has_value(); }

 private:
  std::shared_ptr<platform::RuntimeClass> class_;
  std::shared_ptr<platform::RuntimeObject> object_;
  platform::Invocation call_;
  bool performed_ = false;
};

using NuvariInvocationPtr = std::shared_ptr<NuvariInvocation>;

class NuvariReflectionUtils {
 public:
  // Prepares a call of the class-level operation, without performing it;
  // nullptr when the class or the operation is missing.
  static NuvariInvocationPtr getInvocationOf(const std::string& selector, const std::string& className);
  // Prepares the call with `arg` as its only argument and performs it;
  // nullptr when the class or the operation is missing.
  static NuvariInvocationPtr getInvocationOf(const std::string& selector, const std::string& className,
                                             std::any arg);
  // Prepares and performs the class-level call; true when it existed.
  static bool invokeMethod(const std::string& selector, const std::string& className);
  static bool invokeMethod(const std::string& selector, const std::string& className, std::any arg);
  // An object of the class, allocated but not initialised; nullptr.
  static std::shared_ptr<platform::RuntimeObject> getInstanceOfClass(const std::string& className);
  // An object of the class, allocated and initialised ("init" when the
  // object answers it); nullptr.
  static std::shared_ptr<platform::RuntimeObject> getInitializedInstanceOfClass(const std::string& className);
  // Prepares a call of the object's operation; nullptr when the object is
  // null or does not answer it.
  static NuvariInvocationPtr getInvocationOf(const std::string& selector,
                                             const std::shared_ptr<platform::RuntimeObject>& instance);
  // getInitializedInstanceOfClass, then getInvocationOf(selector, instance).
  static NuvariInvocationPtr getInvocationForNewInstanceOf(const std::string& selector,
                                                           const std::string& className);
  // The call's object result (empty for a null call or no result).
  static std::any getObjectReturnValue(const NuvariInvocation* invocation);
  // The call's integer result (integral or boolean results), 0 for a null
  // call or a result of another kind.
  static int64_t getIntegerReturnValue(const NuvariInvocation* invocation);
};

}  // namespace nuvari
