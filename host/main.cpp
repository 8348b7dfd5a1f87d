// nuvari-host entry: parses the options and runs either the supervisor or
// one launch of the app.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.h"
#include "scenario.h"

namespace nuvari::host {

namespace {

// The text goes to standard output, so that help can be piped or paged, while every complaint from
// parseOptions goes to standard error. It is written by hand and not derived from the parser: an
// option or command that changes there must be changed here too. The --app-run switch is not
// listed because the supervisor adds it itself.
void printUsage() {
  // fputs writes the text as it stands, so a percent sign in it would need no escaping as it would
  // with printf.
  std::fputs(
      "usage: nuvari-host [options] [SCENARIO]   (no SCENARIO or '-': standard input)\n"
      "  --api-base URL       the service's main API base (ending in /api/v1/); without it the\n"
      "                       stand-in service is started on a free loopback port\n"
      "  --alt-api-base URL   the alternate API base (default: the main one)\n"
      "  --key KEY --secret S the account (default demo-key / demo-secret)\n"
      "  --data-dir DIR       the app's private storage; the same DIR again is a relaunch\n"
      "  --time-scale N       the platform clock runs N times faster (default 1)\n"
      "  --clock-advance S    S platform seconds passed since the last run\n"
      "  --device k=v,...     the simulated device (system_version, idfv, tracking, idiom,\n"
      "                       pasteboard, pasteboard_web_url, skan_error, ad_network, ...)\n"
      "  --no-summary         do not print the service's summary at the end\n"
      "  --verbose            print the library's diagnostics (every level) on stderr\n"
      "  --keep-serving       after the scenario, keep the stand-in service (and its inspector\n"
      "                       page) up until Enter or Ctrl-C\n"
      "start options: links-handler=on, launch-url=URL, open-url=URL, web-activity=URL,\n"
      "  esp-domains=a,b, short-link-host=HOST, short-link-timeout=N, deferred-deep-link-timeout=N,\n"
      "  ddl-handler=on|off, clipboard-attribution=on, skan=on|off, manual-skan=on, session-timeout=N, ...\n"
      "commands: start [option=value ...], event NAME [key=value ...], revenue CURRENCY AMOUNT,\n"
      "  custom-revenue NAME CURRENCY AMOUNT, background, foreground, sleep SECONDS, end-session,\n"
      "  custom-user-id ID, unset-custom-user-id, opt-in, under-13, stop-tracking, resume-tracking,\n"
      "  limit-data-sharing on|off, global-property KEY VALUE [override], batching on|off [INTERVAL],\n"
      "  flush, wait-delivered [SECONDS], crash (SIGKILL the app at once),\n"
      "  crash-when-stored (kill the app once its reports are in the event database),\n"
      "  adrevenue PLATFORM CURRENCY AMOUNT [key=value ...], skan-update FINE [COARSE] [lock],\n"
      "  skan-register, skan-value, tracking STATUS (the user answers the tracking prompt),\n"
      "  relaunch [SECONDS] (end the app; the next command launches it again SECONDS later)\n"
      "links: open-url URL (a link opens the running app; then 'foreground'), is-link URL,\n"
      "  short-link BASE [name=NAME] [id=ID] [key=value ...] (waits for the answer)\n"
      "  (quote a word that holds blanks or '#': \"https://l.test/x#top\")\n"
      "store: product ID TITLE PRICE CURRENCY (the store knows a product), purchase PRODUCT\n"
      "  [quantity=N] [restored] (a transaction arrives on the payment queue), iap-complete PRODUCT\n"
      "  [name=NAME] [key=value ...] (the app reports a transaction by hand), revenue-json\n"
      "  TRANSACTION_JSON PRODUCT_JSON [name=NAME] (JSON without spaces, taken as it stands);\n"
      "  start option auto-iap=on|off; --device store=, product_requests=, product_answer_delay=S\n"
      "web view: bridge URL (a navigation of the app's web view, the rest of the line as it stands;\n"
      "  prints {\"callback\":\"webview\",\"script\":...,\"handled\":...})\n",
      stdout);
}

}  // namespace

// Walks the arguments once from left to right. An option with a value moves the index past that
// value, and a later repeat of the same option replaces the earlier one, except for --device,
// which accumulates. The first malformed argument ends the walk, so callers get either a complete
// set of options or none.
std::optional<HostOptions> parseOptions(int argc, char** argv) {
  HostOptions o;
  bool scenarioSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the current one by advancing the loop's own index, so the loop does
    // not see it again as an option. The text is taken as it stands, even when it begins with a
    // dash: "--key -x" gives the key "-x".
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "nuvari-host: %s needs a value\n", name);
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    // Reads a value through the lambda above and leaves the target untouched on failure. Zero
    // passes here, which suits --clock-advance; --time-scale needs its own check below.
    auto number = [&](const char* name, double& out) -> bool {
      std::optional<std::string> v = value(name);
      if (!v) return false;
      std::optional<double> d = parseNumber(*v);
      // The null test has to come first, since the comparison reads the parsed number.
      if (!d || *d < 0) {
        std::fprintf(stderr, "nuvari-host: %s wants a number >= 0, not '%s'\n", name, v->c_str());
        return false;
      }
      out = *d;
      return true;
    };
    std::optional<std::string> v;
    if (arg == "--help" || arg == "-h") {
      printUsage();
      return std::nullopt;
    } else if (arg == "--api-base") {
      if (!(v = value("--api-base"))) return std::nullopt;
      o.apiBase = *v;
    } else if (arg == "--alt-api-base") {
      if (!(v = value("--alt-api-base"))) return std::nullopt;
      o.altApiBase = *v;
    } else if (arg == "--key") {
      if (!(v = value("--key"))) return std::nullopt;
      o.key = *v;
    } else if (arg == "--secret") {
      if (!(v = value("--secret"))) return std::nullopt;
      o.secret = *v;
    } else if (arg == "--data-dir") {
      if (!(v = value("--data-dir"))) return std::nullopt;
      o.dataDir = *v;
    } else if (arg == "--device") {
      if (!(v = value("--device"))) return std::nullopt;
      // Repeated --device options add up to one comma-separated list: "--device a=1 --device b=2"
      // gives "a=1,b=2".
      o.device = o.device.empty() ? *v : o.device + "," + *v;
    } else if (arg == "--time-scale") {
      if (!number("--time-scale", o.timeScale)) return std::nullopt;
      // A scale of 0 gets past the shared number check but would describe a clock that stands
      // still, so it is refused here.
      if (o.timeScale <= 0) {
        std::fputs("nuvari-host: --time-scale must be above 0\n", stderr);
        return std::nullopt;
      }
    } else if (arg == "--clock-advance") {
      if (!number("--clock-advance", o.clockAdvance)) return std::nullopt;
    } else if (arg == "--no-summary") {
      o.quietSummary = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--keep-serving") {
      o.keepServing = true;
    } else if (arg == "--app-run") {
      o.appRun = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      std::fprintf(stderr, "nuvari-host: unknown option %s (try --help)\n", arg.c_str());
      return std::nullopt;
    } else if (!scenarioSeen) {
      // The flag, not an empty string, records that a scenario was given, so an empty argument
      // also uses up the one place.
      o.scenario = arg;
      scenarioSeen = true;
    } else {
      std::fputs("nuvari-host: only one scenario file may be given\n", stderr);
      return std::nullopt;
    }
  }
  // Done after the loop so that the order of the two base options does not matter. When neither is
  // given both stay empty, and runSupervisor fills them in from the service it starts.
  if (o.altApiBase.empty()) o.altApiBase = o.apiBase;
  // An app run gets its secret through the environment, not the command line.
  if (o.appRun) {
    // The variable is set by AppProcess in the child just before exec and wins over the default
    // secret. When it is absent, the value parsed above stays.
    if (const char* secret = std::getenv("NUVARI_HOST_SECRET")) o.secret = secret;
  }
  return o;
}

// Must stay in step with parseOptions, which reads this list back in the child. The first entry
// becomes argv[0]. The secret is left out because other processes can read a command line, and the
// scenario because its commands arrive on standard input. Both bases and the data directory must
// already be filled in, as runSupervisor does before a launch.
std::vector<std::string> appRunArguments(const HostOptions& o, const std::string& self) {
  std::vector<std::string> args{self,         "--app-run",     "--api-base", o.apiBase,
                                "--alt-api-base", o.altApiBase, "--key",      o.key,
                                "--data-dir", o.dataDir,
                                "--time-scale", std::to_string(o.timeScale),
                                "--clock-advance", std::to_string(o.clockAdvance)};
  if (!o.device.empty()) {
    args.push_back("--device");
    args.push_back(o.device);
  }
  if (o.verbose) args.push_back("--verbose");
  return args;
}

}  // namespace nuvari::host

int main(int argc, char** argv) {
  std::optional<nuvari::host::HostOptions> options = nuvari::host::parseOptions(argc, argv);
  if (!options) {
    // parseOptions gives the same empty result for help and for a mistake, so the arguments are
    // searched again to tell a successful exit from status 2.
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return 0;
    }
    return 2;
  }
  if (options->appRun) return nuvari::host::runApp(*options);
  // The link names the running program itself, so the child runs the same binary whatever the
  // working directory is and however the program was called.
  return nuvari::host::runSupervisor(*options, "/proc/self/exe");
}
