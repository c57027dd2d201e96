#include "median_reporter.h"

namespace quivel_bench {

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    Kept& kept = kept_[run.run_name.function_name];
    if (kept.from_median && !median) continue;
    kept = Kept{};
    kept.from_median = median;
    if (run.error_occurred) continue;
    if (const auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
      kept.items_per_second = items->second.value;
    }
    if (const auto bytes = run.counters.find("bytes_per_second"); bytes != run.counters.end()) {
      kept.bytes_per_second = bytes->second.value;
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

double MedianReporter::per_item(const std::string& name, double unit) const {
  const auto it = kept_.find(name);
  if (it == kept_.end() || it->second.items_per_second <= 0) return -1;
  return unit / it->second.items_per_second;
}

double MedianReporter::items_per_second(const std::string& name) const {
  const auto it = kept_.find(name);
  return it == kept_.end() || it->second.items_per_second <= 0 ? -1 : it->second.items_per_second;
}

double MedianReporter::bytes_per_second(const std::string& name) const {
  const auto it = kept_.find(name);
  return it == kept_.end() ? -1 : it->second.bytes_per_second;
}

}  // namespace quivel_bench
