/*
 * Finds classes by name in the platform's runtime and wraps a call to one, or to an object made
 * from one, in an invocation that carries target, arguments and result. The usual order is to
 * prepare with getInvocationOf, fill in arguments, invoke, then read the result through the
 * return-value helpers. A missing runtime, class or operation shows up as a null pointer or false
 * while preparing, so callers test the pointer before going on.
 */
#include "identity/reflection_utils.h"

#include "platform/platform.h"

namespace nuvari {

namespace {

// A platform without a runtime looks the same as one that lacks the class, so callers need a
// single null check.
std::shared_ptr<platform::RuntimeClass> findClass(const std::string& name) {
  platform::Platform& p = platform::current();
  if (!p.runtime) return nullptr;
  return p.runtime->lookupClass(name);
}

}  // namespace

// Each constructor fills one of class_ and object_ and leaves the other null; invoke() picks its
// target by that.
NuvariInvocation::NuvariInvocation(std::shared_ptr<platform::RuntimeClass> target, std::string selector)
    : class_(std::move(target)) {
  call_.selector = std::move(selector);
}

NuvariInvocation::NuvariInvocation(std::shared_ptr<platform::RuntimeObject> target, std::string selector)
    : object_(std::move(target)) {
  call_.selector = std::move(selector);
}

void NuvariInvocation::setArgument(std::any value, size_t index) {
  // Skipped slots become empty values: setting index 1 first makes a list of two whose slot 0
  // stays empty until it is set.
  if (call_.arguments.size() <= index) call_.arguments.resize(index + 1);
  call_.arguments[index] = std::move(value);
}

bool NuvariInvocation::invoke() {
  bool ok = false;
  if (class_)
    ok = class_->invoke(call_);
  else if (object_)
    ok = object_->invoke(call_);
  // Sticky: a later failed call does not clear it. performed() tells whether some call succeeded,
  // the return value whether this one did.
  performed_ = performed_ || ok;
  return ok;
}

NuvariInvocationPtr NuvariReflectionUtils::getInvocationOf(const std::string& selector,
                                                           const std::string& className) {
  auto cls = findClass(className);
  if (!cls || !cls->respondsTo(selector)) return nullptr;
  return std::make_shared<NuvariInvocation>(std::move(cls), selector);
}

NuvariInvocationPtr NuvariReflectionUtils::getInvocationOf(const std::string& selector,
                                                           const std::string& className, std::any arg) {
  auto invocation = getInvocationOf(selector, className);
  if (!invocation) return nullptr;
  invocation->setArgument(std::move(arg));
  // A non-null result here has already been performed, unlike that of the two-argument form;
  // invoking it again would repeat the call.
  if (!invocation->invoke()) return nullptr;
  return invocation;
}

bool NuvariReflectionUtils::invokeMethod(const std::string& selector, const std::string& className) {
  auto invocation = getInvocationOf(selector, className);
  return invocation && invocation->invoke();
}

bool NuvariReflectionUtils::invokeMethod(const std::string& selector, const std::string& className,
                                         std::any arg) {
  // The three-argument form performs the call itself, so adding an invoke() here would run the
  // operation twice.
  return getInvocationOf(selector, className, std::move(arg)) != nullptr;
}

std::shared_ptr<platform::RuntimeObject> NuvariReflectionUtils::getInstanceOfClass(
    const std::string& className) {
  auto cls = findClass(className);
  if (!cls) return nullptr;
  return cls->allocate();
}

std::shared_ptr<platform::RuntimeObject> NuvariReflectionUtils::getInitializedInstanceOfClass(
    const std::string& className) {
  auto object = getInstanceOfClass(className);
  // An object that does not answer "init" counts as ready and is returned as allocated.
  if (!object || !object->respondsTo("init")) return object;
  platform::Invocation init;
  init.selector = "init";
  if (!object->invoke(init)) return nullptr;
  // An initialiser may hand back a different object from the one allocated, and then that one must
  // be used. An empty, null or differently typed result keeps the allocated object.
  if (auto* made = std::any_cast<std::shared_ptr<platform::RuntimeObject>>(&init.result); made && *made)
    return *made;
  return object;
}

NuvariInvocationPtr NuvariReflectionUtils::getInvocationOf(
    const std::string& selector, const std::shared_ptr<platform::RuntimeObject>& instance) {
  if (!instance || !instance->respondsTo(selector)) return nullptr;
  return std::make_shared<NuvariInvocation>(instance, selector);
}

NuvariInvocationPtr NuvariReflectionUtils::getInvocationForNewInstanceOf(const std::string& selector,
                                                                         const std::string& className) {
  // The invocation shares ownership of the new object, which keeps it alive although the caller
  // never receives it directly.
  return getInvocationOf(selector, getInitializedInstanceOfClass(className));
}

std::any NuvariReflectionUtils::getObjectReturnValue(const NuvariInvocation* invocation) {
  if (!invocation) return {};
  return invocation->call().result;
}

int64_t NuvariReflectionUtils::getIntegerReturnValue(const NuvariInvocation* invocation) {
  if (!invocation) return 0;
  const std::any& r = invocation->call().result;
  // any_cast matches the exact stored type and converts nothing, so an int is not found by asking
  // for int64_t and each type needs its own test. An unsigned 64-bit value above the signed range
  // wraps, so the largest one comes out as -1; a double matches no test and gives 0.
  if (const auto* v = std::any_cast<int64_t>(&r)) return *v;
  if (const auto* v = std::any_cast<int>(&r)) return *v;
  if (const auto* v = std::any_cast<long>(&r)) return *v;
  if (const auto* v = std::any_cast<unsigned>(&r)) return *v;
  if (const auto* v = std::any_cast<uint64_t>(&r)) return static_cast<int64_t>(*v);
  if (const auto* v = std::any_cast<bool>(&r)) return *v ? 1 : 0;
  return 0;
}

}  // namespace nuvari
