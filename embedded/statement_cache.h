#pragma once

// The parsed texts a transaction, or a database outside transactions, ran
// most recently, so that a statement repeated, with other parameters or
// none, is bound into its kept tree instead of being parsed again. A parse depends on nothing but its text, so an entry
// never goes stale: DDL, rollbacks and savepoints leave it as it is. Each
// entry also keeps its SELECT's plan, which is used only while the catalog
// it was made under lasts (KeptPlan).

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/internal_fault.h"
#include "embedded/kept_plan.h"
#include "sql/parser/params.h"
#include "sql/parser/parser.h"

namespace quivel_embedded {

class StatementCache {
 public:
  struct Entry {
    std::string text;
    // Null when the text does not parse.
    std::unique_ptr<quivel_sql::params::ParsedTemplate> parsed;
    KeptPlan plan;
  };

  // The entry of `sql`, parsed now unless it is kept (a failure is kept
  // too, but its error is the caller's to get again). Valid until the next
  // call.
  Entry& entry(std::string_view sql) {
    if (auto kept = find(sql); kept != entries_.end()) return *kept;
    Entry made = parse(sql);
    // Long scripts are seldom run twice; they would only hold memory here.
    if (!keeps(sql)) {
      scratch_ = std::move(made);
      return scratch_;
    }
    put(std::move(made));
    return entries_.back();
  }

  // The kept entry of `sql`, taken out, so that while its taker plans
  // through it no one else does; none when it is not kept.
  std::optional<Entry> take(std::string_view sql) {
    auto kept = find(sql);
    if (kept == entries_.end()) return std::nullopt;
    Entry taken = std::move(*kept);
    entries_.erase(kept);
    return taken;
  }

  // Keeps `entry` as the newest, unless its text is too long to keep; the
  // oldest leaves a full cache.
  void put(Entry entry) {
    if (!keeps(entry.text)) return;
    if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
    entries_.push_back(std::move(entry));
  }

  // `sql` parsed into an entry of its own, with no plan kept yet; its text
  // is copied only when it may be kept.
  static Entry parse(std::string_view sql) {
    auto statements = quivel_sql::Parser::parse_sql(sql);
    std::unique_ptr<quivel_sql::params::ParsedTemplate> tree;
    if (statements) tree = std::make_unique<quivel_sql::params::ParsedTemplate>(sql, std::move(*statements));
    return Entry{keeps(sql) ? std::string(sql) : std::string(), std::move(tree), KeptPlan()};
  }

  static bool keeps(std::string_view sql) { return !sql.empty() && sql.size() <= kMaxTextBytes; }

 private:
  std::vector<Entry>::iterator find(std::string_view sql) {
    auto kept = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) { return e.text == sql; });
    return kept == entries_.rend() ? entries_.end() : std::prev(kept.base());
  }

  static constexpr std::size_t kCapacity = 16;
  static constexpr std::size_t kMaxTextBytes = 4096;

  std::vector<Entry> entries_;  // the newest last
  Entry scratch_;               // the last text too long to keep
};

// `sql` with the literals `rendered` spliced into its placeholders, whose
// count the caller checked: a text a kept tree could not bind them into.
inline std::string spliced_text(std::string_view sql, std::span<const std::string> rendered) {
  auto text = quivel_sql::params::bind_rendered_params(sql, rendered);
  if (!text) {
    quivel_core::internal_fault(fmt::format("{} parameters spliced into {} placeholders", text.error().parameters,
                                            text.error().placeholders));
  }
  return std::move(*text);
}

}  // namespace quivel_embedded
