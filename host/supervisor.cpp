// The supervisor: reads the scenario, runs each launch of the app as a child
// process, and (with its own stand-in service) prints what the service
// received and answered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "scenario.h"

#ifdef NUVARI_HOST_HAS_SERVICE
#include "nuvari_service/client.h"
#endif

namespace nuvari::host {

namespace {

// One launch of the app: a child process reading commands from a pipe.
class AppProcess {
 public:
  // When the pipe or the fork fails, the object is left without a child and without an input, and
  // started() tells the caller so.
  AppProcess(const HostOptions& options, const std::string& self) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Parent and child share these streams, so text written so far is pushed out ahead of what the
    // child prints.
    std::fflush(stdout);
    std::fflush(stderr);
    const std::vector<std::string> args = appRunArguments(options, self);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      // The child must drop its copy of the write end, or it would itself keep the pipe open and
      // never see the end of its input.
      close(fds[1]);
      // Changes the child's environment only; parseOptions picks the value up there once --app-run
      // is set.
      setenv("NUVARI_HOST_SECRET", options.secret.c_str(), 1);
      std::vector<char*> argv;
      // The pointers borrow from args, which lives until exec replaces the process image.
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(self.c_str(), argv.data());
      // Reached only when exec fails. 127 is the shell's status for a command that cannot be run,
      // and _Exit skips the exit handlers copied from the supervisor.
      std::_Exit(127);
    }
    // With the parent's read end closed, a write after the app has died fails instead of filling a
    // pipe nobody reads.
    close(fds[0]);
    if (pid_ < 0) {
      close(fds[1]);
      return;
    }
    input_ = fds[1];
    // A program started later must not inherit this end, since a stray copy would hold back the
    // end of input that finish() relies on.
    fcntl(input_, F_SETFD, FD_CLOEXEC);
  }
  // finish() may already have run; its second call does nothing, so the child is waited for just
  // once.
  ~AppProcess() { finish(); }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Tells that the fork worked, not that exec did; a failed exec shows up as exit status 127. It
  // turns false again after finish().
  bool started() const { return pid_ > 0; }

  // Sends one command line; false when the app is gone.
  bool send(const std::string& line) {
    if (input_ < 0) return false;
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    // A pipe may accept only part of the text, so the rest is sent in further rounds.
    while (left > 0) {
      const ssize_t n = write(input_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  // Ends the input and waits for the app to exit. Returns its wait status.
  int finish() {
    if (input_ >= 0) {
      // Closing comes before waiting: an app that reads until its input ends would otherwise wait
      // for the supervisor while the supervisor waits for it.
      close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      // A signal can interrupt the wait, which is then simply taken up again.
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  // The raw status from waitpid, to be read with the WIFEXITED family of macros; it is kept so
  // that a repeated finish() returns the same answer.
  int status_ = 0;
};

bool readLine(std::istream& in, std::string& line) { return static_cast<bool>(std::getline(in, line)); }

// The type a signal handler is allowed to write; volatile makes the loop read it afresh.
volatile sig_atomic_t gStopRequested = 0;

// Keeps the stand-in service up until Enter on the terminal (on standard
// input when the scenario came from a file), end of that input, Ctrl-C or
// SIGTERM.
template <class Service>
void keepServing(const Service& service, bool scenarioOnStdin) {
  std::fprintf(stderr, "nuvari-host: the stand-in service stays up: open %s (Enter or Ctrl-C stops it)\n",
               service.inspectorUrl().c_str());
  std::fflush(stderr);
  struct sigaction action {};
  action.sa_handler = [](int) { gStopRequested = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A scenario read from standard input has used that input up, so Enter has to come from the
  // terminal device instead.
  int fd = scenarioOnStdin ? open("/dev/tty", O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  const bool ownFd = scenarioOnStdin && fd >= 0;
  while (!gStopRequested) {
    if (fd < 0) {
      pause();  // no terminal: until a signal
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The half-second limit bounds the delay when a signal arrives between the flag test and the
    // poll.
    if (poll(&p, 1, 500) > 0) {
      char c = 0;
      const ssize_t n = read(fd, &c, 1);
      if (n <= 0 || c == '\n') break;
    }
  }
  if (ownFd) close(fd);
}

#ifdef NUVARI_HOST_HAS_SERVICE
// Strings come back without quotes and other values as JSON text, so the number 200 gives "200". A
// missing key gives an empty string, which lets the summary print incomplete records.
std::string text(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return {};
  const nlohmann::json& v = j[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string shortId(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

void printSummary(const service::ServiceProcess& service) {
  const nlohmann::json requests = service.requests();
  size_t accepted = 0;
  for (const nlohmann::json& r : requests) accepted += text(r, "verdict") == "accepted" ? 1 : 0;
  // Rejected means all that is not accepted, including a request without a verdict.
  std::printf("\n== What the stand-in service received: %zu requests, %zu accepted, %zu rejected\n",
              requests.size(), accepted, requests.size() - accepted);
  for (const nlohmann::json& r : requests) {
    // The fallback is a temporary object, kept alive by the const reference for the rest of the
    // loop body.
    const nlohmann::json& q = r.contains("query") ? r["query"] : nlohmann::json::object();
    const nlohmann::json& answer = r.contains("answer") ? r["answer"] : nlohmann::json::object();
    std::string line = "  #" + text(r, "id") + " " + text(r, "endpoint") + " (" + text(r, "prefix") + ") " +
                       text(r, "verdict");
    if (!text(r, "reason").empty() && text(r, "verdict") != "accepted") line += " [" + text(r, "reason") + "]";
    const std::string endpoint = text(r, "endpoint");
    if (endpoint == "start") {
      line += "  session " + shortId(text(q, "s"));
    } else if (endpoint == "event") {
      line += "  \"" + text(q, "n") + "\" seq " + text(q, "seq") + " t " + text(q, "t") + "s session " +
              shortId(text(q, "s"));
      const nlohmann::json& decoded = r.contains("decoded") ? r["decoded"] : nlohmann::json::object();
      if (decoded.is_object() && decoded.contains("e")) {
        const nlohmann::json& e = decoded["e"];
        if (e.is_object() && e.contains("admon_count")) {
          line += " ad revenue aggregate of " + text(e, "admon_count") + (text(q, "_de") == "true" ? " (debug)" : "");
        }
        line += " e " + e.dump();
      }
    } else if (endpoint == "opengdpr") {
      line += "  op " + text(q, "op");
    } else if (endpoint == "set_device_for_custom_id") {
      line += "  custom user id " + text(q, "custom_user_id");
    }
    line += "  -> HTTP " + text(answer, "http_status") + " " + text(answer, "action");
    std::printf("%s\n", line.c_str());
  }
  // Per session: whether its start arrived, and the events in arrival order.
  std::vector<std::string> order;
  // The map sorts by id, so the separate order list keeps the sessions as they first appeared.
  std::map<std::string, std::pair<int, std::string>> sessions;  // id -> (starts, "name#seq ...")
  for (const nlohmann::json& r : requests) {
    if (text(r, "verdict") != "accepted") continue;
    const nlohmann::json& q = r.contains("query") ? r["query"] : nlohmann::json::object();
    const std::string endpoint = text(r, "endpoint");
    if (endpoint != "start" && endpoint != "event") continue;
    const std::string id = text(q, "s");
    if (id.empty()) continue;
    if (!sessions.count(id)) order.push_back(id);
    auto& entry = sessions[id];
    if (endpoint == "start") {
      ++entry.first;
    } else {
      // An event "open" with sequence number 3 adds " open#3".
      entry.second += " " + text(q, "n") + "#" + text(q, "seq");
    }
  }
  const nlohmann::json admon = service.admonAggregates();
  if (admon.contains("installs") && !admon["installs"].empty()) {
    std::printf("== Ad revenue aggregates seen by the service\n");
    for (const auto& [install, tally] : admon["installs"].items()) {
      std::printf("  install %s: %s aggregates folding %s reports, %s debug, %s unaggregated\n", shortId(install).c_str(),
                  text(tally, "aggregates").c_str(), text(tally, "reports").c_str(),
                  text(tally, "debug_aggregates").c_str(), text(tally, "unaggregated").c_str());
      for (const auto& [group, sums] : tally["by_platform_currency"].items()) {
        std::printf("    %s: %s reports, r %s\n", group.c_str(), text(sums, "reports").c_str(), text(sums, "r").c_str());
      }
    }
  }
  std::printf("== Sessions seen by the service: %zu\n", order.size());
  for (const std::string& id : order) {
    const auto& entry = sessions[id];
    // Events without an accepted start mean the session is shown as continued.
    std::printf("  %s  %s;%s\n", id.c_str(), entry.first > 0 ? "announced" : "continued (no start request)",
                entry.second.empty() ? " no events" : entry.second.c_str());
  }
  std::fflush(stdout);
}
#endif

}  // namespace

int runSupervisor(const HostOptions& given, const std::string& self) {
  // A copy, because the bases, the data directory and the clock advance change while the scenario
  // runs.
  HostOptions options = given;

#ifdef NUVARI_HOST_HAS_SERVICE
  std::unique_ptr<service::ServiceProcess> service;
  if (options.apiBase.empty()) {
    service::ServiceSettings settings;
    // The service gets the same key and secret that the app will use.
    settings.accounts.push_back({options.key, options.secret, false});
    service = std::make_unique<service::ServiceProcess>(settings);
    if (!service->running()) {
      std::fprintf(stderr, "nuvari-host: the stand-in service did not start: %s\n", service->error().c_str());
      return 1;
    }
    options.apiBase = service->mainBase();
    options.altApiBase = service->alternateBase();
    std::fprintf(stderr, "nuvari-host: stand-in service at %s, inspector at %s\n", service->origin().c_str(),
                 service->inspectorUrl().c_str());
  }
#endif
  if (options.apiBase.empty()) {
    std::fputs("nuvari-host: --api-base is required (this build has no stand-in service)\n", stderr);
    return 2;
  }

  bool ownDataDir = false;
  if (options.dataDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-host-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fputs("nuvari-host: cannot create a data directory\n", stderr);
      return 1;
    }
    options.dataDir = pattern;
    // Only a directory created here is deleted at the end; one named by the user stays for a later
    // relaunch.
    ownDataDir = true;
  }

  std::ifstream file;
  std::istream* in = &std::cin;
  if (!options.scenario.empty() && options.scenario != "-") {
    file.open(options.scenario);
    if (!file) {
      std::fprintf(stderr, "nuvari-host: cannot read %s\n", options.scenario.c_str());
      return 2;
    }
    in = &file;
  }

  // Writing to an app that has died would otherwise kill the supervisor; now send() gets an error
  // and returns false.
  signal(SIGPIPE, SIG_IGN);
  int failures = 0;
  std::unique_ptr<AppProcess> app;
  // Waits for the current app and judges how it ended. Death by signal is expected after a crash
  // command and counts as a failure otherwise; a nonzero exit status counts in both cases.
  auto endApp = [&](bool crashed) {
    if (!app) return;
    const int status = app->finish();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "nuvari-host: the app exited with status %d\n", WEXITSTATUS(status));
      ++failures;
    } else if (WIFSIGNALED(status) && !crashed) {
      std::fprintf(stderr, "nuvari-host: the app died of signal %d\n", WTERMSIG(status));
      ++failures;
    }
    app.reset();
  };

  std::string line;
  while (readLine(*in, line)) {
    const std::vector<std::string> words = splitWords(line);
    if (words.empty()) continue;
    if (words[0] == "relaunch") {
      endApp(false);
      double pause = 0;
      // A pause that is not a number counts as 0. "relaunch 60" makes the next launch start with a
      // clock advance of 60.
      if (words.size() > 1) pause = parseNumber(words[1]).value_or(0);
      options.clockAdvance = pause;
      std::fprintf(stderr, "nuvari-host: relaunch%s\n", pause > 0 ? (" after " + words[1] + " s").c_str() : "");
      continue;
    }
    // The app starts with the first command that needs it, so blank lines, comments and a trailing
    // relaunch start nothing.
    if (!app) {
      app = std::make_unique<AppProcess>(options, self);
      options.clockAdvance = 0;  // only the first launch after a pause gets it
      if (!app->started()) {
        std::fputs("nuvari-host: cannot start the app process\n", stderr);
        return 1;
      }
    }
    // The raw line is sent, not the split words, so quoting and commands that take the rest of the
    // line reach the app intact.
    app->send(line);
    // Waiting here makes sure the old process is gone before the next command opens the same data
    // directory.
    if (words[0] == "crash" || words[0] == "crash-when-stored") endApp(true);
  }
  // The last app has to exit before the summary, or requests it still sends would be missing
  // there.
  endApp(false);

#ifdef NUVARI_HOST_HAS_SERVICE
  if (service) {
    if (!options.quietSummary) printSummary(*service);
    if (options.keepServing) keepServing(*service, in == &std::cin);
    service->stop();
  }
#endif
  if (ownDataDir) {
    std::error_code ec;
    // The error code overload reports a failed removal without an exception, so leftovers do not
    // change the result.
    std::filesystem::remove_all(options.dataDir, ec);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace nuvari::host
