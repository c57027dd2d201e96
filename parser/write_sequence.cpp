// The SequenceOptions record and the CreateSequence and AlterSequence
// records around it.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parser/document.h"

namespace quivel_parser {

namespace {

using Kind = SequenceOption::Kind;

// Repeats are allowed; the first item of a kind decides its entry.
const SequenceOption* first_of(const std::vector<SequenceOption>& options, Kind kind) {
  // The result points into the vector, so it is valid only while the options are left unchanged.
  // Null means that no option of this kind was given.
  for (const SequenceOption& option : options) {
    if (option.kind == kind) return &option;
  }
  return nullptr;
}

// Tells three outcomes apart: an empty optional when the option is absent, a value when its text
// is a number that fits Int, and a failure otherwise.
template <class Int>
Parsed<std::optional<Int>> number_of(const std::vector<SequenceOption>& options, Kind kind) {
  const SequenceOption* option = first_of(options, kind);
  if (option == nullptr) return std::optional<Int>();
  const std::string& text = option->value;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is checked too: 12x would
  // yield 12 with no error code. For a signed 64-bit type 9223372036854775808 is one too large and
  // fails through the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return parse_failure(std::string(kIntegerRangeMessage));
  return std::optional<Int>(value);
}

}  // namespace

Parsed<void> DocumentWriter::write_sequence_options(const std::vector<SequenceOption>& options) {
  // The keys are written whether or not their options are present: four from kSigned, then cache,
  // cycle, restart, restart_default and owned_by make 9.
  out_.map_header(9);
  static constexpr std::pair<const char*, Kind> kSigned[] = {
      {"start", Kind::Start}, {"increment", Kind::Increment}, {"min_value", Kind::MinValue},
      {"max_value", Kind::MaxValue}};
  auto write_signed = [&](const char* key, Kind kind) -> Parsed<void> {
    out_.key(key);
    QP_TRY_ASSIGN(std::optional<std::int64_t> value, number_of<std::int64_t>(options, kind));
    if (value) {
      out_.integer(*value);
    } else {
      out_.nil();
    }
    return {};
  };
  for (const auto& [key, kind] : kSigned) QP_TRY(write_signed(key, kind));

  // from_chars refuses a minus sign for an unsigned type, as the cache must.
  out_.key("cache");
  QP_TRY_ASSIGN(std::optional<std::uint64_t> cache, number_of<std::uint64_t>(options, Kind::Cache));
  if (cache) {
    out_.unsigned_integer(*cache);
  } else {
    out_.nil();
  }

  // CYCLE wins over NO CYCLE wherever it stands.
  out_.key("cycle");
  // With neither option the entry is nil, so an unstated cycle stays distinct from an explicit NO
  // CYCLE.
  if (first_of(options, Kind::Cycle)) {
    out_.boolean(true);
  } else if (first_of(options, Kind::NoCycle)) {
    out_.boolean(false);
  } else {
    out_.nil();
  }

  // Not part of kSigned because its entry comes after cycle. A restart without a number shows up
  // in restart_default, while restart itself is nil unless a Restart option is present.
  QP_TRY(write_signed("restart", Kind::Restart));
  out_.key("restart_default");
  out_.boolean(first_of(options, Kind::RestartDefault) != nullptr);

  out_.key("owned_by");
  if (const SequenceOption* owner = first_of(options, Kind::OwnedBy)) {
    out_.string(owner->value);
  } else {
    out_.nil();
  }
  return {};
}

Parsed<void> DocumentWriter::write_sequence_kind(const SqlNode& sequence, std::string_view variant) {
  const bool alter = sequence.kind == NodeKind::nkAlterSequence;
  out_.map_header(5);
  out_.key("variant");
  out_.string(variant);
  // The node's kind picks the key and the flag together, while the variant text comes from the
  // caller, so the two must agree.
  out_.key(alter ? "if_exists" : "if_not_exists");
  out_.boolean(alter ? sequence.if_exists : sequence.if_not_exists);
  out_.key("name");
  out_.string(first_ident(child(sequence, 0)));
  out_.key("options");
  QP_TRY(write_sequence_options(sequence.details().seq_options));
  write_span_entry(sequence.span);
  return {};
}

}  // namespace quivel_parser
