// The benchmark cases, their servers and data, and the runners (Varnel and the peers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnel_bench {

struct Measured {
  bool ok = false;
  double seconds = 0;
  long max_rss_kib = 0;
  double cpu_seconds = 0;  // user + system time of the client and the children it waited for
  std::string error;
};

struct Runner {
  std::string name;
  bool is_varnel = false;
  std::function<Measured()> run;
  std::vector<std::string> argv;  // the command line run (for --hold)
};

enum class Unit { MBps, Seconds };

struct Case {
  std::string id;
  std::string title;
  Unit unit = Unit::MBps;
  std::uint64_t bytes = 0;            // moved per run (for MB/s)
  std::function<void()> before_each;  // clears the previous run's target
  std::vector<Runner> runners;
};

// The child side of a Varnel run: `--run OP key=value...`.
int run_varnel_child(int argc, char** argv);

// Starts the servers, makes the data and builds the cases.
class Bench {
 public:
  Bench(double scale, std::string self);
  ~Bench();
  const std::vector<Case>& cases() const { return cases_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::vector<Case> cases_;
};

}  // namespace varnel_bench
