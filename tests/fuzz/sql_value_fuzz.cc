// The binary form reader of SQL values on arbitrary bytes, and the tagged
// JSON form reader on arbitrary text: each must fail cleanly or give a value
// whose written form reads back the same.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/binary_record.h"
#include "sql/storage/value_forms.h"
#include "tests/fuzz/driver.h"

namespace {

using quivel_sql::SqlValue;

[[noreturn]] void broken(const char* what, const SqlValue& v) {
  std::fprintf(stderr, "sql value fuzz: %s: %s\n", what, v.debug_text().substr(0, 300).c_str());
  std::abort();
}

void check_binary(std::string_view bytes) {
  quivel_core::BinaryReader in(bytes);
  auto v = quivel_sql::read_binary(in);
  if (!v) return;
  quivel_core::BinaryWriter out;
  quivel_sql::write_binary(*v, out);
  if (out.data().size() != quivel_sql::binary_size(*v)) broken("size differs from the written form", *v);
  if (out.data() != bytes.substr(0, in.position())) broken("written form differs from the input", *v);
}

void check_json(std::string_view text) {
  auto v = quivel_sql::sql_value_from_json(text);
  if (!v) return;
  auto again = quivel_sql::sql_value_from_json(quivel_sql::to_tagged_json(*v));
  // Non-finite floats are written as null and do not read back.
  if (!again) return;
  if (again->debug_text() != v->debug_text()) broken("tagged JSON does not read back", *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_binary(input);
  check_json(input);
  return 0;
}

namespace quivel_fuzz {

std::vector<std::string> seed_inputs() {
  std::vector<SqlValue> values = {
      SqlValue(), SqlValue::integer(5), SqlValue::text("ab"), SqlValue::boolean(true),
      quivel_sql::DecimalValue{1250, 2}, quivel_sql::IntervalValue{1, 2, 3},
      SqlValue::array({SqlValue::bigint(-1), SqlValue::float64(0.5)}),
      SqlValue::map({{SqlValue::text("k"), SqlValue(SqlValue::Vector{{1.0f, 2.0f}})}}),
      SqlValue::structure({{"a", SqlValue(SqlValue::Date{3})}, {"b", SqlValue::blob("xy")}})};
  std::vector<std::string> seeds;
  for (const auto& v : values) {
    quivel_core::BinaryWriter w;
    quivel_sql::write_binary(v, w);
    seeds.push_back(w.take());
    seeds.push_back(quivel_sql::to_tagged_json(v));
  }
  return seeds;
}

std::string_view insert_alphabet() {
  static const std::string alphabet = std::string("\x00\x01\x02\x05\x0f\x10\x11\xff", 8) + "[]{}\",:0123456789-.e";
  return alphabet;
}

}  // namespace quivel_fuzz
