// Facts about the app and the device that requests carry, each with the
// fallback it has when it cannot be read. Every fact is read afresh from the
// installed platform at each call; all functions are safe from any thread
// and, unless stated otherwise, do not block beyond a file read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace nuvari {

inline constexpr const char* kNuvariSdkVersionNumber = "12.4.2";

namespace ZpUtils {

// App facts from the information dictionary.
// "CFBundleName", else "CFBundleDisplayName", else the part of
// "CFBundleIdentifier" after its last dot; "Unknown" when none is there.
std::string applicationName();
// "CFBundleShortVersionString", else "CFBundleVersion"; "Unknown".
std::string applicationVersion();
// "CFBundleIdentifier"; "unknown".
std::string applicationBundleId();
// The last scheme of the last URL type; nullopt when there is none.
std::optional<std::string> urlScheme();
// Every scheme of every URL type, in order; empty when there are none.
std::vector<std::string> schemes();
// The store receipt file as Base64 text; nullopt when it cannot be read.
std::optional<std::string> installReceipt();
// Creation time of the documents directory, whole Unix seconds; nullopt.
std::optional<int64_t> installDateTime();
// Modification time of the app bundle directory, whole Unix seconds; nullopt.
std::optional<int64_t> updateDateTime();
// The locale's region code ("US"); nullopt.
std::optional<std::string> getCountryCode();

// Device facts.
// The identifier for vendor; nullopt when unavailable, empty or all zeros.
std::optional<std::string> IDFV();
bool hasIDFV();
// "hw.machine" (hardware model code); nullopt when unreadable.
std::optional<std::string> deviceType();
// "phone" for the phone idiom and when the idiom is unknown, "tablet" for
// the pad idiom, nullopt for any other idiom.
std::optional<std::string> getDeviceType();
// "kern.osversion" (operating-system build); nullopt when unreadable.
std::optional<std::string> getOsBuildVersion();
// On platform version 14 or later the tracking authorisation status (0..3);
// -1 on earlier versions or when the service is missing.
int64_t getTrackingAuthorizationValue();
// True when the platform version is 14 or later and the status is 0.
bool isTrackingAuthorizationUndetermined();
// Platform seconds that sending still waits for the user to answer the
// tracking prompt: while the status is undetermined, the configuration's
// waitForTrackingAuthorizationWithTimeoutInterval after the first session,
// less the time since; 0 when there is nothing to wait for.
int64_t trackingAuthorizationWaitLeft();
// Whether the attribution service class exists.
bool hasADServiceFramework();
// The attribution token, retrying up to `retries` times after an error
// with 1 second of platform time between calls (blocks for those waits).
// nullopt below version 14.3, without the service, or after the last error.
std::optional<std::string> retrieveAppleAttributeToken(int retries);
// Whether the API base URL's host is reachable; false when the flags cannot
// be read.
bool connected();
// "Nuvari/12.4.2-<wrapper name>/<wrapper version>" when both are set,
// otherwise "Nuvari/12.4.2-KIDS".
std::string sdkVersion();
// The device's system version text ("17.2").
std::string systemVersion();
// Whether systemVersion() is at least major.minor (missing parts count as 0).
bool isPlatformVersionAtLeast(int major, int minor = 0);

// The concurrent background queue for ad revenue work: the installed
// platform's concurrent queue, made with the platform (once per process
// outside tests) and living as long as it.
platform::TaskQueue& admonBackgroundQueue();

// Drops the process state of this module (the shared user-agent collector)
// so that a test with a fresh platform starts clean.
void resetForTesting();

}  // namespace ZpUtils
}  // namespace nuvari
