// The C interface: each function checks its arguments, converts them and
// calls the C++ facade. Every entry point catches whatever a conversion may
// throw (memory), so nothing unwinds into C. The app's C callbacks are
// wrapped in the facade's std::function handlers and run where those run.
#include "nuvari/nuvari_c.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/capi_text.h"
#include "nuvari/config.h"
#include "nuvari/nuvari.h"
#include "nuvari/platform_setup.h"
#include "util/json.h"

// The handle behind nuvari_config: the facade's configuration (shared with
// the library once started) and the Linux settings that nuvari_start applies.
struct nuvari_config {
  // Set in nuvari_config_new before the handle reaches the app and not replaced afterwards, so the
  // setters use it without a null check. Being shared, it can outlive the handle.
  std::shared_ptr<nuvari::NuvariConfig> config;
  // Covers only the two fields below. The setters that go straight to `config` do not take it.
  std::mutex mutex;
  // Filled by setPlatformText and nuvari_config_set_api_base_urls; nuvari_start works on a copy of
  // it.
  nuvari::NuvariPlatformSettings platform;  // guarded by mutex
  // Turns true with the first Linux setting that is accepted and stays true. While it is false,
  // nuvari_start skips the platform setup altogether.
  bool hasPlatformSettings = false;         // guarded by mutex
};

namespace {

using nuvari::Map;
using nuvari::Nuvari;
using nuvari::capi::copyOut;
using nuvari::capi::parseAttributes;
using nuvari::capi::readOptionalText;
using nuvari::capi::readText;

// Applies to each text by itself and does not count the NUL. Attribute texts have their own limit,
// checked in parseAttributes.
constexpr size_t kTextLimit = NUVARI_MAX_TEXT_BYTES;

// Runs `body`, turning anything thrown into NUVARI_ERROR_INTERNAL.
template <class Body>
nuvari_status guarded(Body&& body) noexcept {
  // The function is noexcept, so an exception that got past this try would end the process. The
  // catch has to stay a catch-all.
  try {
    // A `return` inside a caller's lambda leaves only that lambda. Its status reaches the C caller
    // because the entry points write `return guarded(...)`; without that `return` an early error
    // would be lost.
    return body();
  } catch (...) {
    return NUVARI_ERROR_INTERNAL;
  }
}

// For entry points with no status to give and for handlers that build text before calling the app.
// A failure here is silent: the rest of `body` is skipped and the caller learns nothing.
template <class Body>
void guardedVoid(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// Runs a reader, giving `fallback` if anything is thrown.
template <class T, class Body>
T guardedOr(T fallback, Body&& body) noexcept {
  // T is deduced from `fallback` alone and the result of `body` is converted to it, which is why
  // callers write int32_t{0} or int64_t{0} where the width matters. The caller cannot tell a
  // fallback from a real result of the same value.
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// Calls an app callback from a library queue; an exception thrown by a C++
// function posing as a C callback stops here.
template <class Fn, class... Args>
void callApp(Fn fn, Args... args) noexcept {
  // Arguments are taken by value, but for a text that copies only the pointer. The string behind
  // it belongs to the handler that calls this and need only last until `fn` returns, so an app
  // that wants to keep the text must copy it.
  try {
    fn(args...);
  } catch (...) {
  }
}

// A library handler that hands a text to the app's C callback.
nuvari::NuvariConfig::NdidHandler textHandler(nuvari_text_callback callback, void* user_data) {
  // NULL becomes an empty std::function, so the facade sees that no handler is set instead of
  // getting one that would call a null pointer.
  if (callback == nullptr) return {};
  // `user_data` is kept as a bare pointer and is not freed here. The app must keep what it points
  // to alive for as long as the callback may run.
  return [callback, user_data](const std::string& text) { callApp(callback, text.c_str(), user_data); };
}

// Makes an owned copy, because the view points into the C caller's memory, which may be gone once
// the call returns. An absent text stays absent, and an empty one stays present but empty.
std::optional<std::string> toOptional(const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// Stores one Linux setting on the handle.
nuvari_status setPlatformText(nuvari_config* config, const char* text,
                              std::string nuvari::NuvariPlatformSettings::*field) {
  // Checked outside the lambda, since the lambda locks the handle's mutex and writes to the
  // handle.
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::string_view value;
    // The text is checked before the lock is taken and before anything is written, so a refused
    // text leaves the earlier setting as it was. An empty text is not refused here.
    if (const nuvari_status status = readText(text, kTextLimit, &value); status != NUVARI_OK) return status;
    std::lock_guard<std::mutex> lock(config->mutex);
    // `field` is a pointer to member, which lets one function serve the data root, bundle id,
    // plist and CA bundle setters. The copy is built before the assignment, so running out of
    // memory leaves the old value in place.
    config->platform.*field = std::string(value);
    config->hasPlatformSettings = true;
    return NUVARI_OK;
  });
}

// Looks only at the ending. The suffix has 8 characters and the size must be larger, so "/api/v1/"
// alone fails while "x/api/v1/" with its 9 passes. The size test comes first because the
// subtraction is unsigned and would wrap around for a shorter text.
bool isApiBase(std::string_view url) {
  constexpr std::string_view kSuffix = "/api/v1/";
  return url.size() > kSuffix.size() && url.substr(url.size() - kSuffix.size()) == kSuffix;
}

// False for NaN and for both infinities. The revenue functions use it to refuse such amounts
// before the facade sees them.
bool isFinite(double value) { return std::isfinite(value); }

// Whether nuvari_start ran (and applied its Linux settings, if any).
std::mutex gStartMutex;
// Set by nuvari_start and not cleared again, so Linux settings can take effect only up to the
// first start that gets through.
bool gStarted = false;  // guarded by gStartMutex

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

const char* nuvari_status_text(int status) {
  // An int, so that a binding may pass any number without undefined
  // behaviour in the conversion to the enum.
  switch (status) {
    case NUVARI_OK:
      return "ok";
    case NUVARI_ERROR_NULL_ARGUMENT:
      return "null argument";
    case NUVARI_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case NUVARI_ERROR_INVALID_UTF8:
      return "invalid UTF-8";
    case NUVARI_ERROR_INVALID_JSON:
      return "attributes are not a JSON object";
    case NUVARI_ERROR_TOO_LARGE:
      return "text too large";
    case NUVARI_ERROR_BUFFER_TOO_SMALL:
      return "buffer too small";
    case NUVARI_ERROR_ALREADY_STARTED:
      return "already started";
    case NUVARI_ERROR_REJECTED:
      return "rejected";
    case NUVARI_ERROR_INTERNAL:
      return "internal error";
  }
  // Any number without a case above ends here, so the result is not NULL for any input. The texts
  // are literals and must not be freed by the caller.
  return "unknown status";
}

const char* nuvari_version(void) {
  // The facade gives a std::string; the C text must outlive every call.
  // Never destroyed, so that a callback may read it while exit handlers run.
  static const std::string* const version = [] {
    // A static is initialised once, even when several threads arrive together. If this attempt
    // fails, the null pointer is kept and later calls return the empty text without trying again.
    try {
      return new std::string(Nuvari::version());
    } catch (...) {
      return static_cast<std::string*>(nullptr);
    }
  }();
  return version != nullptr ? version->c_str() : "";
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

nuvari_status nuvari_config_new(const char* api_key, const char* secret, nuvari_config** out) {
  // Without `out` there is nowhere to put the handle. With it, the handle is cleared before
  // anything can fail, so after an error the caller holds NULL and not a stale pointer.
  if (out == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  *out = nullptr;
  return guarded([&] {
    std::string_view key, sec;
    // The key is read before the secret, so when both are bad the status describes the key.
    if (const nuvari_status status = readText(api_key, kTextLimit, &key); status != NUVARI_OK) return status;
    if (const nuvari_status status = readText(secret, kTextLimit, &sec); status != NUVARI_OK) return status;
    // readText accepts an empty text, so emptiness needs its own check here.
    if (key.empty() || sec.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    // The unique_ptr owns the handle until release(), so an exception from the string copies or
    // from create() frees it instead of leaking it.
    auto handle = std::make_unique<nuvari_config>();
    handle->config = nuvari::NuvariConfig::create(std::string(key), std::string(sec));
    *out = handle.release();
    return NUVARI_OK;
  });
}

// Deleting NULL does nothing. After a start the library shares the configuration, so this drops
// only the handle's reference and the Linux settings. The handle must not be in use by another
// call at that moment.
void nuvari_config_free(nuvari_config* config) { delete config; }

nuvari_status nuvari_config_set_clipboard_attribution(nuvari_config* config, int on) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  // Any nonzero number counts as on, so -1 and 2 act like 1. The other int switches of this
  // interface are read the same way.
  config->config->setClipboardAttribution(on != 0);
  return NUVARI_OK;
}

nuvari_status nuvari_config_set_sk_ad_network_enabled(nuvari_config* config, int on) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  config->config->setSkAdNetworkEnabled(on != 0);
  return NUVARI_OK;
}

nuvari_status nuvari_config_set_manual_skan_conversion_management(nuvari_config* config, int on) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  config->config->setManualSkanConversionManagement(on != 0);
  return NUVARI_OK;
}

nuvari_status nuvari_config_set_wait_for_tracking_authorization(nuvari_config* config, int64_t seconds) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  // Zero is accepted and passed on; only negative values are refused.
  if (seconds < 0) return NUVARI_ERROR_INVALID_ARGUMENT;
  config->config->setWaitForTrackingAuthorizationWithTimeoutInterval(seconds);
  return NUVARI_OK;
}

nuvari_status nuvari_config_set_custom_ndid(nuvari_config* config, const char* ndid) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::optional<std::string_view> value;
    // NULL and "" differ here: NULL passes an absent value to the facade, while "" passes a
    // present, empty string.
    if (const nuvari_status status = readOptionalText(ndid, kTextLimit, &value); status != NUVARI_OK)
      return status;
    config->config->setCustomNdid(toOptional(value));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_open_url(nuvari_config* config, const char* url) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::optional<std::string_view> value;
    // A bad text returns before setOpenUrl is called, so the earlier value is kept. As with the
    // custom ndid, NULL arrives as absent and "" as an empty string.
    if (const nuvari_status status = readOptionalText(url, kTextLimit, &value); status != NUVARI_OK)
      return status;
    config->config->setOpenUrl(toOptional(value));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_global_property(nuvari_config* config, const char* key, const char* value,
                                                int override_existing) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::string_view k, v;
    if (const nuvari_status status = readText(key, kTextLimit, &k); status != NUVARI_OK) return status;
    if (const nuvari_status status = readText(value, kTextLimit, &v); status != NUVARI_OK) return status;
    // Only the key must be non-empty; an empty value is accepted. Both texts are read first, so an
    // empty key together with a NULL value gives NUVARI_ERROR_NULL_ARGUMENT and not
    // NUVARI_ERROR_INVALID_ARGUMENT.
    if (k.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    config->config->setGlobalProperty(std::string(k), std::string(v), override_existing != 0);
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_data_root(nuvari_config* config, const char* path) {
  // Only chooses the field. The NULL checks, the text check and the locking all happen in
  // setPlatformText, as for the three setters that follow.
  return setPlatformText(config, path, &nuvari::NuvariPlatformSettings::dataRoot);
}

nuvari_status nuvari_config_set_bundle_id(nuvari_config* config, const char* bundle_id) {
  return setPlatformText(config, bundle_id, &nuvari::NuvariPlatformSettings::bundleId);
}

nuvari_status nuvari_config_set_info_plist(nuvari_config* config, const char* path) {
  return setPlatformText(config, path, &nuvari::NuvariPlatformSettings::infoPlistPath);
}

nuvari_status nuvari_config_set_ca_bundle(nuvari_config* config, const char* path) {
  return setPlatformText(config, path, &nuvari::NuvariPlatformSettings::caBundle);
}

nuvari_status nuvari_config_set_api_base_urls(nuvari_config* config, const char* main_base,
                                              const char* alternate_base) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::string_view main, alternate;
    if (const nuvari_status status = readText(main_base, kTextLimit, &main); status != NUVARI_OK)
      return status;
    if (const nuvari_status status = readText(alternate_base, kTextLimit, &alternate); status != NUVARI_OK) {
      return status;
    }
    // Both bases must pass before either is stored, so one bad base leaves the earlier pair
    // untouched. The alternate base cannot be left out: NULL is refused by readText and "" by this
    // check.
    if (!isApiBase(main) || !isApiBase(alternate)) return NUVARI_ERROR_INVALID_ARGUMENT;
    // One lock covers both assignments. With a lock for each, nuvari_start could copy a new main
    // base together with an old alternate one.
    std::lock_guard<std::mutex> lock(config->mutex);
    config->platform.apiBaseUrl = std::string(main);
    config->platform.alternateApiBaseUrl = std::string(alternate);
    config->hasPlatformSettings = true;
    return NUVARI_OK;
  });
}

// ---------------------------------------------------------------------------
// The app's callbacks
// ---------------------------------------------------------------------------

nuvari_status nuvari_config_set_attribution_callback(nuvari_config* config,
                                                     nuvari_attribution_callback callback, void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    nuvari::NuvariConfig::DeviceAttributionCallback handler;
    // With a NULL callback the handler stays empty and is still passed on below, so it takes the
    // place of one set earlier.
    if (callback != nullptr) {
      handler = [callback, user_data](const Map& attribution) {
        // This runs long after the guarded setter has returned, so it needs its own guard for the
        // JSON conversion. If the conversion throws, the app is not called for this attribution.
        guardedVoid([&] {
          // Kept in a named local so that the pointer from c_str() stays valid until the app's
          // callback returns.
          const std::string json = nuvari::newZpJSON(nuvari::Value(attribution));
          callApp(callback, json.c_str(), user_data);
        });
      };
    }
    config->config->setDeviceAttributionCallback(std::move(handler));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_ndid_received_callback(nuvari_config* config, nuvari_text_callback callback,
                                                       void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    // textHandler takes care of a NULL callback by returning an empty handler, so no check is
    // needed here.
    config->config->setNdidReceivedHandler(textHandler(callback, user_data));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_did_set_ndid_callback(nuvari_config* config, nuvari_text_callback callback,
                                                      void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    config->config->setDidSetNdidHandler(textHandler(callback, user_data));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_conversion_value_callback(nuvari_config* config,
                                                          nuvari_conversion_value_callback callback,
                                                          void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    nuvari::NuvariConfig::ConversionValueUpdatedCallback handler;
    if (callback != nullptr) {
      // Only numbers are passed, so nothing is converted or allocated during the call and callApp
      // is guard enough.
      handler = [callback, user_data](int64_t value) { callApp(callback, value, user_data); };
    }
    config->config->setConversionValueUpdatedCallback(std::move(handler));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_conversion_values_callback(nuvari_config* config,
                                                           nuvari_conversion_values_callback callback,
                                                           void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    nuvari::NuvariConfig::ConversionValuesUpdatedCallback handler;
    if (callback != nullptr) {
      handler = [callback, user_data](int64_t fine, std::optional<int64_t> coarse, bool lock) {
        // C has no optional, so a missing coarse value is sent as -1, and the flag becomes 1 or 0.
        // For example, fine 12 with no coarse value and the lock set reaches the app as (12, -1,
        // 1, user_data).
        callApp(callback, fine, coarse.value_or(-1), lock ? 1 : 0, user_data);
      };
    }
    config->config->setConversionValuesUpdatedCallback(std::move(handler));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_log_level(nuvari_config* config, int level) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  // The parameter is a plain int, so the range is checked before the cast below. That cast relies
  // on the C and C++ level enums using the same numbers; a level added to one must be added to the
  // other.
  if (level < NUVARI_LOG_OFF || level > NUVARI_LOG_DEBUG) return NUVARI_ERROR_INVALID_ARGUMENT;
  config->config->setLogLevel(static_cast<nuvari::NuvariLogLevel>(level));
  return NUVARI_OK;
}

nuvari_status nuvari_config_set_log_callback(nuvari_config* config, nuvari_log_callback callback,
                                             void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    nuvari::NuvariLogHandler handler;
    if (callback != nullptr) {
      handler = [callback, user_data](nuvari::NuvariLogLevel level, const std::string& message) {
        // The reverse of the cast in nuvari_config_set_log_level, resting on the same matching
        // numbers. The message pointer is good only during the call.
        callApp(callback, static_cast<nuvari_log_level>(level), message.c_str(), user_data);
      };
    }
    config->config->setLogHandler(std::move(handler));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_link_callback(nuvari_config* config, nuvari_link_callback callback,
                                              void* user_data) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    nuvari::NuvariLinksHandler handler;
    if (callback != nullptr) {
      handler = [callback, user_data](const nuvari::NuvariLinkParams& params) {
        // Building the map and its JSON text may throw, and the setter's own guard is long gone
        // when a link arrives. After a failure the app's callback is skipped for that link.
        guardedVoid([&] {
          // The URL parameters are gathered into a Map because the JSON writer takes a Value, and
          // a Value can be made from a Map.
          Map parameters;
          for (const auto& [name, value] : params.getUrlParameters()) parameters.set(name, value);
          const std::string parametersJson = nuvari::newZpJSON(nuvari::Value(std::move(parameters)));
          // Absent parts become NULL, so the app can tell a missing deep link from an empty one.
          // The parameters differ: they are passed as JSON text even when there are none.
          const auto text = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
          const nuvari_link link{text(params.getDeepLink()), text(params.getPassthrough()),
                                 params.isDeferred() ? 1 : 0, text(params.url()), parametersJson.c_str()};
          // The struct is a local of this handler. An app that needs the link later must copy its
          // fields before returning, not keep the pointer.
          callApp(callback, &link, user_data);
        });
      };
    }
    config->config->setNuvariLinksHandler(std::move(handler));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_short_link_resolve_timeout(nuvari_config* config, int64_t seconds) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  // Zero is allowed, and the number goes on in seconds without conversion.
  if (seconds < 0) return NUVARI_ERROR_INVALID_ARGUMENT;
  config->config->setShortLinkResolveTimeOut(seconds);
  return NUVARI_OK;
}

nuvari_status nuvari_config_set_short_link_host(nuvari_config* config, const char* host) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::optional<std::string_view> value;
    if (const nuvari_status status = readOptionalText(host, kTextLimit, &value); status != NUVARI_OK)
      return status;
    // Here "" means the same as NULL, unlike in the custom ndid and open URL setters: both reach
    // the facade as no host at all.
    if (value && value->empty()) value.reset();
    config->config->setShortLinkHost(toOptional(value));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_config_set_esp_domains(nuvari_config* config, const char* const* domains, size_t count) {
  // A NULL array is accepted only with a count of 0, which is the way to pass an empty list.
  if (config == nullptr || (domains == nullptr && count != 0)) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::vector<std::string> hosts;
    // A count too large to allocate makes this throw, and guarded turns that into
    // NUVARI_ERROR_INTERNAL.
    hosts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::string_view host;
      // The first bad entry ends the call before setEspDomains, so a list is taken whole or not at
      // all. A NULL entry gives NUVARI_ERROR_NULL_ARGUMENT, the same status as a NULL array.
      if (const nuvari_status status = readText(domains[i], kTextLimit, &host); status != NUVARI_OK)
        return status;
      hosts.emplace_back(host);
    }
    // An empty list is passed as absent rather than as a vector of size 0. With two hosts the
    // facade gets a vector of two, with count 0 it gets nullopt.
    config->config->setEspDomains(hosts.empty() ? std::nullopt : std::optional(std::move(hosts)));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_register_deferred_deep_link_callback(nuvari_deferred_deep_link_callback callback,
                                                          void* user_data) {
  return guarded([&] {
    // Registered on the library itself and not on a nuvari_config, so no handle is needed. NULL
    // passes on an empty handler.
    nuvari::NuvariDeferredDeepLinkHandler handler;
    if (callback != nullptr) {
      handler = [callback, user_data](std::optional<std::string> link) {
        // The app gets NULL when there is no link. The string belongs to this handler's parameter
        // and is gone once the handler returns.
        callApp(callback, link ? link->c_str() : static_cast<const char*>(nullptr), user_data);
      };
    }
    Nuvari::registerDeferredDeepLinkHandler(std::move(handler));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_set_deferred_deep_link_timeout(int32_t seconds, int32_t* in_effect) {
  return guarded([&] {
    // The caller is given the facade's answer and not its own `seconds`, so it should use that
    // number as the timeout. `in_effect` may be NULL when the answer is not wanted.
    const int32_t now = Nuvari::setDeferredDeepLinkTimeout(seconds);
    if (in_effect != nullptr) *in_effect = now;
    return NUVARI_OK;
  });
}

// ---------------------------------------------------------------------------
// Starting and the app's life cycle
// ---------------------------------------------------------------------------

nuvari_status nuvari_start(nuvari_config* config) {
  if (config == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    // One start at a time, so that the first one's Linux settings are in
    // place before any start goes on; Nuvari::start itself returns at once.
    std::lock_guard<std::mutex> startLock(gStartMutex);
    nuvari::NuvariPlatformSettings settings;
    bool apply = false;
    {
      // Locks are taken in the order gStartMutex, then the handle's mutex, and the setters take
      // only the second, so the two cannot deadlock. The settings are copied so that setup runs
      // without holding the handle's mutex.
      std::lock_guard<std::mutex> lock(config->mutex);
      settings = config->platform;
      // After the first start, Linux settings on any handle are left out without an error. For
      // example, if handle A starts without them and handle B follows with a data root, B's data
      // root is not applied.
      apply = config->hasPlatformSettings && !gStarted;
    }
    // The setters checked every setting, so setup refuses only a library
    // that already runs (started through the C++ facade).
    if (apply && !nuvari::NuvariPlatform::setup(settings)) return NUVARI_ERROR_ALREADY_STARTED;
    // Set even when there were no settings to apply, since the chance to apply them is over once
    // the library starts. A refused setup returns above this line and leaves the flag false.
    gStarted = true;
    // Hands over a shared pointer, so the app may free its handle after this call while the
    // library goes on using the configuration.
    Nuvari::start(config->config);
    return NUVARI_OK;
  });
}

void nuvari_app_did_enter_background(void) {
  guardedVoid([] { nuvari::NuvariPlatform::appDidEnterBackground(); });
}

void nuvari_app_did_become_active(void) {
  guardedVoid([] { nuvari::NuvariPlatform::appDidBecomeActive(); });
}

nuvari_status nuvari_set_session_timeout(int32_t seconds) {
  // Zero passes here, unlike in nuvari_set_batch_interval, where the least value is 1.
  if (seconds < 0) return NUVARI_ERROR_INVALID_ARGUMENT;
  return guarded([&] {
    Nuvari::setSessionTimeout(seconds);
    return NUVARI_OK;
  });
}

int32_t nuvari_session_timeout(void) {
  // A result of 0 can be the real timeout or the sign of a failed read.
  return guardedOr(int32_t{0}, [] { return Nuvari::sessionTimeout(); });
}

void nuvari_end_session(void) {
  guardedVoid([] { Nuvari::endSession(); });
}

// ---------------------------------------------------------------------------
// Events and revenue
// ---------------------------------------------------------------------------

nuvari_status nuvari_event(const char* name, const char* attributes_json) {
  return guarded([&] {
    std::string_view n;
    if (const nuvari_status status = readText(name, kTextLimit, &n); status != NUVARI_OK) return status;
    if (n.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    std::optional<Map> attributes;
    // The attributes are parsed before the facade is called, so with malformed JSON no event is
    // recorded at all, rather than one without its attributes.
    if (const nuvari_status status = parseAttributes(attributes_json, &attributes); status != NUVARI_OK) {
      return status;
    }
    // NULL and "{}" take different paths: NULL calls the overload without attributes, "{}" the one
    // with an empty Map.
    if (attributes) {
      Nuvari::event(n, *attributes);
    } else {
      Nuvari::event(n);
    }
    return NUVARI_OK;
  });
}

nuvari_status nuvari_custom_revenue(const char* name, const char* currency, double amount,
                                    const char* attributes_json) {
  return guarded([&] {
    std::string_view n;
    if (const nuvari_status status = readText(name, kTextLimit, &n); status != NUVARI_OK) return status;
    if (n.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    std::optional<std::string_view> c;
    if (const nuvari_status status = readOptionalText(currency, kTextLimit, &c); status != NUVARI_OK)
      return status;
    // Checked after the name and the currency and before the attributes. When several arguments
    // are bad, the status is that of the first in this order.
    if (!isFinite(amount)) return NUVARI_ERROR_INVALID_ARGUMENT;
    std::optional<Map> attributes;
    if (const nuvari_status status = parseAttributes(attributes_json, &attributes); status != NUVARI_OK) {
      return status;
    }
    // The facade takes a plain view here, so a NULL currency and an empty one become the same
    // empty text.
    const std::string_view code = c.value_or(std::string_view());
    if (attributes) {
      Nuvari::customRevenue(n, code, amount, *attributes);
    } else {
      Nuvari::customRevenue(n, code, amount);
    }
    return NUVARI_OK;
  });
}

nuvari_status nuvari_revenue(const char* currency, double amount, const char* attributes_json) {
  // Uses a fixed event name and leaves the checks to nuvari_custom_revenue. nuvari_product_revenue
  // falls back to the same name, so the two literals must stay equal.
  return nuvari_custom_revenue("__iap__", currency, amount, attributes_json);
}

nuvari_status nuvari_product_revenue(const char* name, const char* currency, double amount,
                                     const char* product_sku, const char* product_name,
                                     const char* product_category, int32_t quantity, double price) {
  return guarded([&] {
    std::optional<std::string_view> n, c, sku, pname, category;
    // Pairs each C text with the place for its result, so that one check serves them all. They are
    // read in the order listed, and the first bad one ends the call.
    for (auto [text, out] : {std::pair{name, &n}, std::pair{currency, &c}, std::pair{product_sku, &sku},
                             std::pair{product_name, &pname}, std::pair{product_category, &category}}) {
      if (const nuvari_status status = readOptionalText(text, kTextLimit, out); status != NUVARI_OK)
        return status;
    }
    // A NULL name is allowed and replaced by "__iap__" below, but an empty one is refused.
    // nuvari_custom_revenue differs in that it refuses NULL as well.
    if ((n && n->empty()) || !isFinite(amount) || !isFinite(price)) return NUVARI_ERROR_INVALID_ARGUMENT;
    const std::string_view none;
    // Missing texts are sent as empty ones, so the facade cannot tell NULL from "" for the
    // currency and the product fields. `quantity` is passed on as given.
    Nuvari::customRevenue(n.value_or("__iap__"), c.value_or(none), amount, sku.value_or(none),
                          pname.value_or(none), category.value_or(none), quantity, price);
    return NUVARI_OK;
  });
}

// ---------------------------------------------------------------------------
// Links
// ---------------------------------------------------------------------------

int nuvari_is_nuvari_link(const char* url) {
  return guardedOr(0, [&] {
    std::string_view text;
    // There is no status to return, so a NULL, oversized or malformed URL simply counts as not
    // being a link.
    if (readText(url, kTextLimit, &text) != NUVARI_OK) return 0;
    return Nuvari::isNuvariLink(std::string(text)) ? 1 : 0;
  });
}

nuvari_status nuvari_create_referrer_short_link(const char* base_link, const char* referrer_name,
                                                const char* referrer_id, const char* passthrough_json,
                                                nuvari_short_link_callback callback, void* user_data) {
  // The callback is required, because the link or the error is delivered only through it.
  if (callback == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  return guarded([&] {
    std::string_view base;
    if (const nuvari_status status = readText(base_link, kTextLimit, &base); status != NUVARI_OK)
      return status;
    std::optional<std::string_view> name, id;
    if (const nuvari_status status = readOptionalText(referrer_name, kTextLimit, &name);
        status != NUVARI_OK) {
      return status;
    }
    if (const nuvari_status status = readOptionalText(referrer_id, kTextLimit, &id); status != NUVARI_OK) {
      return status;
    }
    std::optional<Map> passthrough;
    if (const nuvari_status status = parseAttributes(passthrough_json, &passthrough); status != NUVARI_OK) {
      return status;
    }
    // The texts are copied into strings of their own here, since the result may arrive after the
    // caller's buffers are gone. NUVARI_OK means only that the request was handed over, not that a
    // link was made.
    Nuvari::createReferrerShortLink(
        std::string(base), toOptional(name), toOptional(id), passthrough,
        [callback, user_data](std::optional<std::string> link, std::optional<nuvari::NuvariError> error) {
          // What is missing is sent as NULL, and the code is 0 when there is no error. The app
          // should test the error text for NULL, because an error could itself carry the code 0.
          // Both strings last only until the callback returns.
          callApp(callback, link ? link->c_str() : static_cast<const char*>(nullptr),
                  error ? error->failureReason.c_str() : static_cast<const char*>(nullptr),
                  error ? error->code : int64_t{0}, user_data);
        });
    return NUVARI_OK;
  });
}

// ---------------------------------------------------------------------------
// Batching
// ---------------------------------------------------------------------------

void nuvari_set_batches_events(int on) {
  guardedVoid([&] { Nuvari::setBatchesEvents(on != 0); });
}

int nuvari_batches_events(void) {
  return guardedOr(0, [] { return Nuvari::batchesEvents() ? 1 : 0; });
}

nuvari_status nuvari_set_batch_interval(int32_t seconds) {
  // The smallest interval is one second; zero is refused and does not serve as a way to turn
  // batching off, which is what nuvari_set_batches_events is for.
  if (seconds < 1) return NUVARI_ERROR_INVALID_ARGUMENT;
  return guarded([&] {
    Nuvari::setBatchInterval(seconds);
    return NUVARI_OK;
  });
}

int32_t nuvari_batch_interval(void) {
  return guardedOr(int32_t{0}, [] { return Nuvari::batchInterval(); });
}

void nuvari_flush(void) {
  guardedVoid([] { Nuvari::sendAllBatches(); });
}

nuvari_status nuvari_set_buffer_limit(int32_t limit) {
  // Refuses zero and negative limits before the facade is reached, so the limit in force stays as
  // it was.
  if (limit < 1) return NUVARI_ERROR_INVALID_ARGUMENT;
  return guarded([&] {
    Nuvari::setBufferLimit(limit);
    return NUVARI_OK;
  });
}

// ---------------------------------------------------------------------------
// The user
// ---------------------------------------------------------------------------

nuvari_status nuvari_set_custom_user_id(const char* id) {
  return guarded([&] {
    std::string_view value;
    if (const nuvari_status status = readText(id, kTextLimit, &value); status != NUVARI_OK) return status;
    // An empty id is passed on here, while nuvari_set_device_custom_user_id refuses one. To remove
    // the id there is a separate call, nuvari_unset_custom_user_id.
    Nuvari::setCustomUserId(std::string(value));
    return NUVARI_OK;
  });
}

void nuvari_unset_custom_user_id(void) {
  guardedVoid([] { Nuvari::unsetCustomUserId(); });
}

nuvari_status nuvari_set_device_custom_user_id(const char* id) {
  return guarded([&] {
    std::string_view value;
    if (const nuvari_status status = readText(id, kTextLimit, &value); status != NUVARI_OK) return status;
    // readText lets an empty text through, so this function has to refuse it itself.
    if (value.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    Nuvari::setDeviceCustomUserId(std::string(value));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_set_gender(const char* gender) {
  return guarded([&] {
    std::string_view value;
    if (const nuvari_status status = readText(gender, kTextLimit, &value); status != NUVARI_OK) return status;
    // The whole text must be one of these single letters, so "male", "m " and "" are all refused.
    // The letter is passed on in the case it was given.
    if (value != "m" && value != "M" && value != "f" && value != "F") return NUVARI_ERROR_INVALID_ARGUMENT;
    Nuvari::setGender(value);
    return NUVARI_OK;
  });
}

nuvari_status nuvari_set_age(int32_t age) {
  // Accepts 1 to 99 inclusive, so 0 and 100 are both refused. Zero therefore cannot be used to
  // clear an age.
  if (age < 1 || age > 99) return NUVARI_ERROR_INVALID_ARGUMENT;
  return guarded([&] {
    Nuvari::setAge(nuvari::Value(age));
    return NUVARI_OK;
  });
}

nuvari_status nuvari_set_wrapper_name(const char* name, const char* version) {
  return guarded([&] {
    std::optional<std::string_view> n, v;
    if (const nuvari_status status = readOptionalText(name, kTextLimit, &n); status != NUVARI_OK)
      return status;
    if (const nuvari_status status = readOptionalText(version, kTextLimit, &v); status != NUVARI_OK)
      return status;
    // Each of the two may be absent on its own. Both are read before this call, so a malformed
    // version does not leave a new name behind with an old version.
    Nuvari::setWrapperName(toOptional(n), toOptional(v));
    return NUVARI_OK;
  });
}

// ---------------------------------------------------------------------------
// Privacy
// ---------------------------------------------------------------------------

void nuvari_tracking_opt_in(void) {
  guardedVoid([] { Nuvari::trackingOptIn(); });
}

void nuvari_tracking_under_13(void) {
  guardedVoid([] { Nuvari::trackingUnder13(); });
}

void nuvari_stop_all_tracking(void) {
  guardedVoid([] { Nuvari::stopAllTracking(); });
}

void nuvari_resume_all_tracking(void) {
  guardedVoid([] { Nuvari::resumeAllTracking(); });
}

int nuvari_is_all_tracking_stopped(void) {
  // A failed read also gives 0, so 1 is a definite answer while 0 may mean that the state could
  // not be read.
  return guardedOr(0, [] { return Nuvari::isAllTrackingStopped() ? 1 : 0; });
}

void nuvari_limit_data_sharing(int limit) {
  guardedVoid([&] { Nuvari::limitDataSharing(limit != 0); });
}

int nuvari_get_limit_data_sharing(void) {
  return guardedOr(0, [] { return Nuvari::getLimitDataSharing() ? 1 : 0; });
}

// ---------------------------------------------------------------------------
// Global properties
// ---------------------------------------------------------------------------

nuvari_status nuvari_set_global_property(const char* key, const char* value, int override_existing) {
  return guarded([&] {
    std::string_view k, v;
    if (const nuvari_status status = readText(key, kTextLimit, &k); status != NUVARI_OK) return status;
    if (const nuvari_status status = readText(value, kTextLimit, &v); status != NUVARI_OK) return status;
    if (k.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    // Separates two kinds of refusal: bad arguments get their own statuses above, while
    // NUVARI_ERROR_REJECTED means the arguments were well formed but the facade answered false.
    return Nuvari::setGlobalProperty(std::string(k), std::string(v), override_existing != 0)
               ? NUVARI_OK
               : NUVARI_ERROR_REJECTED;
  });
}

nuvari_status nuvari_unset_global_property(const char* key) {
  return guarded([&] {
    std::string_view k;
    if (const nuvari_status status = readText(key, kTextLimit, &k); status != NUVARI_OK) return status;
    if (k.empty()) return NUVARI_ERROR_INVALID_ARGUMENT;
    // Nothing checks whether the key was set, so NUVARI_OK does not show that a property was
    // removed.
    Nuvari::unsetGlobalProperty(std::string(k));
    return NUVARI_OK;
  });
}

void nuvari_clear_global_properties(void) {
  guardedVoid([] { Nuvari::clearGlobalProperties(); });
}

// ---------------------------------------------------------------------------
// Reading text back
// ---------------------------------------------------------------------------

nuvari_status nuvari_session_id(char* buffer, size_t size, size_t* length) {
  // A temporary string lasts until the end of the full expression, so the view given to copyOut
  // stays valid while it copies. The id is fetched again on each call, so a length learned from
  // one call may not fit the next. The buffer needs one byte more than the length: 4 for "abc".
  return guarded([&] { return copyOut(Nuvari::sessionID(), buffer, size, length); });
}

nuvari_status nuvari_device_id(char* buffer, size_t size, size_t* length) {
  return guarded([&] { return copyOut(Nuvari::nuvariID(), buffer, size, length); });
}

nuvari_status nuvari_device_id_keyspace(char* buffer, size_t size, size_t* length) {
  return guarded([&] { return copyOut(Nuvari::nuvariKeyspace(), buffer, size, length); });
}

nuvari_status nuvari_global_properties_json(char* buffer, size_t size, size_t* length) {
  return guarded([&] {
    // The JSON text is built anew from the current properties on each call. If they change between
    // asking for the length and reading the text, the second call can need a larger buffer than
    // the first reported.
    return copyOut(nuvari::newZpJSON(nuvari::Value(Nuvari::getGlobalProperties())), buffer, size, length);
  });
}

int nuvari_session_started(void) {
  return guardedOr(0, [] { return Nuvari::sessionStarted() ? 1 : 0; });
}

int64_t nuvari_first_session_unix_time(void) {
  // The fallback is written as int64_t{0} so that the time is not narrowed to int on its way
  // through guardedOr. Here too, 0 may stand for a failed read.
  return guardedOr(int64_t{0}, [] { return Nuvari::getFirstSessionUnixTime(); });
}

}  // extern "C"
