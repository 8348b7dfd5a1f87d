/*
 * Implements a configuration object whose fields may be read and replaced from several threads.
 * Getters and setters go through two small helpers that copy or swap a field under the object's
 * one mutex, so callers work on their own copies. Changes to the secret, log level or log handler
 * also refresh the log, after the new value is in place. Global properties are cut to a maximum
 * length and kept in a list with one entry per key.
 */
#include "nuvari/config.h"

#include <algorithm>

#include "util/json.h"
#include "util/log.h"

namespace nuvari {

namespace {

// The length in bytes of the UTF-8 sequence that starts at s[i]; a byte
// that starts no valid sequence counts as one character of its own.
size_t sequenceLength(const std::string& s, size_t i) {
  // Only lead bytes that can begin valid UTF-8 get a length above 1. 0xC0 and 0xC1 would start
  // overlong forms and bytes above 0xF4 would pass U+10FFFF, so they count singly, as do stray
  // continuation bytes. For example, 0xF5 fails the first test, and the second gives it 1 because
  // it is above 0xEF.
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if (b >= 0xF0 && b <= 0xF4) n = 4;
  else if (b >= 0xE0) n = b <= 0xEF ? 3 : 1;
  else if (b >= 0xC2) n = 2;
  // A sequence that runs past the end counts as one byte, so a caller adding up lengths cannot
  // step beyond the string.
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The first `limit` characters (code points) of `s`.
std::string cutToCharacters(std::string s, size_t limit) {
  // `pos` moves by whole sequences, so the cut does not split a valid character. With a limit of
  // 2, the bytes 61 C3 A9 62 move it to 1 and then 3, and the last byte is dropped. Text within
  // the limit is returned unchanged.
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < limit; ++count) pos += sequenceLength(s, pos);
  if (pos < s.size()) s.resize(pos);
  return s;
}

// The returned copy is complete before the lock is released. A caller can then invoke a copied
// handler without holding the mutex, so that handler may call back into the configuration.
template <class T>
T copyUnder(std::mutex& m, const T& field) {
  std::lock_guard<std::mutex> lock(m);
  return field;
}

// Taking `value` by value means that any copying is done before the lock. After the swap the
// parameter holds the old value and carries it out of the inner block. The mutex is not recursive,
// so a caller must not already hold it.
template <class T>
void setUnder(std::mutex& m, T& field, T value) {
  // The old value is destroyed outside the lock: a handler's captures may
  // run arbitrary code when released.
  {
    std::lock_guard<std::mutex> lock(m);
    std::swap(field, value);
  }
}

}  // namespace

// Cutting happens at construction, so later key comparisons see the shortened text: two long keys
// that agree in their first kMaxLength characters are the same key.
NuvariGlobalProperty::NuvariGlobalProperty(std::string key, std::string value, bool overrideExisting)
    : key_(cutToCharacters(std::move(key), kMaxLength)),
      value_(cutToCharacters(std::move(value), kMaxLength)),
      overrideExisting_(overrideExisting) {}

NuvariConfig::NuvariConfig(std::string apiKey, std::string secret)
    : apikey_(std::move(apiKey)), secret_(std::move(secret)) {}

std::shared_ptr<NuvariConfig> NuvariConfig::create(std::string apiKey, std::string secret) {
  return std::make_shared<NuvariConfig>(std::move(apiKey), std::move(secret));
}

std::string NuvariConfig::apikey() const { return copyUnder(mutex_, apikey_); }
void NuvariConfig::setApikey(std::string key) { setUnder(mutex_, apikey_, std::move(key)); }
std::string NuvariConfig::secret() const { return copyUnder(mutex_, secret_); }
void NuvariConfig::setSecret(std::string secret) {
  // The new secret must be stored before the refresh. The mutex is free again by then, so the
  // getters can be used during it.
  setUnder(mutex_, secret_, std::move(secret));
  log::refresh(this);  // the log masks the secret the configuration has now
}

std::optional<Map> NuvariConfig::launchOptions() const { return copyUnder(mutex_, launchOptions_); }
void NuvariConfig::setLaunchOptions(std::optional<Map> options) {
  setUnder(mutex_, launchOptions_, std::move(options));
}

std::optional<NuvariUserActivity> NuvariConfig::userActivity() const { return copyUnder(mutex_, userActivity_); }
void NuvariConfig::setUserActivity(std::optional<NuvariUserActivity> activity) {
  setUnder(mutex_, userActivity_, std::move(activity));
}

std::optional<std::string> NuvariConfig::openUrl() const { return copyUnder(mutex_, openUrl_); }
void NuvariConfig::setOpenUrl(std::optional<std::string> url) { setUnder(mutex_, openUrl_, std::move(url)); }

NuvariLinksHandler NuvariConfig::nuvariLinksHandler() const { return copyUnder(mutex_, nuvariLinksHandler_); }
void NuvariConfig::setNuvariLinksHandler(NuvariLinksHandler handler) {
  setUnder(mutex_, nuvariLinksHandler_, std::move(handler));
}

std::optional<std::string> NuvariConfig::shortLinkHost() const { return copyUnder(mutex_, shortLinkHost_); }
void NuvariConfig::setShortLinkHost(std::optional<std::string> host) {
  setUnder(mutex_, shortLinkHost_, std::move(host));
}

std::optional<std::vector<std::string>> NuvariConfig::supportedDomains() const {
  return copyUnder(mutex_, supportedDomains_);
}
void NuvariConfig::setSupportedDomains(std::optional<std::vector<std::string>> domains) {
  setUnder(mutex_, supportedDomains_, std::move(domains));
}

std::optional<std::vector<std::string>> NuvariConfig::espDomains() const { return copyUnder(mutex_, espDomains_); }
void NuvariConfig::setEspDomains(std::optional<std::vector<std::string>> domains) {
  setUnder(mutex_, espDomains_, std::move(domains));
}

std::vector<NuvariGlobalProperty> NuvariConfig::globalProperties() const {
  return copyUnder(mutex_, globalProperties_);
}

void NuvariConfig::setGlobalProperty(std::string key, std::string value, bool overrideExisting) {
  // Built before locking, so the cutting and its allocations do not hold up other threads.
  NuvariGlobalProperty property(std::move(key), std::move(value), overrideExisting);
  std::lock_guard<std::mutex> lock(mutex_);
  // A full list is left as it is, even for a key that it already holds.
  if (globalProperties_.size() >= kMaxGlobalProperties) return;
  auto it = std::find_if(globalProperties_.begin(), globalProperties_.end(),
                         [&](const NuvariGlobalProperty& p) { return p.key() == property.key(); });
  // A replacement keeps its position in the list and takes over the new override flag along with
  // the value; a new key goes to the end.
  if (it != globalProperties_.end()) *it = std::move(property);
  else globalProperties_.push_back(std::move(property));
}

NuvariConfig::ConversionValueUpdatedCallback NuvariConfig::conversionValueUpdatedCallback() const {
  return copyUnder(mutex_, conversionValueUpdatedCallback_);
}
void NuvariConfig::setConversionValueUpdatedCallback(ConversionValueUpdatedCallback callback) {
  setUnder(mutex_, conversionValueUpdatedCallback_, std::move(callback));
}

NuvariConfig::ConversionValuesUpdatedCallback NuvariConfig::conversionValuesUpdatedCallback() const {
  return copyUnder(mutex_, conversionValuesUpdatedCallback_);
}
void NuvariConfig::setConversionValuesUpdatedCallback(ConversionValuesUpdatedCallback callback) {
  setUnder(mutex_, conversionValuesUpdatedCallback_, std::move(callback));
}

NuvariConfig::DeviceAttributionCallback NuvariConfig::deviceAttributionCallback() const {
  return copyUnder(mutex_, deviceAttributionCallback_);
}
void NuvariConfig::setDeviceAttributionCallback(DeviceAttributionCallback callback) {
  setUnder(mutex_, deviceAttributionCallback_, std::move(callback));
}

std::optional<std::string> NuvariConfig::customNdid() const { return copyUnder(mutex_, customNdid_); }
void NuvariConfig::setCustomNdid(std::optional<std::string> ndid) { setUnder(mutex_, customNdid_, std::move(ndid)); }

NuvariConfig::NdidHandler NuvariConfig::didSetNdidHandler() const { return copyUnder(mutex_, didSetNdidHandler_); }
void NuvariConfig::setDidSetNdidHandler(NdidHandler handler) {
  setUnder(mutex_, didSetNdidHandler_, std::move(handler));
}

NuvariConfig::NdidHandler NuvariConfig::ndidReceivedHandler() const {
  return copyUnder(mutex_, ndidReceivedHandler_);
}
void NuvariConfig::setNdidReceivedHandler(NdidHandler handler) {
  setUnder(mutex_, ndidReceivedHandler_, std::move(handler));
}

std::optional<std::string> NuvariConfig::appGroupName() const { return copyUnder(mutex_, appGroupName_); }
void NuvariConfig::setAppGroupName(std::optional<std::string> name) {
  setUnder(mutex_, appGroupName_, std::move(name));
}

void NuvariConfig::setLogLevel(NuvariLogLevel level) {
  // The level is atomic and needs no mutex, but it must be stored before the refresh so that the
  // log picks up the new one.
  logLevel_.store(level);
  log::refresh(this);
}

NuvariLogHandler NuvariConfig::logHandler() const { return copyUnder(mutex_, logHandler_); }
void NuvariConfig::setLogHandler(NuvariLogHandler handler) {
  // setUnder swaps the handler in and lets go of the mutex before the log is refreshed.
  setUnder(mutex_, logHandler_, std::move(handler));
  log::refresh(this);
}

std::string NuvariConfig::toJsonString() const {
  auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  // Each value is passed as text: a switch that is on goes in as the string "true", not as a
  // boolean, and the timeout goes through std::to_string. A reader of the JSON has to convert them
  // back.
  const Map fields{
      {"skAdNetworkEnabled", Value(text(skAdNetworkEnabled()))},
      {"manualSkanConversionManagement", Value(text(manualSkanConversionManagement()))},
      {"clipboardAttribution", Value(text(clipboardAttribution()))},
      {"waitForTrackingAuthorizationWithTimeoutInterval",
       Value(std::to_string(waitForTrackingAuthorizationWithTimeoutInterval()))},
  };
  return newZpJSON(Value(fields));
}

}  // namespace nuvari
