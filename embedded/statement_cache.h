#pragma once

// The parsed texts a transaction ran most recently, so that a statement
// repeated with other parameters is bound into its kept tree instead of
// being parsed again. A parse depends on nothing but its text, so an entry
// never goes stale: DDL, rollbacks and savepoints leave it as it is. Each
// entry also keeps its SELECT's plan, which is used only while the catalog
// it was made under lasts (KeptPlan).

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->text == sql) return *it;
    }
    auto statements = quivel_sql::Parser::parse_sql(sql);
    std::unique_ptr<quivel_sql::params::ParsedTemplate> parsed;
    if (statements) parsed = std::make_unique<quivel_sql::params::ParsedTemplate>(sql, std::move(*statements));
    // Long scripts are seldom run twice; they would only hold memory here.
    if (sql.size() > kMaxTextBytes) {
      scratch_ = Entry{std::string(), std::move(parsed), KeptPlan()};
      return scratch_;
    }
    if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
    entries_.push_back(Entry{std::string(sql), std::move(parsed), KeptPlan()});
    return entries_.back();
  }

 private:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::size_t kMaxTextBytes = 4096;

  std::vector<Entry> entries_;  // the newest last
  Entry scratch_;               // the last text too long to keep
};

}  // namespace quivel_embedded
