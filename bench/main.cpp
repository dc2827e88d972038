// Transfer benchmarks: Varnel (through varnel_core, as the application calls it) against the
// established command-line clients, on the same loopback servers in the same run.
//
//   varnel_bench [--scale F] [--rounds N] [--only CASE[,CASE...]] [--tree-files N] [--hold] [--no-pin]
//
// --tree-files sets how many files the folder of small files holds (by default 2,000 at scale 1).
//
// --hold starts the servers, prints each case's Varnel command line and waits for a line on
// standard input: for profiling one run by hand.
//
// Every Varnel run is a child process of its own (this program with --run ...), so wall time and
// peak resident size are measured the same way as for the peers. Unless --no-pin, the servers run
// on one half of the cores and every client (Varnel and the peers, under taskset) on the other.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/runners.hpp"

namespace fs = std::filesystem;
using namespace varnel_bench;

namespace {

struct Options {
  double scale = 1.0;
  int rounds = 3;
  std::set<std::string> only;
  bool hold = false;
  bool pin = true;
  int tree_files = 0;  // 0: from the scale
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc)
      o.scale = std::atof(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--tree-files" && i + 1 < argc)
      o.tree_files = std::max(1, std::atoi(argv[++i]));
    else if (a == "--hold")
      o.hold = true;
    else if (a == "--no-pin")
      o.pin = false;
    else if (a == "--only" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      std::string c;
      while (std::getline(ss, c, ',')) o.only.insert(c);
    }
  }
  if (const char* s = std::getenv("VARNEL_BENCH_SCALE")) o.scale = std::atof(s);
  if (const char* r = std::getenv("VARNEL_BENCH_ROUNDS")) o.rounds = std::max(1, std::atoi(r));
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The one-minute load average: on a shared machine, every figure is read next to it.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "?" : one;
}

// The whole of /proc/loadavg (1, 5 and 15 minutes, running/all tasks, last pid).
std::string load_line() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line.empty() ? "?" : line;
}

// Runs each runner of a case `rounds` times, interleaved, and prints medians and the ratio.
void run_case(const Case& c, int rounds) {
  std::cout << "\n## " << c.title << std::endl;
  const std::string load_before = load_average();
  std::map<std::string, std::vector<double>> figures;
  std::map<std::string, std::vector<double>> rss;
  std::map<std::string, std::vector<double>> cpu;
  std::map<std::string, std::string> failures;
  // Each round starts with the next runner: on this machine the first run after the data is made
  // can take many times longer in the kernel (all of it system time), and that must not always
  // fall on the same runner.
  const std::size_t n = c.runners.size();
  if (c.warm_up) {
    for (const auto& run : c.runners) {
      if (c.before_each) c.before_each();
      const Measured m = run.run();
      std::fprintf(stderr, "bench: %s %s %.2f s (warm-up, not counted)%s\n", c.id.c_str(), run.name.c_str(), m.seconds,
                   m.ok ? "" : " failed");
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto& run = c.runners[(k + static_cast<std::size_t>(r)) % n];
      if (failures.count(run.name)) continue;
      if (c.before_each) c.before_each();
      const Measured m = run.run();
      // Every run on standard error, for reading a median's spread.
      std::fprintf(stderr, "bench: %s %s %.2f s (cpu %.2f s)\n", c.id.c_str(), run.name.c_str(), m.seconds,
                   m.cpu_seconds);
      if (!m.ok) {
        failures[run.name] = m.error;
        continue;
      }
      const double figure = c.unit == Unit::MBps ? (static_cast<double>(c.bytes) / 1e6) / m.seconds : m.seconds;
      figures[run.name].push_back(figure);
      rss[run.name].push_back(static_cast<double>(m.max_rss_kib) / 1024.0);
      cpu[run.name].push_back(m.cpu_seconds);
    }
  }
  const char* unit = c.unit == Unit::MBps ? "MB/s" : "s";
  std::printf("  load average %s at the start, %s at the end\n", load_before.c_str(), load_average().c_str());
  double best_peer = 0;
  bool have_peer = false;
  double varnel = 0;
  bool have_varnel = false;
  for (const auto& run : c.runners) {
    if (failures.count(run.name)) {
      std::printf("  %-28s failed: %s\n", run.name.c_str(), failures[run.name].c_str());
      continue;
    }
    const double med = median(figures[run.name]);
    std::printf("  %-28s %10.2f %-5s  peak RSS %7.1f MiB  client CPU %6.2f s\n", run.name.c_str(), med, unit,
                median(rss[run.name]), median(cpu[run.name]));
    if (run.is_varnel) {
      varnel = med;
      have_varnel = true;
    } else if (!have_peer || (c.unit == Unit::MBps ? med > best_peer : med < best_peer)) {
      best_peer = med;
      have_peer = true;
    }
  }
  if (have_varnel && have_peer && best_peer > 0 && varnel > 0) {
    // Ratio Varnel / best peer, as "how many times the best peer's speed".
    const double ratio = c.unit == Unit::MBps ? varnel / best_peer : best_peer / varnel;
    std::printf("  ratio Varnel / best peer: %.2f\n", ratio);
  }
  if (c.rss_limit_mib > 0 && have_varnel) {
    const double peak = median(rss["varnel"]);
    std::printf("  Varnel peak RSS %.1f MiB: %s the %.0f MiB limit\n", peak, peak < c.rss_limit_mib ? "under" : "OVER",
                c.rss_limit_mib);
  }
  std::fflush(stdout);  // each case as soon as it is measured
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--run") return run_varnel_child(argc - 2, argv + 2);
  const Options o = parse_options(argc, argv);
  std::cout << "# Varnel transfer benchmarks (scale " << o.scale << ", " << o.rounds << " rounds, medians)\n";
  // Before the servers start, so that they and their children stay on their own cores.
  const std::string clients = o.pin ? pin_servers() : std::string();
  std::cout << (clients.empty() ? std::string("cores: not pinned")
                                : "cores: clients on " + clients + ", servers on the rest")
            << "\nload average at the start: " << load_line() << std::endl;
  Bench bench(o.scale, argv[0], clients, o.tree_files);
  if (o.hold) {
    for (const auto& c : bench.cases()) {
      if (!o.only.empty() && !o.only.count(c.id)) continue;
      for (const auto& r : c.runners) {
        if (!r.is_varnel) continue;
        std::cout << c.id << ":";
        for (const auto& a : r.argv) std::cout << " '" << a << "'";
        std::cout << "\n";
      }
    }
    std::cout << "servers up; press Enter to stop" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  for (const auto& c : bench.cases()) {
    if (!o.only.empty() && !o.only.count(c.id)) continue;
    run_case(c, o.rounds);
  }
  std::cout << "\nload average at the end: " << load_line() << std::endl;
  return 0;
}
