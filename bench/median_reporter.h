#pragma once

// The console output as usual, and the rates of every benchmark kept for
// the summary a program prints after its runs, side by side with a peer's.
// A median, when repetitions make one, stands for the runs of its
// benchmark; a failed run leaves nothing.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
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

}  // namespace quivel_bench
