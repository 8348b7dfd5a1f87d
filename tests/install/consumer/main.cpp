// An app built against the installed package: it must compile with only the
// public headers and link with the static or the shared library.
#include <nuvari/nuvari.h>

#include <cstdio>
#include <string>

int main() {
  auto config = nuvari::NuvariConfig::create("key", "secret");
  const std::string json = config->toJsonString();
  std::printf("%s %s\n", nuvari::Nuvari::version().c_str(), json.c_str());
  return nuvari::Nuvari::version() == "12.4.2" && json.find("skAdNetworkEnabled") != std::string::npos ? 0 : 1;
}
