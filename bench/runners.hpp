// The benchmark cases, their servers and data, and the runners (Varnel and the peers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "types.hpp"

namespace varnel_test {
class FtpServer;
}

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
  std::function<void()> before_each;  // clears the previous run's target and readies memory
  std::vector<Runner> runners;
  std::vector<std::string> inputs = {};  // files and folders every run reads (see Bench::State::settle)
  double rss_limit_mib = 0;              // Varnel's peak resident size should stay below this; 0: none
  bool warm_up = false;                  // every runner runs once, untimed, before the rounds
};

// Keeps this process (and the servers it starts) on the first half of its cores; answers the rest,
// as taskset's list, for the clients. Empty (nothing pinned) with fewer than 4 cores.
std::string pin_servers();

// The child side of a Varnel run: `--run OP key=value...`.
int run_varnel_child(int argc, char** argv);

// Starts the servers, makes the data and builds the cases.
class Bench {
 public:
  // `client_cores`: taskset's core list for every client run; empty runs them unpinned.
  // `tree_files` files in the folder of small files; 0: 2,000 times the scale.
  Bench(double scale, std::string self, std::string client_cores, int tree_files = 0);
  ~Bench();
  const std::vector<Case>& cases() const { return cases_; }

 private:
  struct State;
  // S3: one file down and up on the service of `c`; `node_server`: the npm test server.
  void add_s3_file_cases(const std::string& id, const std::string& where, const varnel_core::Credentials& c,
                         bool node_server);
  // S3: the folder of small files down and up, and deleting a folder of as many files.
  void add_s3_tree_cases(const std::string& id, const std::string& where, const varnel_core::Credentials& c);
  // Plain FTP: the folder of small files down and up.
  void add_ftp_tree_cases(const std::string& id, const varnel_test::FtpServer& srv);
  std::unique_ptr<State> s_;
  std::vector<Case> cases_;
};

}  // namespace varnel_bench
