#pragma once

// The pieces of the compact debug rendering shared by the expression model's
// types: `Name { field: value, ... }` records, quoted texts and optional texts.

#include <optional>
#include <string>
#include <string_view>

namespace quivel_dataframe::debug {

// Writes `Name { ` on construction, `, ` between fields and ` }` at finish().
class Record {
 public:
  Record(std::string& out, std::string_view name);
  // Writes `name: ` and returns the text to append the value to.
  std::string& field(std::string_view name);
  void finish();

 private:
  std::string& out_;
  bool first_ = true;
};

void text(std::string& out, std::string_view s);
void optional_text(std::string& out, const std::optional<std::string>& s);

}  // namespace quivel_dataframe::debug
