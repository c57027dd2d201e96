#pragma once

// The console output as usual, and the rates of every benchmark kept for
// the summary a program prints after its runs, side by side with a peer's.
// A median, when repetitions make one, stands for the runs of its
// benchmark; a failed run leaves nothing.

#include <benchmark/benchmark.h>

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override;

 protected:
  // Time per item of the named benchmark in `unit`s of a second (1e6:
  // microseconds), from its items_per_second; -1 when there is none.
  double per_item(const std::string& name, double unit) const;
  // Its items_per_second; -1 when there is none.
  double items_per_second(const std::string& name) const;
  // Its bytes_per_second; -1 when there is none.
  double bytes_per_second(const std::string& name) const;

 private:
  struct Kept {
    double items_per_second = -1;
    double bytes_per_second = -1;
    bool from_median = false;
  };
  std::map<std::string, Kept> kept_;
};

// The console format of the runs: coloured on a terminal only.
benchmark::ConsoleReporter::OutputOptions console_options();

// Runs the registered benchmarks through `reporter`, then `summary`, and
// shuts the library down: what main does after registering; 0 for its exit.
template <class Summary>
int run_benchmarks(MedianReporter& reporter, Summary&& summary) {
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary();
  benchmark::Shutdown();
  return 0;
}

// The whole of main for a program whose benchmarks register themselves:
// the runs through a reporter of type R, then its print_summary().
template <class R>
int main_with(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  R reporter(console_options());
  return run_benchmarks(reporter, [&] { reporter.print_summary(); });
}

// Which way a figure is better: a rate (rows per second) or a time (ns
// per row).
enum class Better { Larger, Smaller };

// The side-by-side table of a program that measures the engine beside a
// peer (SQLite, RocksDB, RapidJSON, a plain loop): one row a measure with
// our figure, the peer's and the ratio, in the one format every such
// program prints. The ratio says how many times faster the engine is (ours
// over the peer's for rates, the peer's over ours for times), so above 1
// the engine is ahead. A figure not measured shows as -1, and so does the
// ratio of a row without both figures.
class SideBySide {
 public:
  // Prints the title and the column heads; `unit` says what the figures
  // count ("rows per second"), `peer` heads the peer's column.
  SideBySide(std::ostream& out, std::string_view title, std::string_view unit, std::string_view peer,
             Better better = Better::Larger);

  // Prints one row and returns its ratio.
  double row(std::string_view label, double ours, double theirs);
  double ratio(double ours, double theirs) const;

 private:
  std::ostream& out_;
  Better better_;
};

// "goal: {what}: met", or "missed", or "not measured" when `met` is none.
void print_goal(std::ostream& out, std::string_view what, std::optional<bool> met);
// Whether a goal that compares two measured figures is met; none when
// either is missing.
std::optional<bool> goal_met(double ours, double theirs, bool met);

}  // namespace quivel_bench
