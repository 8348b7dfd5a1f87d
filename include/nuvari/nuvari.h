// Nuvari: the one class an app talks to. Every function is static and may be
// called from any thread at any time, before or after start(); none blocks on
// the network or on the delivery threads, and none throws. Reports the library
// cannot apply (no session yet, tracking stopped, an empty name, invalid
// values) are dropped silently; nothing is kept for later.
//
// The library owns its threads and its state for the life of the process; the
// app keeps only its NuvariConfig, which the library reads (not copies).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvari/ad_data.h"
#include "nuvari/config.h"
#include "nuvari/export.h"
#include "nuvari/link_params.h"
#include "nuvari/store.h"
#include "nuvari/value.h"

namespace nuvari {

// The app's deferred-deep-link handler: called once, on a library queue,
// with the deferred link of a first launch or nullopt when there is none.
using NuvariDeferredDeepLinkHandler = std::function<void(std::optional<std::string> link)>;

// The completion of a referrer short link: the short link, or an error.
// Runs once, on a library background queue, never on the calling thread.
using NuvariShortLinkHandler =
    std::function<void(std::optional<std::string> shortLink, std::optional<NuvariError> error)>;

class NUVARI_EXPORT Nuvari {
 public:
  Nuvari() = delete;

  // Keys of the launch-options map an app passes to the start functions.
  // The URL that opened the app is a String under kLaunchOptionsURLKey; a
  // user activity is a Map {"activityType": ..., "webpageURL": ...} under
  // kLaunchOptionsUserActivityKey inside the Map under
  // kLaunchOptionsUserActivityDictionaryKey.
  static constexpr const char* kLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
  static constexpr const char* kLaunchOptionsUserActivityDictionaryKey =
      "UIApplicationLaunchOptionsUserActivityDictionaryKey";
  static constexpr const char* kLaunchOptionsUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";

  // ---------------------------------------------------------------------
  // Starting
  // ---------------------------------------------------------------------

  // Starts the library with `config`: keeps the very object (later changes
  // the app makes to it are seen), merges its global properties into the
  // stored ones, registers for ad-network attribution when
  // skAdNetworkEnabled is on, and starts a session (or continues the one
  // the app left less than the session timeout ago). Returns false for a
  // null config; an empty key or secret returns true but starts nothing.
  // Returns at once: the database and the delivery threads are set up on a
  // background queue. Call it once, early in the app's launch.
  //
  // With a links handler set, the link that opened the app is handed to the
  // link handling: the config's user activity, else its open URL, else the
  // URL of its launch options. A link then starts a new session whatever the
  // session timeout, goes with that session to the service, and reaches the
  // handler as a NuvariLinkParams: a long link (one that carries "_ios_dl" or
  // "_dl") at once; a short link once the service resolved it within
  // shortLinkResolveTimeOut; an e-mail-service link once it was followed to
  // the service link it redirects to (at most 2 seconds). On a first launch
  // the service's deferred deep link reaches the handler too (isDeferred()).
  // Returns true when a link opened the app, false otherwise. When the
  // platform hands a running app a link (it is opened from the background),
  // set it as the config's open URL and call start() again: the same rules
  // apply, once per visit to the foreground.
  static bool start(std::shared_ptr<NuvariConfig> config);

  // The session-start variants start() routes to; an app may call them
  // directly instead of start(). Each starts at most one session per process
  // this way (later sessions come from the app's life cycle). An empty key
  // or secret does nothing.
  static void startSession(const std::string& key, const std::string& secret);
  // Also notes a referral when the URL under kLaunchOptionsURLKey has the
  // host "zprefer".
  static void startSession(const std::string& key, const std::string& secret, const Map& launchOptions);
  // Hands the URL's query to the deferred-deep-link resolution (its
  // "referrer" item, first match in any letter case, separately), then
  // starts as startSession(key, secret). An empty URL is plain startSession.
  static void startSessionWithLaunchURL(const std::string& key, const std::string& secret,
                                        const std::string& url);

  // The link-handler variants. They return true when a link opened the app
  // (a new session is then started whatever the session timeout, and the
  // link is handled as start() describes), false otherwise; the handler is
  // registered in every case so that a deferred deep link can still reach
  // it. The launch-options variant does nothing (false) once a session was
  // started in this process; the user-activity variant does nothing (false)
  // while the app is still marked as opened by a link in this visit.
  // `domains` is accepted and not used.
  static bool startSession(const std::string& key, const std::string& secret, const Map& launchOptions,
                           NuvariLinksHandler handler, int64_t shortLinkResolveTimeout = 10,
                           std::optional<std::vector<std::string>> domains = std::nullopt);
  static bool startSession(const std::string& key, const std::string& secret,
                           const NuvariUserActivity& activity, NuvariLinksHandler handler,
                           int64_t shortLinkResolveTimeout = 10,
                           std::optional<std::vector<std::string>> domains = std::nullopt);

  // The web link carried by launch options or by a user activity (only
  // activities of type kNuvariActivityTypeBrowsingWeb carry one); nullopt
  // when there is none.
  static std::optional<std::string> getLinkFromLaunchOptions(const Map& launchOptions);
  static std::optional<std::string> getLinkFromUserActivity(const NuvariUserActivity* activity);

  // ---------------------------------------------------------------------
  // Links
  // ---------------------------------------------------------------------

  // Whether the link is one of the service's: its host ends with the
  // service's link host (NuvariConfig::shortLinkHost) or is one of the
  // e-mail-service domains. Text without a scheme reads as https. For a user
  // activity or launch options, the link they carry (false without one).
  static bool isNuvariLink(const std::string& url);
  static bool isNuvariLink(const NuvariUserActivity& activity);
  static bool isNuvariLink(const Map& launchOptions);

  // Makes a short link for inviting someone: `baseLink` (a link of the
  // service, with a scheme and a host) with the inviting user's name and id
  // (at most 256 characters each) and, optionally, pass-through parameters
  // that come back with the deep link. The service shortens it; `handler`
  // then receives the short link, or an error whose failureReason is "error
  // processing request" (no answer, an error answer, or no session started
  // in this process). Invalid arguments give the error "Invalid arguments"
  // at once, before anything is sent. Never blocks.
  static void createReferrerShortLink(const std::string& baseLink, const std::optional<std::string>& referrerName,
                                      const std::optional<std::string>& referrerId, NuvariShortLinkHandler handler);
  static void createReferrerShortLink(const std::string& baseLink, const std::optional<std::string>& referrerName,
                                      const std::optional<std::string>& referrerId,
                                      const std::optional<Map>& passthroughParams, NuvariShortLinkHandler handler);

  // ---------------------------------------------------------------------
  // Sessions and the app's life cycle
  // ---------------------------------------------------------------------

  // The app moved to the background / became active again. On a phone the
  // library hears these from the system by itself; on Linux call
  // NuvariPlatform::appDidEnterBackground()/appDidBecomeActive() (which
  // deliver them on the library's main queue) rather than these directly.
  // Coming back after more than the session timeout starts a new session.
  static void applicationDidEnterBackground();
  static void applicationDidBecomeActive();

  // Seconds in the background after which a new session starts (60). A
  // stay of exactly the timeout continues the session.
  static void setSessionTimeout(int32_t seconds);
  static int32_t sessionTimeout();
  // Stored only; nothing reads it.
  static void setMinSessionDuration(int32_t seconds);

  // Reports the end of the session ("end_session") and makes the library
  // send everything it holds. The session itself goes on. Does nothing
  // before a session or while tracking is stopped.
  static void endSession();

  // Whether a session was started in this process; seconds since it began
  // (0 when none); the current session's id ("" when none).
  static bool sessionStarted();
  static double sessionDuration();
  static std::string sessionID();
  // Unix seconds of this install's first session, 0 before it.
  static int64_t getFirstSessionUnixTime();

  // ---------------------------------------------------------------------
  // Events and revenue
  // ---------------------------------------------------------------------
  //
  // Each call is stored on the device before it is sent and is delivered
  // in order, with the session id, the seconds since the session began and
  // a per-session sequence number. An empty name counts as absent and the
  // call does nothing; so does any call before the first session or while
  // tracking is stopped. The attribute "is_revenue_event" is added (false)
  // unless given.

  static void event(std::string_view name);
  static void event(std::string_view name, const Map& attributes);
  // Attributes as key-value pairs, in order; a later equal key replaces an
  // earlier one. No pairs: as event(name).
  static void eventWithArgs(std::string_view name, const std::vector<std::pair<std::string, Value>>& pairs);
  // Attributes as one flat list: key, value, key, value... The list ends at
  // its first null element. An odd count of elements before that end, or a
  // key that is not a String, makes the call do nothing.
  static void eventWithArgs(std::string_view name, const List& keysAndValues);

  // Revenue of `amount` in `currency` (an ISO code; empty sends null),
  // reported as event "__iap__" or as `name`. The attributes "pcc"
  // (currency), "r" (amount) and "is_revenue_event" (true) are set,
  // replacing the app's own values for these keys.
  static void revenue(std::string_view currency, double amount);
  static void revenue(std::string_view currency, double amount, const Map& attributes);
  static void revenue(std::string_view currency, double amount, std::string_view productSKU,
                      std::string_view productName, std::string_view productCategory, int32_t productQuantity,
                      double productPrice);
  static void customRevenue(std::string_view name, std::string_view currency, double amount);
  static void customRevenue(std::string_view name, std::string_view currency, double amount,
                            const Map& attributes);
  // Adds "pk", "pn", "pc" (empty strings send null), "pq" and "pp".
  static void customRevenue(std::string_view name, std::string_view currency, double amount,
                            std::string_view productSKU, std::string_view productName,
                            std::string_view productCategory, int32_t productQuantity, double productPrice);

  // Revenue from showing an ad, reported as event
  // "__ADMON_USER_LEVEL_REVENUE__" with the record's attributes. A record
  // without its platform, currency or revenue is dropped. While the
  // remote configuration asks for it, ad revenue is summed per ad platform
  // and currency and sent in one report per period (at start and when the
  // app moves to the background) instead of one per impression; the report
  // is stored on the device before this returns either way.
  static void adRevenue(const NuvariAdData& data);

  // ---------------------------------------------------------------------
  // Store purchases
  // ---------------------------------------------------------------------
  //
  // A store transaction is reported once the library knows its product: it
  // asks the store for the product's title, price and currency and reports
  // the purchase ("pk", "pn", "pcc", "pq", "pp", "pti", "ptd", "ptr", ...)
  // when the answer comes. Until then the purchase is kept on the device, so
  // neither a kill nor a purchase made before the first session loses it,
  // and a transaction passed again is not reported twice. Only purchased
  // transactions that have an identifier, a date, a receipt and a product
  // count; restored purchases are never reported by hand. A product the
  // store does not know drops its purchase. Calls return at once.

  // Reports a transaction as "__iap__" or as `name`, with the app's
  // attributes beneath the purchase's own (a purchase key wins).
  static void revenue(const NuvariStoreTransaction& transaction);
  static void revenue(const NuvariStoreTransaction& transaction, const Map& attributes);
  static void customRevenue(std::string_view name, const NuvariStoreTransaction& transaction);
  static void customRevenue(std::string_view name, const NuvariStoreTransaction& transaction,
                            const Map& attributes);
  // The same, with the attributes as a flat list of value, key, value,
  // key... (value first), ending at its first null.
  static void iapComplete(const NuvariStoreTransaction& transaction);
  static void iapComplete(const NuvariStoreTransaction& transaction, std::string_view name);
  static void iapComplete(const NuvariStoreTransaction& transaction, const List& valuesAndKeys);
  static void iapComplete(const NuvariStoreTransaction& transaction, std::string_view name,
                          const List& valuesAndKeys);

  // The newer store interface: the JSON texts of a transaction and of its
  // product, as that interface hands them out, reported at once as "__iap__"
  // or `name`. Fields it lacks take defaults (quantity 1, empty texts, price
  // 0); a purchase whose original transaction differs from it is restored
  // (price 0, "original_price" the price). Text that is not a JSON object
  // reports nothing (and logs the error "Error parsing JSON.", see
  // NuvariConfig::setLogLevel).
  static void customRevenue(std::string_view transactionJson, std::string_view productJson);
  static void customRevenue(std::string_view name, std::string_view transactionJson,
                            std::string_view productJson);

  // Whether purchases completed on the store's payment queue are reported
  // automatically, as "__iapauto__" (false). Setting it true starts watching
  // the queue; the service can still switch automatic reports off, and
  // decides whether restored purchases are reported.
  static bool allowAutoIAPComplete();
  static void setAllowAutoIAPComplete(bool allow);

  // ---------------------------------------------------------------------
  // Batching
  // ---------------------------------------------------------------------

  // With batching on, events are sent together every `batchInterval`
  // seconds (30) instead of one by one. Both may be set before start().
  // Ignored while tracking is stopped.
  static int32_t batchInterval();
  static void setBatchInterval(int32_t seconds);
  static bool batchesEvents();
  static void setBatchesEvents(bool on);
  // Moves the events waiting in the batch buffer to the send list: they go
  // with the next batch the delivery thread sends, at the latest at the
  // batch deadline (it does not end the batch interval early).
  static void sendAllBatches();
  // How many events the library keeps in memory (1000); more are sent after
  // the next launch. Only has an effect once the library is running.
  static void setBufferLimit(int32_t limit);

  // ---------------------------------------------------------------------
  // The user
  // ---------------------------------------------------------------------

  // Stores the app's id for its user; requests made later carry it.
  static void setCustomUserId(const std::string& id);
  static void unsetCustomUserId();
  // Stores the id and tells the service at once. Empty id or tracking
  // stopped: nothing.
  static void setDeviceCustomUserId(const std::string& id);
  // "m" or "f" (one letter, any case); anything else is ignored.
  static void setGender(std::string_view gender);
  // A number or a String of digits, 1 to 99; anything else is ignored.
  static void setAge(const Value& age);
  // The push token (raw bytes) used to notice uninstalls.
  static void registerDeviceTokenForUninstall(std::string_view tokenBytes);
  // Names a wrapper (for example a game-engine plug-in) and its version.
  static void setWrapperName(std::optional<std::string> name, std::optional<std::string> version);

  // ---------------------------------------------------------------------
  // Privacy
  // ---------------------------------------------------------------------

  // Tell the service that the user consented to tracking / is under 13.
  // Do nothing before the first session.
  static void trackingOptIn();
  static void trackingUnder13();
  // Stops all reporting, also in later launches, until resumeAllTracking().
  // What was reported before is still delivered.
  static void stopAllTracking();
  // Resumes reporting; starts a session if none was started in this process.
  static void resumeAllTracking();
  static bool isAllTrackingStopped();
  // Limits the sharing of this user's data; persisted, carried by every
  // request made afterwards. getLimitDataSharing() is false until set.
  static void limitDataSharing(bool limit);
  static bool getLimitDataSharing();

  // ---------------------------------------------------------------------
  // Global properties: at most 5 key-value pairs sent with every request
  // ---------------------------------------------------------------------

  static Map getGlobalProperties();
  // Keys and values longer than 200 characters are cut. Returns false for an
  // empty key or when 5 other keys are already stored; true otherwise
  // (also when an existing value is kept because `overrideExisting` is off).
  static bool setGlobalProperty(const std::string& key, const std::string& value, bool overrideExisting);
  static void unsetGlobalProperty(const std::string& key);
  static void clearGlobalProperties();

  // ---------------------------------------------------------------------
  // Deferred deep links and ad-network attribution
  // ---------------------------------------------------------------------

  // Registers the handler for the deferred deep link of a first launch
  // (replacing an earlier one); it runs once, on a library queue, never on
  // the calling thread: with the link the session start brought back, or
  // nullopt when it brought none or did not come back within the timeout.
  // With a links handler set, a deferred deep link goes to that handler
  // instead (isDeferred() true), and this one hears nullopt at the timeout.
  // A launch opened by a link gets no deferred deep link.
  static void registerDeferredDeepLinkHandler(NuvariDeferredDeepLinkHandler handler);
  // How long the first launch waits for a deferred deep link, in seconds
  // (60; values below 5 are ignored); returns the timeout in effect.
  static int32_t setDeferredDeepLinkTimeout(int32_t seconds);

  // Ad-network conversion values. Registers the app with the platform's
  // ad-network attribution framework (once per install; nothing on a device
  // without the framework) and switches conversion values on in the
  // configuration. Start does this by itself while skAdNetworkEnabled is on.
  static void skanRegisterAppForAdNetworkAttribution();
  // In manual mode (NuvariConfig::setManualSkanConversionManagement) the app
  // sets the values itself: a fine value 0..63 and, on systems that have
  // them (16.1 and later), a coarse value (0 low, 1 medium, 2 high) and a
  // lock of the current attribution window. An update is dropped silently
  // when a value is out of range, when (without a coarse value) the fine
  // value is not above the current one, and once the install's attribution
  // windows are over. The configuration's conversion-value callbacks hear
  // every applied update, on a library queue. Returns false, and does
  // nothing, when conversion values are off or the mode is not manual;
  // true when the update was handed on (whether it passed or not). In the
  // managed mode (the default) the service's answers set the values.
  static bool skanUpdateConversionValue(int64_t value);
  static void skanUpdateConversionValue(int64_t fineValue, int64_t coarseValue, bool lockWindow);
  // The current conversion value; nullopt before the first one.
  static std::optional<int64_t> skanGetConversionValue();

  // ---------------------------------------------------------------------
  // Web views
  // ---------------------------------------------------------------------

  // Pass every navigation of the app's web view here. Pages report by
  // navigating to "nuvari://" URLs: event/NAME?key=value&... (values
  // percent-decoded; "_rand_" items skipped), revenue/CURRENCY/AMOUNT
  // (an amount of 0 or more), setCustomUserId/ID, unsetCustomUserId. For
  // such a URL (also one with another command, which does nothing) the
  // library runs a reply script in the page that sets Nuvari.version,
  // Nuvari.triggerActive (false) and Nuvari.sessionStarted, and returns true:
  // the app should then not load the URL. Any other URL returns false and
  // touches nothing. `webView` may be null (no reply). Call it on the web
  // view's thread; the reply runs there, synchronously.
  static bool processJSRequestWK(NuvariWebView* webView, std::string_view url);

  // ---------------------------------------------------------------------
  // Facts
  // ---------------------------------------------------------------------

  static std::string version();         // "12.4.2"
  static std::string nuvariID();        // this device's id at the service ("" before it is known)
  static std::string nuvariKeyspace();  // the kind of that id
  static std::string apiKey();          // of the running start ("" before)
  static std::string apiSecret();
};

}  // namespace nuvari
