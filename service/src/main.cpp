// nuvari-service: the stand-in measurement service as a program. Parses the
// command line, binds, prints the "listening" line, serves until SIGTERM or
// SIGINT. The main thread serves; one thread waits for the stop signals.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "service.h"

namespace {

using nuvari::service::MeasurementService;
using nuvari::service::ServiceOptions;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: nuvari-service [--listen HOST:PORT] [--account KEY:SECRET]... [--accounts-file FILE]\n"
               "                      [--tls-cert FILE --tls-key FILE] [--script FILE]\n"
               "                      [--max-body BYTES] [--threads N] [--request-timeout MS] [--verbose]\n"
               "Port 0 picks a free port. When ready, prints one line:\n"
               "  listening main=URL alternate=URL control=URL inspector=URL\n"
               "Open the inspector URL in a browser to watch the requests arrive.\n");
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<nlohmann::json> readJsonFile(const std::string& path, std::string& error) {
  auto text = readFile(path);
  if (!text) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) {
    error = path + " is not JSON";
    return std::nullopt;
  }
  return value;
}

// "HOST:PORT", "[V6]:PORT" or ":PORT".
bool parseListen(const std::string& text, ServiceOptions& options) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return false;
  options.host = host;
  options.port = static_cast<int>(p);
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "nuvari-service: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Every gzip-encoded answer allocates a deflate state of a few hundred KB.
  // Served from the heap instead of fresh mappings, it costs no page faults.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // The recorder keeps every request, so the heap grows all the time; grow it
  // in large steps rather than a few pages per request.
  mallopt(M_TOP_PAD, 16 * 1024 * 1024);
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--verbose") {
      options.verbose = true;
      continue;
    }
    auto v = value();
    if (!v) return fail("missing value after " + arg);
    std::string error;
    if (arg == "--listen") {
      if (!parseListen(*v, options)) return fail("bad --listen " + *v);
    } else if (arg == "--account") {
      auto account = nuvari::service::parseAccountArg(*v);
      if (!account) return fail("--account wants KEY:SECRET");
      options.accounts.push_back(*account);
    } else if (arg == "--accounts-file") {
      auto json = readJsonFile(*v, error);
      if (!json) return fail(error);
      auto list = nuvari::service::parseAccounts(*json, &error);
      if (!list) return fail(*v + ": " + error);
      options.accounts.insert(options.accounts.end(), list->begin(), list->end());
    } else if (arg == "--script") {
      auto json = readJsonFile(*v, error);
      if (!json) return fail(error);
      auto list = nuvari::service::parseScript(*json, &error);
      if (!list) return fail(*v + ": " + error);
      options.script.insert(options.script.end(), list->begin(), list->end());
    } else if (arg == "--tls-cert") {
      options.tlsCert = *v;
    } else if (arg == "--tls-key") {
      options.tlsKey = *v;
    } else if (arg == "--max-body") {
      options.maxBodyBytes = std::strtoull(v->c_str(), nullptr, 10);
      if (options.maxBodyBytes == 0) return fail("bad --max-body");
    } else if (arg == "--threads") {
      options.threads = std::atoi(v->c_str());
      if (options.threads < 2 || options.threads > 1024) return fail("--threads wants 2..1024");
    } else if (arg == "--request-timeout") {
      options.requestTimeoutMs = std::atoi(v->c_str());
      if (options.requestTimeoutMs < 1) return fail("--request-timeout wants milliseconds above 0");
    } else {
      usage(stderr);
      return fail("unknown option " + arg);
    }
  }

  // Stop signals are taken by one waiting thread; every other thread,
  // created after this, has them blocked. A broken client connection must
  // not end the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MeasurementService service(options);
  std::string error;
  if (!service.bind(&error)) return fail(error);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    service.stop();
  });

  std::printf("listening main=%s alternate=%s control=%s inspector=%s\n", service.mainBase().c_str(),
              service.alternateBase().c_str(), service.controlBase().c_str(), service.inspectorUrl().c_str());
  std::fflush(stdout);

  service.run();
  // run() also ends when the listener fails; wake the waiter in that case.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
