/* A small app written in C (C11, -Wall -Wextra -pedantic): it starts the
 * library against the service whose API bases it is given, reports events
 * with attributes, revenue and a product purchase, and prints one JSON line
 * for every callback it receives and for what the readers give. It runs
 * until its standard input closes: the caller closes it once the service has
 * the reports and the callbacks it waits for were printed.
 *
 * With OPEN_URL the app was opened by that link: it sets a link callback.
 *
 * usage: c_app MAIN_BASE ALTERNATE_BASE DATA_DIR KEY SECRET [OPEN_URL] */
#define _POSIX_C_SOURCE 200809L

#include <nuvari/nuvari_c.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_t main_thread;
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;
static int failures = 0;

static void print_json_string(const char* text) {
  const unsigned char* p = (const unsigned char*)text;
  putchar('"');
  for (; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') {
      printf("\\%c", *p);
    } else if (*p < 0x20) {
      printf("\\u%04x", *p);
    } else {
      putchar(*p);
    }
  }
  putchar('"');
}

static void print_optional_text(const char* name, const char* text) {
  printf(",\"%s\":", name);
  if (text != NULL) {
    print_json_string(text);
  } else {
    printf("null");
  }
}

/* The common part of a callback's line: its name, its user pointer's value
 * and whether it runs on another thread than main(). */
static void begin_callback_line(const char* name, void* user_data) {
  printf("{\"callback\":\"%s\",\"user\":%d,\"other_thread\":%s", name, *(const int*)user_data,
         pthread_equal(pthread_self(), main_thread) ? "false" : "true");
}

static void on_attribution(const char* attribution_json, void* user_data) {
  pthread_mutex_lock(&out_lock);
  begin_callback_line("attribution", user_data);
  printf(",\"attribution\":%s}\n", attribution_json);
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
}

static void on_deferred_deep_link(const char* link, void* user_data) {
  pthread_mutex_lock(&out_lock);
  begin_callback_line("deferred_deep_link", user_data);
  print_optional_text("link", link);
  printf("}\n");
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
}

static void on_link(const nuvari_link* link, void* user_data) {
  pthread_mutex_lock(&out_lock);
  begin_callback_line("link", user_data);
  print_optional_text("deep_link", link->deep_link);
  print_optional_text("passthrough", link->passthrough);
  print_optional_text("url", link->url);
  printf(",\"is_deferred\":%d,\"url_parameters\":%s}\n", link->is_deferred, link->url_parameters_json);
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
}

static void on_short_link(const char* short_link, const char* error_reason, int64_t error_code,
                          void* user_data) {
  pthread_mutex_lock(&out_lock);
  begin_callback_line("short_link", user_data);
  print_optional_text("short_link", short_link);
  print_optional_text("error", error_reason);
  printf(",\"code\":%lld}\n", (long long)error_code);
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
}

static void expect(nuvari_status got, nuvari_status wanted, const char* what) {
  if (got == wanted) return;
  fprintf(stderr, "c_app: %s gave %d (%s), expected %d\n", what, (int)got, nuvari_status_text(got),
          (int)wanted);
  ++failures;
}

/* Prints {"reader": NAME, "value": ...} using a buffer of the exact size the
 * reader asks for. */
static void print_reader(const char* name, nuvari_status (*reader)(char*, size_t, size_t*)) {
  size_t length = 0;
  nuvari_status status = reader(NULL, 0, &length);
  if (status != NUVARI_OK && status != NUVARI_ERROR_BUFFER_TOO_SMALL) {
    expect(status, NUVARI_ERROR_BUFFER_TOO_SMALL, name);
    return;
  }
  char* buffer = malloc(length + 1);
  if (buffer == NULL) return;
  expect(reader(buffer, length + 1, NULL), NUVARI_OK, name);
  pthread_mutex_lock(&out_lock);
  printf("{\"reader\":\"%s\",\"value\":", name);
  print_json_string(buffer);
  printf("}\n");
  fflush(stdout);
  pthread_mutex_unlock(&out_lock);
  free(buffer);
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s MAIN_BASE ALTERNATE_BASE DATA_DIR KEY SECRET [OPEN_URL]\n", argv[0]);
    return 2;
  }
  main_thread = pthread_self();
  static int tag = 42;

  nuvari_config* config = NULL;
  expect(nuvari_config_new(argv[4], argv[5], &config), NUVARI_OK, "config_new");
  if (config == NULL) return 1;
  expect(nuvari_config_set_api_base_urls(config, argv[1], argv[2]), NUVARI_OK, "set_api_base_urls");
  expect(nuvari_config_set_data_root(config, argv[3]), NUVARI_OK, "set_data_root");
  expect(nuvari_config_set_bundle_id(config, "com.example.capp"), NUVARI_OK, "set_bundle_id");
  expect(nuvari_config_set_global_property(config, "plan", "gold", 1), NUVARI_OK, "config global property");
  expect(nuvari_config_set_attribution_callback(config, on_attribution, &tag), NUVARI_OK,
         "attribution callback");
  expect(nuvari_register_deferred_deep_link_callback(on_deferred_deep_link, &tag), NUVARI_OK, "ddl callback");
  expect(nuvari_config_set_short_link_host(config, "nuvari.test"), NUVARI_OK, "short link host");
  if (argc == 7) {
    expect(nuvari_config_set_link_callback(config, on_link, &tag), NUVARI_OK, "link callback");
    expect(nuvari_config_set_open_url(config, argv[6]), NUVARI_OK, "open url");
  }
  expect(nuvari_set_wrapper_name("c-app", "1.0"), NUVARI_OK, "wrapper name");
  expect(nuvari_start(config), NUVARI_OK, "start");
  /* Again, as for a link while the app runs: no second session. */
  expect(nuvari_start(config), NUVARI_OK, "second start");
  /* The library keeps its own reference to the configuration. */
  nuvari_config_free(config);

  expect(nuvari_event("level_done",
                      "{\"level\": 3, \"mode\": \"hard\", \"ratio\": 0.5, \"tags\": [\"a\", \"b\"],"
                      " \"player\": \"Zo\xc3\xab\", \"bonus\": null, \"nested\": {\"x\": true}}"),
         NUVARI_OK, "event with attributes");
  expect(nuvari_event("tutorial_begin", NULL), NUVARI_OK, "event without attributes");
  expect(nuvari_event("broken", "{\"level\": 3,"), NUVARI_ERROR_INVALID_JSON, "malformed attributes");
  expect(nuvari_revenue("EUR", 4.99, "{\"item\": \"sword\"}"), NUVARI_OK, "revenue");
  expect(nuvari_product_revenue(NULL, "USD", 2.0, "gem-pack", "Gems", NULL, 2, 1.0), NUVARI_OK,
         "product revenue");

  if (nuvari_is_nuvari_link("https://go.nuvari.test/p") != 1 ||
      nuvari_is_nuvari_link("https://example.com/") != 0 || nuvari_is_nuvari_link(NULL) != 0) {
    fprintf(stderr, "c_app: link recognition is off\n");
    ++failures;
  }
  expect(nuvari_create_referrer_short_link("https://go.nuvari.test/invite?_dl=app%3A%2F%2Finvite", "Ann", "7",
                                           "{\"campaign\": \"spring\"}", on_short_link, &tag),
         NUVARI_OK, "short link");

  print_reader("session_id", nuvari_session_id);
  {
    char tiny[4];
    size_t length = 0;
    expect(nuvari_session_id(tiny, sizeof tiny, &length), NUVARI_ERROR_BUFFER_TOO_SMALL, "small buffer");
    if (tiny[0] != '\0' || length < sizeof tiny) ++failures;
  }

  /* Run until the caller closes our input. */
  while (getchar() != EOF) {
  }
  print_reader("device_id", nuvari_device_id);
  print_reader("global_properties", nuvari_global_properties_json);
  if (failures != 0) fprintf(stderr, "c_app: %d unexpected results\n", failures);
  return failures == 0 ? 0 : 1;
}
