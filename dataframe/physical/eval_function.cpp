/*
 * A two-level dispatch: the outer visit picks the function family, and that family's routine
 * checks the input array once, takes its values out once and then visits the single function.
 * Kernels that cannot fail feed their result straight to an array builder, while those returning a
 * core Result go through `convert`, which changes the error type on the way. The list routines
 * read the Arrow offsets themselves and share one checked pair, the list array and its string
 * child. Type checks come before the unchecked casts, so their order matters.
 */
#include "dataframe/physical/eval_function.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataframe/datetime_kernels.h"
#include "core/dataframe/list_kernels.h"
#include "core/dataframe/regex_kernels.h"
#include "core/dataframe/string_kernels.h"
#include "dataframe/physical/kernel_arrays.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe {

namespace {

namespace core = quivel_core::dataframe;

// The array of a kernel's result that may have failed; its failure is
// reported with the storage-core error's text.
template <class T, class Convert>
Result<ArrayPtr> convert(const quivel_core::Result<T>& result, Convert to_array) {
  // The core Result and this layer's Result carry different error types, so the failure is rebuilt
  // from its message instead of being passed on.
  if (!result) return fail(DataFrameError::InvalidOperation{result.error().message()});
  return to_array(*result);
}

Result<ArrayPtr> eval_string(const StringFunction& function, const ArrayPtr& input) {
  // The static_cast below checks nothing, so this test has to stay ahead of it. Large strings have
  // another type id and are refused too.
  if (input->type_id() != arrow::Type::STRING) return type_mismatch("Utf8", *input->type());
  const auto texts = texts_of(static_cast<const arrow::StringArray&>(*input));
  using F = StringFunction;
  return std::visit(
      quivel_core::Overloaded{
          [&](const F::ToLowercase&) { return utf8_from_core(core::str_to_lowercase(texts)); },
          [&](const F::ToUppercase&) { return utf8_from_core(core::str_to_uppercase(texts)); },
          [&](const F::Contains& f) { return convert(core::str_contains(texts, f.pattern), bool_from_core); },
          [&](const F::Replace& f) {
            return convert(core::str_replace(texts, f.pattern, f.replacement), utf8_from_core);
          },
          [&](const F::StripChars& f) {
            // An absent character set reaches the kernel as nullopt, which stays distinct from a
            // set that is present but empty. The view borrows the text held by `function`, which
            // outlives the call.
            std::optional<std::string_view> chars;
            if (f.chars) chars = *f.chars;
            return utf8_from_core(core::str_strip_chars(texts, chars));
          },
          [&](const F::Split& f) { return list_from_core(core::str_split(texts, f.separator)); },
          [&](const F::LenChars&) { return uint_from_core(core::str_len_chars(texts)); },
          [&](const F::Extract& f) {
            return convert(core::str_extract(texts, f.pattern, f.capture_group), utf8_from_core);
          },
      },
      function.variant());
}

Result<ArrayPtr> eval_datetime(const DatetimeFunction& function, const ArrayPtr& input) {
  // The cast gives null for a type that is not a timestamp, so the null test must come before the
  // unit is read. A timestamp in seconds, milliseconds or nanoseconds is refused, not rescaled.
  const auto* type = dynamic_cast<const arrow::TimestampType*>(input->type().get());
  if (type == nullptr || type->unit() != arrow::TimeUnit::MICRO) {
    return type_mismatch("Timestamp(Microsecond, _)", *input->type());
  }
  // The type was checked above; this checks the class of the array object itself before its values
  // are read.
  const auto* array = dynamic_cast<const arrow::TimestampArray*>(input.get());
  if (array == nullptr) return type_mismatch("TimestampMicrosecondArray", *input->type());
  // The zone of the type is not consulted: the values are UTC instants.
  const auto timestamps = timestamps_of(*array);
  using F = DatetimeFunction;
  return std::visit(quivel_core::Overloaded{
                        [&](const F::Year&) { return int32_from_core(core::dt_year(timestamps)); },
                        [&](const F::Month&) { return uint_from_core(core::dt_month(timestamps)); },
                        [&](const F::Day&) { return uint_from_core(core::dt_day(timestamps)); },
                        [&](const F::Weekday&) { return uint_from_core(core::dt_weekday(timestamps)); },
                        [&](const F::ToString&) { return utf8_from_core(core::dt_to_string(timestamps)); },
                        [&](const F::ConvertTimeZone& f) {
                          // Unlike the other date-time kernels here, this one returns a Result, so
                          // it goes through `convert`.
                          return convert(core::dt_convert_time_zone(timestamps, f.from_offset, f.to_offset),
                                         timestamp_from_core);
                        },
                    },
                    function.variant());
}

// Each row's item count, null items included.
Result<ArrayPtr> list_lengths(const arrow::ListArray& lists) {
  // A null row stays null while an empty list counts 0: the rows ["a", null], null and [] give 2,
  // null and 0.
  core::Counts out;
  out.reserve(static_cast<std::size_t>(lists.length()));
  for (std::int64_t i = 0; i < lists.length(); ++i) {
    // Nullness is tested first because Arrow lets a null row span a non-empty range of items,
    // whose length would otherwise be reported.
    out.push_back(lists.IsNull(i) ? std::nullopt
                                  : std::optional<std::uint64_t>(static_cast<std::uint64_t>(lists.value_length(i))));
  }
  return uint_from_core(out);
}

// Whether some non-null item of each row equals `value` byte for byte.
Result<ArrayPtr> list_contains(const arrow::ListArray& lists, const arrow::StringArray& items, std::string_view value) {
  // A null item never matches, and a row without a match gives false, not null, even when it holds
  // null items. An empty list gives false as well.
  core::Booleans out;
  out.reserve(static_cast<std::size_t>(lists.length()));
  for (std::int64_t i = 0; i < lists.length(); ++i) {
    if (lists.IsNull(i)) {
      out.push_back(std::nullopt);
      continue;
    }
    bool found = false;
    // Offsets index the whole child array, so `items` must be the list's own `values()`, not a
    // slice of it. With offsets 0, 2, 2, 5, row 0 reads items 0 and 1, row 1 reads nothing and row
    // 2 reads items 2 to 4. The scan stops at the first match.
    for (std::int64_t j = lists.value_offset(i); j < lists.value_offset(i + 1) && !found; ++j) {
      found = !items.IsNull(j) && items.GetView(j) == value;
    }
    out.push_back(found);
  }
  return bool_from_core(out);
}

// Gathers each row's items as a text list and leaves the joining, null items included, to the core
// kernel.
Result<ArrayPtr> list_join(const arrow::ListArray& lists, const arrow::StringArray& items, const ListFunction::Join& f) {
  std::vector<std::optional<core::TextList>> rows;
  rows.reserve(static_cast<std::size_t>(lists.length()));
  for (std::int64_t i = 0; i < lists.length(); ++i) {
    if (lists.IsNull(i)) {
      rows.emplace_back(std::nullopt);
      continue;
    }
    // The two offsets bound the row's items as a half-open range, so equal offsets give an empty
    // list, which differs from the nullopt of a null row.
    rows.emplace_back(texts_of(items, lists.value_offset(i), lists.value_offset(i + 1)));
  }
  // As with the strip characters, no replacement and an empty replacement are kept apart for the
  // kernel.
  std::optional<std::string_view> null_value;
  if (f.null_value) null_value = *f.null_value;
  return utf8_from_core(core::list_join(rows, f.separator, null_value));
}

Result<ArrayPtr> eval_list(const ListFunction& function, const ArrayPtr& input) {
  const auto* type = dynamic_cast<const arrow::ListType*>(input->type().get());
  // The item type is required for each list function, so even the length of a list of integers is
  // refused.
  if (type == nullptr || type->value_type()->id() != arrow::Type::STRING) {
    return type_mismatch("List<Utf8>", *input->type());
  }
  const auto& lists = static_cast<const arrow::ListArray&>(*input);
  // A raw pointer into the child array, which `lists` owns and `input` keeps alive for the whole
  // visit.
  const auto* items = dynamic_cast<const arrow::StringArray*>(lists.values().get());
  if (items == nullptr) return type_mismatch("StringArray", *lists.values()->type());
  using F = ListFunction;
  return std::visit(quivel_core::Overloaded{
                        [&](const F::Join& f) { return list_join(lists, *items, f); },
                        [&](const F::Len&) { return list_lengths(lists); },
                        [&](const F::Contains& f) { return list_contains(lists, *items, f.value); },
                    },
                    function.variant());
}

}  // namespace

// A family added to the variant needs its own lambda here before the visit compiles.
Result<std::shared_ptr<arrow::Array>> eval_function(const ExprFunction& function,
                                                    const std::shared_ptr<arrow::Array>& input) {
  return std::visit(quivel_core::Overloaded{
                        [&](const StringFunction& f) { return eval_string(f, input); },
                        [&](const DatetimeFunction& f) { return eval_datetime(f, input); },
                        [&](const ListFunction& f) { return eval_list(f, input); },
                    },
                    function.variant());
}

}  // namespace quivel_dataframe
