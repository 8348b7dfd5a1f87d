/* The library's C interface, for apps written in C and for the bindings of
 * other languages (ctypes, game-engine plug-ins, FFI layers). It is a thin
 * layer over the C++ facade in nuvari.h and behaves as that facade does.
 *
 * Threads: every function may be called from any thread at any time; none
 * blocks on the network or on the library's threads. The app's callbacks run
 * on a library background queue, never on the thread that made a call, and
 * never on a delivery thread; a callback should return soon.
 *
 * Errors: every call that can fail returns a nuvari_status; NUVARI_OK (0)
 * means the library took the call. Nothing ever throws or aborts across this
 * interface; a call that fails has changed and reported nothing.
 *
 * Strings: text given to the library is UTF-8 and NUL-terminated; the
 * library copies what it keeps, so a string need only live for the call.
 * Text the library hands to a callback lives only until the callback returns.
 * Text the library gives back is written to a buffer the caller owns (see
 * "Reading text back" below).
 *
 * Plain C11; the header compiles cleanly as C with -Wall -Wextra -pedantic
 * and as C++. */
#ifndef NUVARI_NUVARI_C_H
#define NUVARI_NUVARI_C_H

#include <stddef.h>
#include <stdint.h>

#define NUVARI_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Results and limits
 * ---------------------------------------------------------------------- */

typedef enum nuvari_status {
  NUVARI_OK = 0,
  /* A pointer the call needs was NULL. */
  NUVARI_ERROR_NULL_ARGUMENT = 1,
  /* A value out of its range: an empty name or key, an amount that is not a
   * finite number, a count or a number of seconds below its minimum, an API
   * base URL that does not end in "/api/v1/". */
  NUVARI_ERROR_INVALID_ARGUMENT = 2,
  /* A text argument is not valid UTF-8. */
  NUVARI_ERROR_INVALID_UTF8 = 3,
  /* An attributes text is not a JSON object (malformed, or another kind of
   * value at the top, or nested deeper than 512 levels, or an object of more
   * than 4096 members). */
  NUVARI_ERROR_INVALID_JSON = 4,
  /* A text argument is longer than its limit (NUVARI_MAX_*_BYTES). */
  NUVARI_ERROR_TOO_LARGE = 5,
  /* The caller's buffer cannot hold the text and its NUL. */
  NUVARI_ERROR_BUFFER_TOO_SMALL = 6,
  /* Linux settings were given to nuvari_start, but the library had been
   * started already through the C++ facade. */
  NUVARI_ERROR_ALREADY_STARTED = 7,
  /* The library declined the value: a sixth global property. */
  NUVARI_ERROR_REJECTED = 8,
  /* The library could not take the call (no memory). */
  NUVARI_ERROR_INTERNAL = 9
} nuvari_status;

/* A short English text for `status` ("ok", "null argument", ...); "unknown
 * status" for any other number. The text is static. */
NUVARI_C_API const char* nuvari_status_text(int status);

/* The library's version, "12.4.2". The text is static. */
NUVARI_C_API const char* nuvari_version(void);

/* Longest attributes text (JSON) an event or a revenue call accepts, in
 * bytes, without the NUL. */
#define NUVARI_MAX_ATTRIBUTES_BYTES (1024 * 1024)
/* Longest text of any other argument (names, keys, ids, URLs, paths), in
 * bytes, without the NUL. */
#define NUVARI_MAX_TEXT_BYTES (64 * 1024)

/* ------------------------------------------------------------------------
 * Configuration
 * ---------------------------------------------------------------------- */

/* The configuration an app starts the library with: the account's key and
 * secret, switches, the app's callbacks and the Linux settings. The app owns
 * the handle and frees it with nuvari_config_free, before or after
 * nuvari_start; the library keeps its own reference to the configuration it
 * was started with, and sees changes made through the handle later (as the
 * C++ NuvariConfig). A handle may be used from several threads at once, but
 * not after nuvari_config_free. */
typedef struct nuvari_config nuvari_config;

/* Makes a configuration for the account `api_key` and `secret` (neither may
 * be empty) and stores it in *out. On failure *out is set to NULL. */
NUVARI_C_API nuvari_status nuvari_config_new(const char* api_key, const char* secret, nuvari_config** out);
/* Frees the handle; NULL is allowed. */
NUVARI_C_API void nuvari_config_free(nuvari_config* config);

/* Switches; `on` is a truth value (0 false, anything else true). See
 * NuvariConfig in config.h for what each does. */
NUVARI_C_API nuvari_status nuvari_config_set_clipboard_attribution(nuvari_config* config, int on);
NUVARI_C_API nuvari_status nuvari_config_set_sk_ad_network_enabled(nuvari_config* config, int on);
NUVARI_C_API nuvari_status nuvari_config_set_manual_skan_conversion_management(nuvari_config* config, int on);
/* Seconds (0 or more) that sending waits after the first session while the
 * user has not answered the tracking-authorisation prompt. Default 0. */
NUVARI_C_API nuvari_status nuvari_config_set_wait_for_tracking_authorization(nuvari_config* config,
                                                                             int64_t seconds);
/* A device identifier of the app's own, installed once per install at the
 * first start. NULL clears it. */
NUVARI_C_API nuvari_status nuvari_config_set_custom_ndid(nuvari_config* config, const char* ndid);
/* The URL that opened the app, handed to the deferred-deep-link resolution
 * at start. NULL clears it. */
NUVARI_C_API nuvari_status nuvari_config_set_open_url(nuvari_config* config, const char* url);
/* A global property carried by the configuration and merged into the stored
 * ones at start (see nuvari_set_global_property). A configuration keeps at
 * most 5; later ones are ignored. */
NUVARI_C_API nuvari_status nuvari_config_set_global_property(nuvari_config* config, const char* key,
                                                             const char* value, int override_existing);

/* Linux settings, applied when nuvari_start is called with this
 * configuration (see NuvariPlatformSettings in platform_setup.h). Without
 * any of them the library uses its defaults: the XDG data and cache
 * directories, the built-in service, the system's CA certificates. */

/* Root of the app's private storage (database, preferences, caches). */
NUVARI_C_API nuvari_status nuvari_config_set_data_root(nuvari_config* config, const char* path);
/* The app's bundle identifier, used when no Info.plist names one. */
NUVARI_C_API nuvari_status nuvari_config_set_bundle_id(nuvari_config* config, const char* bundle_id);
/* An Info.plist (XML or binary) that describes the app. */
NUVARI_C_API nuvari_status nuvari_config_set_info_plist(nuvari_config* config, const char* path);
/* A CA bundle to trust for a private service's certificate. Peers are always
 * verified. */
NUVARI_C_API nuvari_status nuvari_config_set_ca_bundle(nuvari_config* config, const char* path);
/* The service's two API bases, each ending in "/api/v1/" (checked here).
 * Plain http is accepted only for loopback addresses. */
NUVARI_C_API nuvari_status nuvari_config_set_api_base_urls(nuvari_config* config, const char* main_base,
                                                           const char* alternate_base);

/* ------------------------------------------------------------------------
 * The app's callbacks
 *
 * Each is a C function and a user pointer handed back unchanged on every
 * call. They run on a library background queue. A NULL function removes the
 * callback. The user pointer must stay valid as long as the callback is set.
 * ---------------------------------------------------------------------- */

/* Attribution information from the service, as the JSON text of an object. */
typedef void (*nuvari_attribution_callback)(const char* attribution_json, void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_attribution_callback(nuvari_config* config,
                                                                  nuvari_attribution_callback callback,
                                                                  void* user_data);

/* A device identifier: the one the service returned, or the app's own
 * (custom ndid) once it was installed. */
typedef void (*nuvari_text_callback)(const char* text, void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_ndid_received_callback(nuvari_config* config,
                                                                    nuvari_text_callback callback,
                                                                    void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_did_set_ndid_callback(nuvari_config* config,
                                                                   nuvari_text_callback callback,
                                                                   void* user_data);

/* The conversion value, after the library updated it. */
typedef void (*nuvari_conversion_value_callback)(int64_t value, void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_conversion_value_callback(
    nuvari_config* config, nuvari_conversion_value_callback callback, void* user_data);
/* The fine value, the coarse value (0 low, 1 medium, 2 high; -1 when not
 * used) and the window lock (0 or 1), after an update. */
typedef void (*nuvari_conversion_values_callback)(int64_t fine_value, int64_t coarse_value, int lock_window,
                                                  void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_conversion_values_callback(
    nuvari_config* config, nuvari_conversion_values_callback callback, void* user_data);

/* Diagnostics: lines up to `level` go to the log callback (or, without
 * one, to standard error as "nuvari: [info] ..."). Default NUVARI_LOG_OFF:
 * the library says nothing. Each level includes the ones before it. */
typedef enum nuvari_log_level {
  NUVARI_LOG_OFF = 0,
  NUVARI_LOG_ERROR = 1, /* storage that cannot be opened, a request that can never be sent */
  NUVARI_LOG_WARN = 2,  /* a report refused or dropped, a send retried */
  NUVARI_LOG_INFO = 3,  /* start, resolve and configuration outcomes, records accepted */
  NUVARI_LOG_DEBUG = 4  /* every record stored, every send attempt */
} nuvari_log_level;
/* `level` is one of nuvari_log_level (an int, so that any value can be
 * passed and checked); another value is NUVARI_ERROR_INVALID_ARGUMENT. */
NUVARI_C_API nuvari_status nuvari_config_set_log_level(nuvari_config* config, int level);
/* One call per line, in the order the library wrote them, on the library's
 * own log thread. A line never holds the account secret or a request
 * signature. A callback that falls far behind loses lines (and is told how
 * many). */
typedef void (*nuvari_log_callback)(nuvari_log_level level, const char* message, void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_log_callback(nuvari_config* config, nuvari_log_callback callback,
                                                          void* user_data);

/* A deep link for the app, as the link callback receives it. Every text is
 * NULL when there is none, and lives only until the callback returns. Later
 * versions may add members at the end. */
typedef struct nuvari_link {
  const char* deep_link;           /* where to go inside the app ("_ios_dl", else "_dl") */
  const char* passthrough;         /* the campaign's pass-through text ("_p") */
  int is_deferred;                 /* 1 only for the deferred deep link of a first launch */
  const char* url;                 /* the link it came from; NULL for a deferred one */
  const char* url_parameters_json; /* the link's query items, a JSON object of texts */
} nuvari_link;
/* The app's link callback: with it set, the link that opened the app (the
 * configuration's open URL) goes to the link handling as Nuvari::start
 * describes, and each deep link found reaches the callback; on a first launch
 * the deferred deep link comes here too (is_deferred 1) instead of to the
 * deferred-deep-link callback. When a running app is opened by a link, set
 * it as the open URL and call nuvari_start again. */
typedef void (*nuvari_link_callback)(const nuvari_link* link, void* user_data);
NUVARI_C_API nuvari_status nuvari_config_set_link_callback(nuvari_config* config,
                                                           nuvari_link_callback callback, void* user_data);
/* Seconds allowed to resolve a short link (0 or more; default 10). */
NUVARI_C_API nuvari_status nuvari_config_set_short_link_resolve_timeout(nuvari_config* config,
                                                                        int64_t seconds);
/* The host name of the service's links; NULL restores the default
 * ("nuvari.link"). */
NUVARI_C_API nuvari_status nuvari_config_set_short_link_host(nuvari_config* config, const char* host);
/* Hosts of the app's e-mail-service click-tracking links: `count` texts;
 * `count` 0 (and `domains` NULL) clears them. */
NUVARI_C_API nuvari_status nuvari_config_set_esp_domains(nuvari_config* config, const char* const* domains,
                                                         size_t count);

/* The deferred deep link of a first launch: called once, with the link, or
 * with NULL when there is none. Registered on the library, not on a
 * configuration; a later registration replaces an earlier one. */
typedef void (*nuvari_deferred_deep_link_callback)(const char* link, void* user_data);
NUVARI_C_API nuvari_status
nuvari_register_deferred_deep_link_callback(nuvari_deferred_deep_link_callback callback, void* user_data);
/* How long a first launch waits for a deferred deep link, in seconds;
 * values below 5 leave the timeout as it is. The timeout in effect afterwards
 * is stored in *in_effect unless it is NULL. */
NUVARI_C_API nuvari_status nuvari_set_deferred_deep_link_timeout(int32_t seconds, int32_t* in_effect);

/* ------------------------------------------------------------------------
 * Starting and the app's life cycle
 * ---------------------------------------------------------------------- */

/* Starts the library with `config`: applies its Linux settings (when any was
 * set), then starts as Nuvari::start. Returns at once; the database and the
 * delivery threads are set up on a background queue. Call it early, and
 * before the calls that store something on the device (the user, privacy and
 * global-property calls): before it, those use the default storage location,
 * not the configuration's data root. Only the first call applies Linux
 * settings; a later one (an app opened by a link while it runs, see
 * nuvari_config_set_link_callback) starts as Nuvari::start does again.
 * NUVARI_ERROR_ALREADY_STARTED when Linux settings were given and the library
 * had already been started through the C++ facade (nothing changes). */
NUVARI_C_API nuvari_status nuvari_start(nuvari_config* config);

/* The app moved to the background / became active again. A Linux app calls
 * them itself; a stay in the background longer than the session timeout
 * starts a new session when the app comes back. */
NUVARI_C_API void nuvari_app_did_enter_background(void);
NUVARI_C_API void nuvari_app_did_become_active(void);

/* Seconds in the background after which a new session starts (default 60;
 * 0 or more). */
NUVARI_C_API nuvari_status nuvari_set_session_timeout(int32_t seconds);
NUVARI_C_API int32_t nuvari_session_timeout(void);

/* Reports the end of the session and makes the library send what it holds;
 * the session itself goes on. */
NUVARI_C_API void nuvari_end_session(void);

/* ------------------------------------------------------------------------
 * Events and revenue
 *
 * Each accepted call is stored on the device before the library sends it,
 * as the C++ facade does. Like there, a call before the first session or
 * while tracking is stopped is accepted (NUVARI_OK) and dropped.
 *
 * `attributes_json` is the JSON text of an object, for example
 * {"level": 3, "mode": "hard"}, or NULL for none. Text that is not a JSON
 * object gives NUVARI_ERROR_INVALID_JSON and nothing is reported.
 * ---------------------------------------------------------------------- */

NUVARI_C_API nuvari_status nuvari_event(const char* name, const char* attributes_json);

/* Revenue of `amount` (a finite number) in `currency` (an ISO code; NULL or
 * empty sends none), reported as event "__iap__" or as `name`. The
 * attributes "pcc", "r" and "is_revenue_event" are set by the library and
 * replace the app's own values for these keys. */
NUVARI_C_API nuvari_status nuvari_revenue(const char* currency, double amount, const char* attributes_json);
NUVARI_C_API nuvari_status nuvari_custom_revenue(const char* name, const char* currency, double amount,
                                                 const char* attributes_json);
/* Revenue of a product: `name` NULL reports it as "__iap__"; a NULL product
 * text sends none; `price` must be a finite number. */
NUVARI_C_API nuvari_status nuvari_product_revenue(const char* name, const char* currency, double amount,
                                                  const char* product_sku, const char* product_name,
                                                  const char* product_category, int32_t quantity,
                                                  double price);

/* ------------------------------------------------------------------------
 * Links
 * ---------------------------------------------------------------------- */

/* 1 when `url` is a link of the service (its host ends with the short-link
 * host) or of one of the e-mail-service domains; 0 otherwise, also for NULL
 * or text that is not UTF-8. */
NUVARI_C_API int nuvari_is_nuvari_link(const char* url);

/* The outcome of a referrer short link: the short link and NULL, or NULL and
 * an error's reason ("Invalid arguments", "error processing request") and
 * code. Called once, on a library background queue. */
typedef void (*nuvari_short_link_callback)(const char* short_link, const char* error_reason,
                                           int64_t error_code, void* user_data);
/* Makes a short link for inviting someone: `base_link` (a link of the
 * service, with a scheme and a host) with the inviting user's name and id
 * (each NULL or at most 256 characters) and `passthrough_json` (NULL, or the
 * JSON text of an object whose members come back with the deep link). The
 * service shortens it and `callback` receives the result. Text that is not
 * UTF-8 or JSON gives its error code and the callback is not called;
 * arguments the service would refuse reach the callback as "Invalid
 * arguments". Never blocks. */
NUVARI_C_API nuvari_status nuvari_create_referrer_short_link(const char* base_link, const char* referrer_name,
                                                             const char* referrer_id,
                                                             const char* passthrough_json,
                                                             nuvari_short_link_callback callback,
                                                             void* user_data);

/* ------------------------------------------------------------------------
 * Batching
 * ---------------------------------------------------------------------- */

/* With batching on, events are sent together every batch interval (30
 * seconds) instead of one by one. May be set before nuvari_start. Ignored
 * while tracking is stopped. */
NUVARI_C_API void nuvari_set_batches_events(int on);
NUVARI_C_API int nuvari_batches_events(void);
/* Seconds between batches, 1 or more. */
NUVARI_C_API nuvari_status nuvari_set_batch_interval(int32_t seconds);
NUVARI_C_API int32_t nuvari_batch_interval(void);
/* Moves the events waiting in the batch buffer to the send list: they go with
 * the next batch sent, at the latest at the batch deadline. Returns at once. */
NUVARI_C_API void nuvari_flush(void);
/* How many events the library keeps in memory (1000; 1 or more); has an
 * effect only once the library runs. */
NUVARI_C_API nuvari_status nuvari_set_buffer_limit(int32_t limit);

/* ------------------------------------------------------------------------
 * The user
 * ---------------------------------------------------------------------- */

/* The app's id for its user; requests made later carry it. */
NUVARI_C_API nuvari_status nuvari_set_custom_user_id(const char* id);
NUVARI_C_API void nuvari_unset_custom_user_id(void);
/* Stores the id (not empty) and tells the service at once. */
NUVARI_C_API nuvari_status nuvari_set_device_custom_user_id(const char* id);
/* "m" or "f" (any case); anything else is NUVARI_ERROR_INVALID_ARGUMENT. */
NUVARI_C_API nuvari_status nuvari_set_gender(const char* gender);
/* 1 to 99; anything else is NUVARI_ERROR_INVALID_ARGUMENT. */
NUVARI_C_API nuvari_status nuvari_set_age(int32_t age);
/* Names the wrapper that calls the library (for example a language binding)
 * and its version; either may be NULL. */
NUVARI_C_API nuvari_status nuvari_set_wrapper_name(const char* name, const char* version);

/* ------------------------------------------------------------------------
 * Privacy
 * ---------------------------------------------------------------------- */

/* Tell the service that the user consented to tracking / is under 13. */
NUVARI_C_API void nuvari_tracking_opt_in(void);
NUVARI_C_API void nuvari_tracking_under_13(void);
/* Stops all reporting, also in later launches, until resumed. */
NUVARI_C_API void nuvari_stop_all_tracking(void);
NUVARI_C_API void nuvari_resume_all_tracking(void);
/* 1 while tracking is stopped, 0 otherwise. */
NUVARI_C_API int nuvari_is_all_tracking_stopped(void);
/* Limits the sharing of this user's data; persisted. */
NUVARI_C_API void nuvari_limit_data_sharing(int limit);
NUVARI_C_API int nuvari_get_limit_data_sharing(void);

/* ------------------------------------------------------------------------
 * Global properties: at most 5 key-value pairs sent with every request
 * ---------------------------------------------------------------------- */

/* Keys and values longer than 200 characters are cut. An empty key is
 * NUVARI_ERROR_INVALID_ARGUMENT; a new key while 5 others are stored is
 * NUVARI_ERROR_REJECTED. Keeping an existing value because
 * `override_existing` is 0 is NUVARI_OK. */
NUVARI_C_API nuvari_status nuvari_set_global_property(const char* key, const char* value,
                                                      int override_existing);
NUVARI_C_API nuvari_status nuvari_unset_global_property(const char* key);
NUVARI_C_API void nuvari_clear_global_properties(void);

/* ------------------------------------------------------------------------
 * Reading text back
 *
 * Each reader writes its text and a NUL into `buffer`, which holds `size`
 * bytes, and stores the text's length in bytes (without the NUL) in *length
 * unless `length` is NULL. When the text does not fit, the reader writes only
 * an empty text (when `size` is not 0), still stores the length needed and
 * returns NUVARI_ERROR_BUFFER_TOO_SMALL: call again with length + 1 bytes.
 * `buffer` may be NULL when `size` is 0, to ask for the length alone.
 * ---------------------------------------------------------------------- */

/* The current session's id ("" before the first session). */
NUVARI_C_API nuvari_status nuvari_session_id(char* buffer, size_t size, size_t* length);
/* This device's id at the service ("" until it is known) and its kind. */
NUVARI_C_API nuvari_status nuvari_device_id(char* buffer, size_t size, size_t* length);
NUVARI_C_API nuvari_status nuvari_device_id_keyspace(char* buffer, size_t size, size_t* length);
/* The stored global properties as the JSON text of an object. */
NUVARI_C_API nuvari_status nuvari_global_properties_json(char* buffer, size_t size, size_t* length);

/* 1 once a session was started in this process, 0 before. */
NUVARI_C_API int nuvari_session_started(void);
/* Unix seconds of this install's first session, 0 before it. */
NUVARI_C_API int64_t nuvari_first_session_unix_time(void);

#ifdef __cplusplus
}
#endif

#endif /* NUVARI_NUVARI_C_H */
