/* A C app that stores a global property and returns from main at once: the
 * library must still have committed it when the process is gone. It prints
 * the global properties it found stored at its start.
 *
 * usage: c_exit_app DATA_DIR VALUE */
#include <nuvari/nuvari_c.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DATA_DIR VALUE\n", argv[0]);
    return 2;
  }
  nuvari_config* config = NULL;
  if (nuvari_config_new("exit-key", "exit-secret", &config) != NUVARI_OK) return 1;
  /* Nothing listens there: the reports wait in the database. */
  nuvari_config_set_api_base_urls(config, "http://127.0.0.1:9/api/v1/", "http://127.0.0.1:9/api/v1/");
  nuvari_config_set_data_root(config, argv[1]);
  if (nuvari_start(config) != NUVARI_OK) return 1;
  nuvari_config_free(config);

  char found[4096];
  if (nuvari_global_properties_json(found, sizeof found, NULL) != NUVARI_OK) return 1;
  printf("%s\n", found);
  return nuvari_set_global_property("exit_test", argv[2], 1) == NUVARI_OK ? 0 : 1;
}
