// One launch of the app: installs the simulated phone on the data directory,
// points the library at the service, and runs the commands it reads from its
// standard input. Every callback the app receives is one JSON line on
// standard output; diagnostics go to standard error.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admon/batch_manager.h"
#include "config/config_manager.h"
#include "delivery/event_intake.h"
#include "delivery/event_thread.h"
#include "delivery/session_context.h"
#include "facade/nuvari_internal.h"
#include "host.h"
#include "nuvari/nuvari.h"
#include "platform/platform.h"
#include "platform/simulated/simulated_device.h"
#include "platform/simulated/simulated_web_view.h"
#include "requests/api_prefix.h"
#include "scenario.h"
#include "storage/user_defaults_manager.h"
#include "storage/zpdb.h"
#include "store/zp_store.h"
#include "util/log.h"

namespace nuvari::host {

namespace {

using nlohmann::json;

// Turns lines of text into library calls within one process. runApp installs the simulated device
// with a clock resumed from a file, sets the API bases and hands standard input to App, whose run
// offers a line to executeRaw first and then, split into words, to execute. Callbacks may come
// from the library's threads, so their JSON goes through emit, which holds this mutex while it
// writes. Many commands drain the library's queues before they return, which keeps their effects
// ahead of the next command. After the last line the process ends without joining the library's
// threads.
std::mutex gOutputMutex;

// One JSON line on stdout, whole, from any thread.
void emit(const json& line) {
  // Links may hold any bytes: text that is no UTF-8 comes out as U+FFFD.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  // The text is built before the lock is taken, so other threads wait for the write alone. Text
  // and newline must go out under one lock, or lines of two callbacks could mix.
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed line by line: a reader on a pipe gets the callback at once, and a later SIGKILL cannot
  // take it back.
  std::fflush(stdout);
}

// Recurses through lists and maps, so nesting is kept. Integers and doubles stay distinct in the
// JSON, and map keys come out sorted, as nlohmann's default object orders them. A value of kind
// Other is written as its description and then looks like any string.
json toJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.boolValue();
    case Value::Kind::Integer:
      return v.integerValue();
    case Value::Kind::Double:
      return v.doubleValue();
    case Value::Kind::String:
      return *v.string();
    case Value::Kind::List: {
      json out = json::array();
      for (const Value& item : *v.list()) out.push_back(toJson(item));
      return out;
    }
    case Value::Kind::Map: {
      json out = json::object();
      for (const auto& [key, item] : *v.map()) out[key] = toJson(item);
      return out;
    }
    case Value::Kind::Other:
      return v.other()->description;
  }
  // Reached only for a kind outside the enumerators; it gives the function a result on that path
  // too.
  return nullptr;
}

// Keeps absent and empty apart: nullopt becomes null, an empty string becomes "".
json optionalText(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The platform clock across launches of one install: each launch starts
// where the previous one stopped (plus any pause asked for), so time never
// runs backwards for the install.
class ClockFile {
 public:
  explicit ClockFile(std::string path) : path_(std::move(path)) {}

  // A missing file, unreadable text and a time of zero or less all give nullopt, on which runApp
  // starts from the wall clock.
  std::optional<double> read() const {
    std::ifstream in(path_);
    double t = 0;
    if (in >> t && t > 0) return t;
    return std::nullopt;
  }

  void write(double t) const {
    // The new time goes to a side file first, so a process killed in the middle of writing leaves
    // the old clock file whole.
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      if (!out) return;
      // Seventeen significant digits bring a double back exactly. With the default six,
      // 1700000123.4 would be stored as 1.7e+09 and the next launch would start in the past.
      out.precision(17);
      out << t << "\n";
    }
    // The block above has closed the stream, so its buffer is written out before the file takes
    // its final name.
    std::rename(tmp.c_str(), path_.c_str());
  }

 private:
  std::string path_;
};

// Seconds since the epoch with their fraction, the unit ClockFile stores.
double wallNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Runs the commands one after another on the thread that calls run. The callbacks it installs
// capture no pointer to the App: they write through emit or share state they own, so one that
// comes late from a library thread does not depend on a member here.
class App {
 public:
  App(const HostOptions& options, std::shared_ptr<platform::SimulatedDevice> device, ClockFile clock)
      : options_(options), device_(std::move(device)), clock_(std::move(clock)) {}

  // Runs the commands of `in` until its end. Returns the process status.
  int run(std::istream& in) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      // Three answers: nullopt passes the line on to splitWords, true means it ran, and false is a
      // raw command that was refused and must not be tried again as words.
      if (std::optional<bool> done = executeRaw(line)) {
        if (!*done) {
          std::fprintf(stderr, "nuvari-host: app: cannot run '%s'\n", line.c_str());
          ++failures_;
        }
        // Saved after a failed command as well, so a launch that is killed later loses only the
        // time since its last finished command.
        saveClock();
        continue;
      }
      const std::vector<std::string> words = splitWords(line);
      // A line that yields no words is neither run nor counted as a failure.
      if (words.empty()) continue;
      if (!execute(words)) {
        std::fprintf(stderr, "nuvari-host: app: cannot run '%s'\n", line.c_str());
        ++failures_;
      }
      saveClock();
    }
    // The app quits: give the library the moment a phone would to store
    // what was just reported (not to send it).
    waitStored(2.0);
    NuvariUserDefaultsManager::sync();
    // Like an app that has delivered what was bought: the transactions leave
    // the payment queue (a crash leaves them, and the next launch gets them
    // again).
    if (platform::SimulatedStore* store = device_->store()) store->finishAllTransactions();
    saveClock();
    // A failed command does not stop the run; the remaining lines are still executed, and one
    // failure or more gives status 1. Status 2 is left to runApp for settings it cannot use.
    return failures_ == 0 ? 0 : 1;
  }

 private:
  // Takes the platform's clock rather than the wall clock, since the next launch continues from
  // the platform's time.
  void saveClock() { clock_.write(platform::current().clock->now()); }

  // Commands whose arguments are taken as they stand (quotes and "#" are
  // theirs): "bridge URL" and "revenue-json TRANSACTION_JSON PRODUCT_JSON
  // [name=NAME]". nullopt for any other line; else whether it ran.
  std::optional<bool> executeRaw(const std::string& line) {
    std::string_view rest = line;
    auto skipBlanks = [&rest] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    // Gives views into `line`, which must outlive them. The prefix is removed by word.size(), as
    // `end` is npos for the last word. A "\r" ends a word but is not skipped as a blank, so in
    // "revenue-json {} {}\r" the third call returns an empty word, which ends the argument loop.
    auto nextWord = [&rest, &skipBlanks]() -> std::string_view {
      skipBlanks();
      size_t end = rest.find_first_of(" \t\r");
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(word.size());
      return word;
    };
    const std::string_view command = nextWord();
    if (command == "bridge") {
      skipBlanks();
      // Trims the end only; blanks inside the URL reach the library as they were typed.
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
        rest.remove_suffix(1);
      }
      if (rest.empty()) return false;
      bridge(rest);
      return true;
    }
    if (command == "revenue-json") {
      // Words end at blanks, so the two JSON texts must hold none: {"a": 1} would count as two
      // words and shift the arguments after it.
      std::vector<std::string_view> words;
      for (std::string_view w = nextWord(); !w.empty(); w = nextWord()) words.push_back(w);
      if (words.size() != 2 && words.size() != 3) return false;
      std::string name = "__iap__";
      if (words.size() == 3) {
        // A size of 5 is "name=" with nothing behind it, which is refused rather than taken as an
        // empty name.
        if (!words[2].starts_with("name=") || words[2].size() == 5) return false;
        name = std::string(words[2].substr(5));
      }
      Nuvari::customRevenue(name, words[0], words[1]);
      return true;
    }
    return std::nullopt;
  }

  // One navigation of the app's web view.
  void bridge(std::string_view url) {
    const bool handled = Nuvari::processJSRequestWK(&webView_, url);
    // Queued work is run before the scripts are collected, so that what the request set going can
    // still show up in this callback line.
    NuvariInternal::drainQueues();
    // The line carries only the last script, or null when there was none; handled is reported
    // separately, so a request can be handled without a script.
    const std::vector<std::string> scripts = webView_.takeScripts();
    emit(json{{"callback", "webview"},
              {"script", scripts.empty() ? json(nullptr) : json(scripts.back())},
              {"handled", handled}});
  }

  // Without a store a well-formed command fails too. A known name with the wrong number of words
  // matches no branch and falls through to the final false.
  bool storeCommand(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    const size_t n = w.size();
    platform::SimulatedStore* store = device_->store();
    if (store == nullptr) {
      std::fputs("nuvari-host: app: the device has no store (--device store=false)\n", stderr);
      return false;
    }
    if (c == "product" && n == 5) {
      std::optional<double> price = parseNumber(w[3]);
      if (!price || *price < 0) return false;
      store->addProduct({w[1], w[2], *price, w[4]});
      return true;
    }
    if (c == "purchase" && n >= 2) {
      int64_t quantity = 1;
      bool restored = false;
      for (size_t i = 2; i < n; ++i) {
        std::optional<std::pair<std::string, std::string>> kv = keyValue(w[i]);
        if (w[i] == "restored") {
          restored = true;
        } else if (kv && kv->first == "quantity") {
          std::optional<double> q = parseNumber(kv->second);
          // The range is tested before the cast, because converting a double too large for int64_t
          // is undefined. The last test refuses fractions: 2.5 becomes 2, which differs.
          if (!q || *q < 1 || *q > 1e6 || *q != static_cast<double>(static_cast<int64_t>(*q))) return false;
          quantity = static_cast<int64_t>(*q);
        } else {
          return false;
        }
      }
      store->purchase(w[1], quantity, restored);
      NuvariInternal::drainQueues();
      return true;
    }
    if (c == "iap-complete" && n >= 2) {
      std::optional<std::string> name;
      List valuesAndKeys;
      for (size_t i = 2; i < n; ++i) {
        std::optional<std::pair<std::string, std::string>> kv = keyValue(w[i]);
        if (!kv) return false;
        // Only the first name= names the event. A second one goes into the list like any other
        // pair.
        if (kv->first == "name" && !name) {
          name = kv->second;
          continue;
        }
        // The list alternates value first, then key: "level=3" adds the value of "3" and then
        // "level". Swapping the two pushes would turn keys into values.
        valuesAndKeys.push_back(typedValue(kv->second));
        valuesAndKeys.push_back(Value(kv->first));
      }
      platform::StoreTransaction t = store->makeTransaction(w[1]);
      if (name) {
        Nuvari::iapComplete(*t, *name, valuesAndKeys);
      } else {
        Nuvari::iapComplete(*t, valuesAndKeys);
      }
      NuvariInternal::drainQueues();
      return true;
    }
    return false;
  }

  // Picks the command by its name and word count together, so a known name with a wrong count ends
  // at the last return as a failure. For most commands true means that the call was made, not that
  // the library accepted it or the service answered.
  bool execute(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    const size_t n = w.size();
    if (c == "start") return start(w);
    if (c == "product" || c == "purchase" || c == "iap-complete") return storeCommand(w);
    if (c == "event" && n >= 2) {
      if (n == 2) {
        Nuvari::event(w[1]);
        return true;
      }
      // The arguments are all read before the event is reported, so one word that is no key=value
      // pair fails the command without sending half an event.
      Map args;
      for (size_t i = 2; i < n; ++i) {
        std::optional<std::pair<std::string, std::string>> kv = keyValue(w[i]);
        if (!kv) return false;
        args.set(kv->first, typedValue(kv->second));
      }
      Nuvari::event(w[1], args);
      return true;
    }
    if (c == "revenue" && n == 3) {
      std::optional<double> amount = parseNumber(w[2]);
      if (!amount) return false;
      Nuvari::revenue(w[1], *amount);
      return true;
    }
    if (c == "custom-revenue" && n == 4) {
      std::optional<double> amount = parseNumber(w[3]);
      if (!amount) return false;
      Nuvari::customRevenue(w[1], w[2], *amount);
      return true;
    }
    if (c == "adrevenue" && n >= 4) {
      std::optional<double> amount = parseNumber(w[3]);
      if (!amount) return false;
      NuvariAdData data(w[1], w[2], *amount);
      for (size_t i = 4; i < n; ++i) {
        std::optional<std::pair<std::string, std::string>> kv = keyValue(w[i]);
        if (!kv) return false;
        // setObject takes the value first and the key second, the opposite of Map::set above.
        data.setObject(typedValue(kv->second), kv->first);
      }
      Nuvari::adRevenue(data);
      return true;
    }
    // The word count picks the library call: one number goes to the form that returns a bool, two
    // go to the form with a coarse value. "skan-update 20 2" passes lock as false, "skan-update 20
    // 2 lock" as true, and another fourth word is refused. Fractions are cut off by the casts.
    if (c == "skan-update" && (n >= 2 && n <= 4)) {
      std::optional<double> fine = parseNumber(w[1]);
      if (!fine) return false;
      if (n == 2) {
        const bool taken = Nuvari::skanUpdateConversionValue(static_cast<int64_t>(*fine));
        NuvariInternal::drainQueues();
        std::fprintf(stderr, "nuvari-host: app: skan-update -> %s\n", taken ? "true" : "false");
        return true;
      }
      std::optional<double> coarse = parseNumber(w[2]);
      if (!coarse || (n == 4 && w[3] != "lock")) return false;
      Nuvari::skanUpdateConversionValue(static_cast<int64_t>(*fine), static_cast<int64_t>(*coarse), n == 4);
      NuvariInternal::drainQueues();
      return true;
    }
    if (c == "skan-register" && n == 1) {
      Nuvari::skanRegisterAppForAdNetworkAttribution();
      NuvariInternal::drainQueues();  // the framework's answer, and the callbacks
      return true;
    }
    if (c == "skan-value" && n == 1) {
      std::optional<int64_t> value = Nuvari::skanGetConversionValue();
      emit(json{{"callback", "skan_value"}, {"value", value ? json(*value) : json(nullptr)}});
      return true;
    }
    if (c == "tracking" && n == 2) {
      std::optional<double> status = parseNumber(w[1]);
      if (!status || *status < 0 || *status > 3) return false;
      device_->setTrackingStatus(static_cast<int64_t>(*status));
      return true;
    }
    if (c == "background" && n == 1) {
      device_->postLifecycle(platform::LifecycleEvent::DidEnterBackground);
      NuvariInternal::drainQueues();
      return true;
    }
    if (c == "foreground" && n == 1) {
      device_->postLifecycle(platform::LifecycleEvent::DidBecomeActive);
      NuvariInternal::drainQueues();
      return true;
    }
    if (c == "sleep" && n == 2) {
      std::optional<double> seconds = parseNumber(w[1]);
      if (!seconds || *seconds < 0) return false;
      // Waits through the platform clock, so the pause is counted in the same time that saveClock
      // stores.
      platform::current().clock->sleepFor(*seconds);
      return true;
    }
    if (c == "end-session" && n == 1) {
      Nuvari::endSession();
      return true;
    }
    if (c == "custom-user-id" && n == 2) {
      Nuvari::setDeviceCustomUserId(w[1]);
      return true;
    }
    if (c == "unset-custom-user-id" && n == 1) {
      Nuvari::unsetCustomUserId();
      return true;
    }
    if (c == "opt-in" && n == 1) {
      Nuvari::trackingOptIn();
      return true;
    }
    if (c == "under-13" && n == 1) {
      Nuvari::trackingUnder13();
      return true;
    }
    if (c == "stop-tracking" && n == 1) {
      Nuvari::stopAllTracking();
      return true;
    }
    if (c == "resume-tracking" && n == 1) {
      Nuvari::resumeAllTracking();
      NuvariInternal::drainQueues();
      return true;
    }
    if (c == "limit-data-sharing" && n == 2) {
      std::optional<bool> on = parseSwitch(w[1]);
      if (!on) return false;
      Nuvari::limitDataSharing(*on);
      return true;
    }
    if (c == "global-property" && (n == 3 || n == 4)) {
      if (n == 4 && w[3] != "override") return false;
      const bool stored = Nuvari::setGlobalProperty(w[1], w[2], n == 4);
      std::fprintf(stderr, "nuvari-host: app: global property %s %s\n", w[1].c_str(), stored ? "kept" : "refused");
      // A property the library refuses is not a failed command; the refusal shows on standard
      // error alone, and the exit status stays as it was.
      return true;
    }
    if (c == "batching" && (n == 2 || n == 3)) {
      std::optional<bool> on = parseSwitch(w[1]);
      if (!on) return false;
      // The interval is set before the switch, so batching does not start with the old one. The
      // range check also keeps the cast to int32_t within bounds. A bad interval returns before
      // either setting is changed.
      if (n == 3) {
        std::optional<double> interval = parseNumber(w[2]);
        if (!interval || *interval < 0 || *interval > 86400) return false;
        Nuvari::setBatchInterval(static_cast<int32_t>(*interval));
      }
      Nuvari::setBatchesEvents(*on);
      return true;
    }
    if (c == "flush" && n == 1) {
      Nuvari::sendAllBatches();
      return true;
    }
    if (c == "wait-delivered" && n <= 2) {
      double limit = 30;
      if (n == 2) {
        std::optional<double> seconds = parseNumber(w[1]);
        if (!seconds || *seconds < 0) return false;
        limit = *seconds;
      }
      // A timeout returns false and so counts towards the exit status.
      return waitDelivered(limit);
    }
    if (c == "open-url" && n == 2) return openUrl(w[1]);
    if (c == "short-link" && n >= 2) return shortLink(w);
    if (c == "is-link" && n == 2) {
      emit(json{{"callback", "is_link"}, {"result", Nuvari::isNuvariLink(w[1])}});
      return true;
    }
    if (c == "crash" && n == 1) {
      // At once, as a phone's memory killer would: what the library has not
      // made durable by now is lost.
      std::fflush(stdout);
      std::fflush(stderr);
      // SIGKILL cannot be caught: no destructor, exit handler or stdio flush runs after it. Both
      // streams are therefore flushed first, or callback and diagnostic text still buffered would
      // be lost with the library's state.
      raise(SIGKILL);
      return false;
    }
    if (c == "crash-when-stored" && n == 1) {
      // Unlike "crash", this lets reports already made reach the database before the kill. It does
      // not sync the preferences or finish the store's transactions, as a normal end of run does.
      waitStored(2.0);
      log::flush();
      std::fflush(stdout);
      std::fflush(stderr);
      raise(SIGKILL);
      return false;
    }
    return false;
  }

  // Builds a fresh configuration for each start, so options of an earlier start command do not
  // carry over through it. Callbacks are set before Nuvari::start, so those raised during the
  // start are caught. An unknown option returns before the library is started and leaves config_
  // as it was.
  bool start(const std::vector<std::string>& w) {
    std::shared_ptr<NuvariConfig> config = NuvariConfig::create(options_.key, options_.secret);
    installCallbacks(*config);
    if (options_.verbose) {
      config->setLogHandler([](NuvariLogLevel level, const std::string& message) {
        std::fprintf(stderr, "nuvari-host: log %s: %s\n", nuvariLogLevelName(level), message.c_str());
      });
      config->setLogLevel(NuvariLogLevel::Debug);
    }
    // Set back to the default here, or ddl-handler=false from an earlier start would still hold.
    ddlHandler_ = true;
    for (size_t i = 1; i < w.size(); ++i) {
      std::optional<std::pair<std::string, std::string>> kv = keyValue(w[i]);
      if (!kv || !applyStartOption(*config, kv->first, kv->second)) {
        std::fprintf(stderr, "nuvari-host: app: unknown start option '%s'\n", w[i].c_str());
        return false;
      }
    }
    // Decided after the loop because ddl-handler may stand anywhere among the options.
    if (ddlHandler_) {
      Nuvari::registerDeferredDeepLinkHandler([](std::optional<std::string> link) {
        emit(json{{"callback", "deferred_deep_link"}, {"link", optionalText(link)}});
      });
    }
    config_ = config;
    const bool started = Nuvari::start(config);
    NuvariInternal::drainQueues();
    std::fprintf(stderr, "nuvari-host: app: start -> %s, session %s\n", started ? "true" : "false",
                 Nuvari::sessionID().c_str());
    // True even when the library answered false; that answer is only printed, so a refused start
    // does not raise the failure count.
    return true;
  }

  bool applyStartOption(NuvariConfig& config, const std::string& key, const std::string& value) {
    // The value is read as a switch and as a number up front, and the branches then ask for the
    // form they need. A known key whose value has the wrong form drops to the final else and is
    // reported as an unknown option. Keys that call Nuvari instead of config take effect at once,
    // even if a later option makes the start fail.
    std::optional<bool> on = parseSwitch(value);
    std::optional<double> number = parseNumber(value);
    if (key == "clipboard-attribution" && on) {
      config.setClipboardAttribution(*on);
    } else if (key == "skan" && on) {
      config.setSkAdNetworkEnabled(*on);
    } else if (key == "manual-skan" && on) {
      config.setManualSkanConversionManagement(*on);
    } else if (key == "wait-for-tracking" && number) {
      config.setWaitForTrackingAuthorizationWithTimeoutInterval(static_cast<int64_t>(*number));
    } else if (key == "custom-ndid" && !value.empty()) {
      config.setCustomNdid(value);
    } else if (key == "open-url" && !value.empty()) {
      config.setOpenUrl(value);
    } else if (key == "launch-url" && !value.empty()) {
      config.setLaunchOptions(Map{{Nuvari::kLaunchOptionsURLKey, value}});
    } else if (key == "web-activity" && !value.empty()) {
      config.setUserActivity(NuvariUserActivity{kNuvariActivityTypeBrowsingWeb, value});
    } else if (key == "links-handler" && on) {
      // links-handler=false is accepted and installs nothing, which lets a script name the option
      // either way.
      if (*on) {
        config.setNuvariLinksHandler([](const NuvariLinkParams& p) {
          json parameters = json::object();
          for (const auto& [name, text] : p.getUrlParameters()) parameters[name] = text;
          emit(json{{"callback", "deep_link"},
                    {"deeplink", optionalText(p.getDeepLink())},
                    {"passthrough", optionalText(p.getPassthrough())},
                    {"is_deferred", p.isDeferred()},
                    {"url", optionalText(p.url())},
                    {"url_parameters", std::move(parameters)}});
        });
      }
    } else if (key == "esp-domains") {
      std::vector<std::string> domains;
      size_t startAt = 0;
      // Empty pieces are dropped: "a,,b" gives a and b. After the last piece startAt is size + 1,
      // which ends the loop. An empty value gives an empty list, and that is still set.
      while (startAt <= value.size()) {
        size_t end = value.find(',', startAt);
        if (end == std::string::npos) end = value.size();
        if (end > startAt) domains.push_back(value.substr(startAt, end - startAt));
        startAt = end + 1;
      }
      config.setEspDomains(domains);
    } else if (key == "app-group" && !value.empty()) {
      config.setAppGroupName(value);
    } else if (key == "app-extension" && on) {
      config.setSupportAppExtension(*on);
    } else if (key == "global-property") {
      const size_t colon = value.find(':');
      // The first colon separates name from text, so "k:a:b" sets k to "a:b". An empty name is
      // refused; an empty text is passed on.
      if (colon == std::string::npos || colon == 0) return false;
      config.setGlobalProperty(value.substr(0, colon), value.substr(colon + 1), true);
    } else if (key == "session-timeout" && number) {
      Nuvari::setSessionTimeout(static_cast<int32_t>(*number));
    } else if (key == "auto-iap" && on) {
      Nuvari::setAllowAutoIAPComplete(*on);
    } else if (key == "deferred-deep-link-timeout" && number) {
      Nuvari::setDeferredDeepLinkTimeout(static_cast<int32_t>(*number));
    } else if (key == "short-link-host" && !value.empty()) {
      config.setShortLinkHost(value);
    } else if (key == "short-link-timeout" && number) {
      config.setShortLinkResolveTimeOut(static_cast<int64_t>(*number));
    } else if (key == "ddl-handler" && on) {
      ddlHandler_ = *on;
    } else {
      return false;
    }
    return true;
  }

  static void installCallbacks(NuvariConfig& config) {
    config.setDeviceAttributionCallback(
        [](const Map& data) { emit(json{{"callback", "device_attribution"}, {"data", toJson(Value(data))}}); });
    config.setDidSetNdidHandler(
        [](const std::string& ndid) { emit(json{{"callback", "did_set_ndid"}, {"ndid", ndid}}); });
    config.setNdidReceivedHandler(
        [](const std::string& ndid) { emit(json{{"callback", "ndid_received"}, {"ndid", ndid}}); });
    config.setConversionValueUpdatedCallback(
        [](int64_t value) { emit(json{{"callback", "conversion_value_updated"}, {"value", value}}); });
    config.setConversionValuesUpdatedCallback([](int64_t fine, std::optional<int64_t> coarse, bool lock) {
      emit(json{{"callback", "conversion_values_updated"},
                {"fine", fine},
                {"coarse", coarse ? json(*coarse) : json(nullptr)},
                {"lock_window", lock}});
    });
  }

  // The running app is opened by a link: the platform delivers it on the
  // main queue, and the app hands it to the library as its open URL (the
  // app comes to the foreground with the next "foreground").
  bool openUrl(const std::string& url) {
    // The queued task captures its own copies of the shared pointer and the URL, so it needs
    // nothing from this call's stack or from the App.
    std::shared_ptr<NuvariConfig> config = config_;
    if (!config) {
      std::fputs("nuvari-host: app: open-url needs a started app (a launch link is a start option)\n", stderr);
      return false;
    }
    platform::current().dispatch->main().async([config, url] {
      // The same configuration is used again, so the link sources of the earlier launch are
      // cleared; otherwise the library would be given the old link beside the new one.
      config->setUserActivity(std::nullopt);
      config->setLaunchOptions(std::nullopt);
      config->setOpenUrl(url);
      const bool opened = Nuvari::start(config);
      std::fprintf(stderr, "nuvari-host: app: opened by a link -> %s, session %s\n", opened ? "true" : "false",
                   Nuvari::sessionID().c_str());
    });
    NuvariInternal::drainQueues();
    return true;
  }

  // Asks for a referrer short link and waits (30 s at most) for the answer,
  // so that the callback line comes before the next command's output.
  bool shortLink(const std::vector<std::string>& w) {
    std::optional<std::string> name;
    std::optional<std::string> id;
    // Stays empty until a pair other than name= or id= turns up. Its presence picks the overload
    // below, so a command without extra pairs calls the form that has no passthrough.
    std::optional<Map> passthrough;
    for (size_t i = 2; i < w.size(); ++i) {
      std::optional<std::pair<std::string, std::string>> kv = keyValue(w[i]);
      if (!kv) return false;
      if (kv->first == "name") {
        name = kv->second;
      } else if (kv->first == "id") {
        id = kv->second;
      } else {
        if (!passthrough) passthrough.emplace();
        passthrough->set(kv->first, typedValue(kv->second));
      }
    }
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    // Shared with the handler, because an answer may come after the 30 s, when this call has
    // already returned. State on the stack would be gone by then.
    auto done = std::make_shared<Done>();
    NuvariShortLinkHandler handler = [done](std::optional<std::string> link, std::optional<NuvariError> error) {
      emit(json{{"callback", "short_link"},
                {"link", optionalText(link)},
                {"error", error ? json(error->failureReason) : json(nullptr)}});
      {
        // The callback line is emitted before this point, so the waiting thread cannot go on to
        // the next command ahead of it. The flag is set under the mutex so that the wake-up cannot
        // fall between the waiter's test and its sleep.
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
      }
      done->cv.notify_all();
    };
    if (passthrough) {
      Nuvari::createReferrerShortLink(w[1], name, id, *passthrough, std::move(handler));
    } else {
      Nuvari::createReferrerShortLink(w[1], name, id, std::move(handler));
    }
    std::unique_lock<std::mutex> lock(done->mutex);
    // Testing the flag covers an answer that arrives before the wait begins as well as spurious
    // wake-ups. After a timeout the command fails, yet a late answer still prints its line.
    if (!done->cv.wait_for(lock, std::chrono::seconds(30), [&] { return done->done; })) {
      std::fputs("nuvari-host: app: no short link answer within 30 s\n", stderr);
      return false;
    }
    return true;
  }

  // True when nothing the app reported waits anywhere: not in the event
  // queue, not in the delivery threads' memory, not in the database, and
  // no ad revenue waits to be folded or for the answer of a sending run,
  // and no fetch of the remote configuration is under way.
  static bool everythingAnswered() {
    if (std::shared_ptr<NXConfigManager> remote = NXConfigManager::sharedInstance(); remote && remote->fetchInFlight()) {
      return false;
    }
    if (std::shared_ptr<NXBatchManager> batches = NXBatchManager::instance()) {
      if (batches->pendingReports() > 0 || batches->aggregatesDue() > 0) return false;
    }
    // From here the checks follow a report's way: event queue, intake, delivery thread, database.
    // A record that moves on during the look is then met at a later stage. In the opposite order
    // it could pass from a place not yet checked into one already found empty.
    std::shared_ptr<Queue> queue = NuvariInternal::eventQueue();
    if (queue && queue->count() > 0) return false;
    std::shared_ptr<EventIntake> intake = SessionContext::shared().intake();
    if (intake && !intake->allTaken()) return false;
    std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread();
    // With neither thread nor queue there is nothing that could hold a report, so this counts as
    // answered. A queue without its thread does not.
    if (!thread) return !queue;
    if (thread->queuedEvents() || thread->recordsInMemory() > 0 || thread->hasSpilledEvents()) return false;
    // A purchase waiting for its product's answer is still on its way.
    if (ZpStore::outstandingProductRequests() > 0) return false;
    ZPDB& db = thread->database();
    // Both must be empty: a session still stored keeps the wait going even when no events are
    // left.
    return db.countEvents() == 0 && db.sessions().empty();
  }

  // Waits (at most `limitSeconds`) until every report made so far has left
  // the event queue and its group has been written to the database, so that
  // a kill tests what was stored rather than the last microseconds before it.
  static void waitStored(double limitSeconds) {
    using namespace std::chrono;
    std::shared_ptr<ZPEventThread> thread = NuvariInternal::thread();
    std::shared_ptr<Queue> queue = NuvariInternal::eventQueue();
    // Before a successful start there is nothing to store, and the wait ends at once.
    if (!thread || !queue) return;
    std::shared_ptr<EventIntake> intake = SessionContext::shared().intake();
    // Measured on the steady clock, in real time, so neither the simulated clock nor a change of
    // the system time stretches the limit.
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(limitSeconds));
    // The limit bounds this loop alone; the pause and the transaction below come on top, and they
    // also run after the deadline has passed.
    while ((queue->count() > 0 || (intake && !intake->allTaken())) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The pulled group is numbered, then written in one transaction; an empty
    // transaction of ours waits behind it.
    std::this_thread::sleep_for(milliseconds(50));
    thread->database().runInTransaction([] {});
  }

  bool waitDelivered(double limitSeconds) {
    using namespace std::chrono;
    const auto begin = steady_clock::now();
    const auto deadline = begin + duration_cast<steady_clock::duration>(duration<double>(limitSeconds));
    // A record pushed just now may not be visible in any count for a moment:
    // require the quiet state twice in a row.
    int quiet = 0;
    // A limit of 0 puts the deadline at the start, so the loop is not entered and the command
    // reports a timeout even if nothing was waiting.
    while (steady_clock::now() < deadline) {
      NuvariInternal::drainQueues();
      // One busy look sets the count back: quiet, busy, quiet, quiet succeeds on the fourth pass.
      // Draining first lets queued work finish before it is judged.
      quiet = everythingAnswered() ? quiet + 1 : 0;
      if (quiet >= 2) {
        std::fprintf(stderr, "nuvari-host: app: everything answered (%.0f ms)\n",
                     duration<double, std::milli>(steady_clock::now() - begin).count());
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::fprintf(stderr, "nuvari-host: app: wait-delivered timed out after %.0f s\n", limitSeconds);
    return false;
  }

  // Held by reference, so the options must outlive the App; in runApp they belong to the caller.
  const HostOptions& options_;
  std::shared_ptr<platform::SimulatedDevice> device_;
  ClockFile clock_;
  platform::RecordingWebView webView_;
  int failures_ = 0;
  std::shared_ptr<NuvariConfig> config_;  // of the last start, for links that open the running app
  bool ddlHandler_ = true;                // register the deferred-deep-link handler at start
};

}  // namespace

// Returns only for unusable settings, with status 2 and before a command is read; otherwise the
// process ends inside this function. The platform must be installed before App runs, since
// saveClock and the commands go through platform::current().
int runApp(const HostOptions& options) {
  if (options.dataDir.empty() || options.apiBase.empty()) {
    std::fputs("nuvari-host: app: --data-dir and --api-base are required\n", stderr);
    return 2;
  }
  platform::SimulatedDeviceSettings device;
  {
    std::string_view rest = options.device;
    // Takes one item per pass. Empty items are skipped, so "a=1,,b=2" holds two settings, and an
    // empty text leaves the defaults. The first bad item ends the launch.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      std::optional<std::pair<std::string, std::string>> kv = keyValue(item);
      if (!kv || !platform::applyDeviceSetting(device, kv->first, kv->second)) {
        // The item is a view with no terminating zero, so the format is given its length.
        std::fprintf(stderr, "nuvari-host: app: bad --device setting '%.*s'\n", static_cast<int>(item.size()),
                     item.data());
        return 2;
      }
    }
  }
  ClockFile clock(options.dataDir + "/host-clock");
  platform::LinuxSettings settings;
  settings.dataRoot = options.dataDir;
  settings.bundleId = "com.nuvari.host";
  settings.timeScale = options.timeScale;
  // The advance is added to either start: a stored 1000 with an advance of 60 starts at 1060, and
  // a first launch starts 60 s after the wall time.
  settings.clockStart = clock.read().value_or(wallNow()) + options.clockAdvance;

  // Filled in by makeSimulatedDevice. It is the handle for steering the device (store, tracking
  // status, lifecycle) after the platform itself has gone to install.
  std::shared_ptr<platform::SimulatedDevice> control;
  // Static, so what install hands back is not destroyed when this function returns early.
  static std::unique_ptr<platform::Platform> previous;
  previous = platform::install(platform::makeSimulatedDevice(settings, device, &control));
  if (!setApiBaseUrls(options.apiBase, options.altApiBase)) {
    std::fputs("nuvari-host: app: API bases must end in /api/v1/\n", stderr);
    return 2;
  }
  // Every call the simulated ad-network framework receives, as the app's
  // platform would see it.
  control->setAdNetworkObserver([](const platform::AdNetworkCall& call) {
    // The optional fields appear only when the call carried them, and "available" only when it is
    // false, so a reader must take a missing "available" as true.
    json line{{"callback", "skan_call"}, {"call", call.name}};
    if (call.fineValue) line["fine_value"] = *call.fineValue;
    if (call.coarseValue) line["coarse_value"] = *call.coarseValue;
    if (call.lockWindow) line["lock_window"] = *call.lockWindow;
    if (!call.available) line["available"] = false;
    emit(line);
  });
  App app(options, control, clock);
  const int status = app.run(std::cin);
  // _Exit runs no destructors and flushes no stdio buffers, so this is done by hand. The log goes
  // first, as flushing it may still add text to the streams.
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The library's threads run until the process ends, as in an app.
  std::_Exit(status);
}

}  // namespace nuvari::host
