/*
 * Keeps one set of rates per benchmark as results pass through to the console, then serves them to
 * a summary printed after the runs. ReportRuns fills the map that the three lookups read, so a
 * lookup made before the runs yields -1. That -1 travels on through the table and the goal check,
 * which treat a figure of zero or less as not measured.
 */
#include "median_reporter.h"

#include <unistd.h>

#include <cstdio>
#include <ostream>

namespace quivel_bench {

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    // The key is the registered name without suffixes the library adds, such as "/real_time", so a
    // summary can look up the name it registered.
    Kept& kept = kept_[run.run_name.function_name];
    // Without a median the last run wins; once a median is held, a plain run cannot replace it.
    if (kept.from_median && !median) continue;
    // Resetting before the error check makes a failed run erase figures kept from an earlier one.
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
  // With unit 1e9, 2e7 items per second gives 50 nanoseconds.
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

benchmark::ConsoleReporter::OutputOptions console_options() {
  using R = benchmark::ConsoleReporter;
  return ::isatty(STDOUT_FILENO) ? R::OO_ColorTabular : R::OO_Tabular;
}

SideBySide::SideBySide(std::ostream& out, std::string_view title, std::string_view unit, std::string_view peer,
                       Better better)
    : out_(out), better_(better) {
  out_ << "\n" << title << "\n(" << unit << "; ratio above 1: quivel is faster)\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-44s %16s %16.*s %8s\n", "", "quivel", static_cast<int>(peer.size()),
                peer.data(), "ratio");
  out_ << line;
}

double SideBySide::ratio(double ours, double theirs) const {
  if (ours <= 0 || theirs <= 0) return -1;
  // Times of 50 against 100 give 2, as do rates of 100 against 50.
  return better_ == Better::Larger ? ours / theirs : theirs / ours;
}

double SideBySide::row(std::string_view label, double ours, double theirs) {
  const double r = ratio(ours, theirs);
  const int decimals = better_ == Better::Larger ? 0 : 1;
  char line[256];
  // The explicit precision bounds the read, since a string_view need not end in a null.
  std::snprintf(line, sizeof line, "%-44.*s %16.*f %16.*f %8.2f\n", static_cast<int>(label.size()), label.data(),
                decimals, ours, decimals, theirs, r);
  out_ << line;
  return r;
}

void print_goal(std::ostream& out, std::string_view what, std::optional<bool> met) {
  out << "goal: " << what << ": " << (met ? (*met ? "met" : "missed") : "not measured") << "\n";
}

std::optional<bool> goal_met(double ours, double theirs, bool met) {
  if (ours <= 0 || theirs <= 0) return std::nullopt;
  return met;
}

}  // namespace quivel_bench
