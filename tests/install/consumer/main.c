/* A C app built against the installed package: it must compile as C11 with
 * only the public C header and link with the shared library. */
#include <nuvari/nuvari_c.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  nuvari_config* config = NULL;
  if (nuvari_config_new("key", "secret", &config) != NUVARI_OK) return 1;
  const nuvari_status bad = nuvari_event("e", "{not json");
  printf("%s %s\n", nuvari_version(), nuvari_status_text(bad));
  nuvari_config_free(config);
  return strcmp(nuvari_version(), "12.4.2") == 0 && bad == NUVARI_ERROR_INVALID_JSON ? 0 : 1;
}
