// nuvari-host: a stand-in app. The supervisor (the process the user starts)
// reads the scenario, starts the stand-in service when no --api-base is
// given, and runs each launch of the app as a child process of the same
// program ("--app-run"), feeding it the scenario's commands on its standard
// input. A relaunch ends one child and starts the next on the same data
// directory; "crash" kills the child at once. Single-threaded except for
// the library's own threads inside the app run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvari::host {

struct HostOptions {
  std::string apiBase;     // empty: start the stand-in service
  std::string altApiBase;  // empty: same as apiBase
  std::string key = "demo-key";
  std::string secret = "demo-secret";
  std::string dataDir;     // empty: a temporary directory, removed at the end
  double timeScale = 1.0;
  double clockAdvance = 0.0;
  std::string device;      // "key=value,..." for the simulated device
  std::string scenario;    // file; empty or "-": standard input
  bool appRun = false;     // internal: this process is one launch of the app
  bool quietSummary = false;
  bool verbose = false;      // the library's diagnostics on stderr
  bool keepServing = false;  // the stand-in service stays up after the scenario
};

// Parses the command line; nullopt (with a message on stderr) when it is
// malformed. `--help` prints the usage and gives nullopt too.
std::optional<HostOptions> parseOptions(int argc, char** argv);

// The command line for one app run with these options.
std::vector<std::string> appRunArguments(const HostOptions& options, const std::string& self);

int runSupervisor(const HostOptions& options, const std::string& self);
int runApp(const HostOptions& options);

}  // namespace nuvari::host
