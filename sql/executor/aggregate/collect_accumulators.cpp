/*
 * Gathers a group's inputs in vectors and builds the joined text, array or JSON when state or
 * finalize asks for it, so either can be called again while updates go on. An input passes the
 * type check, then the DISTINCT set if there is one, and is then copied into the buffer. The
 * concatenation has two buffers, and the sort directions fixed at construction decide which is
 * used: parts_ without ORDER BY, entries_ with it. The list and object kinds merge by replaying
 * the decoded state through their own update path, so this accumulator's DISTINCT set also covers
 * merged values; a concatenation takes a merged text as one finished part.
 */
#include "sql/executor/aggregate/collect_accumulators.h"

#include <fmt/format.h>

#include <utility>

#include "core/try.h"
#include "sql/evaluator/json_value.h"
#include "sql/executor/group_key.h"

namespace quivel_sql::aggregate {

namespace json = evaluator::json;

namespace {

using V = SqlValue;

// These names appear in errors alone. The forms that return a JSON value share them with the text
// forms, since json_value_ changes nothing but the result.
constexpr std::string_view kArrayName = "ARRAY_AGG";
constexpr std::string_view kJsonArrayName = "JSON_GROUP_ARRAY";
constexpr std::string_view kJsonObjectName = "JSON_GROUP_OBJECT";

ExecutorError refused(std::string_view name, std::string reason) {
  return invalid_aggregate_state(std::string(name), std::move(reason));
}

// An engaged optional is what marks a DISTINCT call. The set starts empty, and every copy made by
// clone_box gets its own keys.
std::optional<DistinctSet> distinct_set(bool distinct) {
  return distinct ? std::optional<DistinctSet>(std::in_place) : std::nullopt;
}

// The result as text, or as a JSON value read back from it. The text is
// well-formed by construction, but wrapping documents in an array or an
// object nests them one level deeper, and a JSON value must stay within
// the reader's nesting limit: that is refused as the reader refuses it.
ExecutorResult<SqlValue> json_result(std::string text, bool json_value, std::string_view name) {
  if (!json_value) return V::text(std::move(text));
  auto parsed = JsonValue::parse(text);
  if (!parsed) return std::unexpected(json::invalid(name, "invalid JSON: " + parsed.error().to_string()));
  return SqlValue(std::move(*parsed));
}

}  // namespace

// ---- GROUP_CONCAT and STRING_AGG ----

ConcatAccumulator::ConcatAccumulator(std::string_view name, std::string separator, SortDirections directions,
                                     bool distinct)
    : name_(name), separator_(std::move(separator)), directions_(std::move(directions)),
      distinct_(distinct_set(distinct)) {}

// There are three outcomes: an error for a kind other than Text, a null pointer for an input to
// skip, or a pointer to the text inside the caller's value, which must be copied before that value
// goes away. NULL is tested before the kind, so it is skipped and not reported as a mismatch.
ExecutorResult<const std::string*> ConcatAccumulator::accepted_text(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return nullptr;
  const auto* t = value->get_if<V::Text>();
  if (t == nullptr) return std::unexpected(type_mismatch("Text", value->type_name()));
  // A repeated text is dropped with the sort keys it came with.
  QUIVEL_TRY_ASSIGN(const bool allowed, distinct_allows(distinct_, *value));
  return allowed ? &t->value : nullptr;
}

// With ORDER BY a text without its keys could not be placed by the final sort, so the call fails
// before the DISTINCT set can record the value.
ExecutorResult<void> ConcatAccumulator::update(const SqlValue* value) {
  if (!directions_.empty()) return std::unexpected(refused(name_, "ordered aggregation requires the sort keys of every row"));
  QUIVEL_TRY_ASSIGN(const std::string* text, accepted_text(value));
  if (text != nullptr) parts_.push_back(*text);
  return {};
}

// Without directions the keys are ignored and the text goes to parts_. Otherwise the whole value
// is kept with its keys; accepted_text has already proved it is Text, which finalize and
// retained_bytes rely on.
ExecutorResult<void> ConcatAccumulator::update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) {
  if (directions_.empty()) return update(value);
  QUIVEL_TRY_ASSIGN(const std::string* text, accepted_text(value));
  if (text != nullptr) entries_.push_back(KeyedValue{{sort_keys.begin(), sort_keys.end()}, *value});
  return {};
}

// The separator goes between parts by position, not by content, so an empty text still counts:
// with the separator ",", the parts "a", "" and "b" give "a,,b".
std::string ConcatAccumulator::joined() const {
  std::string out;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i != 0) out += separator_;
    out += parts_[i];
  }
  return out;
}

// NULL in the first place means no text was accepted, which keeps that case apart from a single
// empty text. The separator travels along so that merge can compare it with its own.
ExecutorResult<std::vector<SqlValue>> ConcatAccumulator::state() const {
  if (!directions_.empty()) return std::unexpected(refused(name_, std::string(kOrderedNoState)));
  return std::vector<SqlValue>{parts_.empty() ? SqlValue() : V::text(joined()), V::text(separator_)};
}

// The incoming text goes behind what is already held, so states have to be merged in input order
// to give the unsplit result: parts "a" and "b" here and a state "c,d" finalize as "a,b,c,d".
ExecutorResult<void> ConcatAccumulator::merge(std::span<const SqlValue> state) {
  if (!directions_.empty()) return std::unexpected(refused(name_, std::string(kOrderedNoMerge)));
  QUIVEL_TRY(check_state_length(name_, state, 2));
  QUIVEL_TRY_ASSIGN(const std::string_view separator, state_text(name_, state[1]));
  // The incoming text already has its separator written into it, so a different one here would
  // leave two kinds of separator in one result. The check comes first and also applies to a state
  // without text.
  if (separator != separator_) {
    return std::unexpected(refused(name_, "state separator differs from accumulator separator"));
  }
  // An empty part pushed for this state would add a stray separator: "a" would become "a,".
  if (state[0].is_null()) return {};
  // A merged state is one part: its texts were de-duplicated where they came from.
  if (const auto* t = state[0].get_if<V::Text>()) {
    parts_.push_back(t->value);
    return {};
  }
  return std::unexpected(refused(name_, fmt::format("state value 0 expected Text or Null, got {}", state[0].type_name())));
}

// The result is NULL, not an empty text, when no input was accepted. In the ordered form the
// pointers from sorted_entries refer into entries_, which stays unchanged during the loop.
ExecutorResult<SqlValue> ConcatAccumulator::finalize() const {
  if (directions_.empty()) return parts_.empty() ? SqlValue() : V::text(joined());
  if (entries_.empty()) return SqlValue();
  std::string out;
  bool first = true;
  // The separator depends on the place in sorted order, not in entries_. Texts b, a, c that
  // arrived with keys 2, 1, 2 come out as a, b, c, because equal keys keep their arrival order.
  for (const KeyedValue* e : sorted_entries(entries_, directions_)) {
    if (!first) out += separator_;
    first = false;
    out += e->value.get_if<V::Text>()->value;
  }
  return V::text(std::move(out));
}

std::unique_ptr<Accumulator> ConcatAccumulator::clone_box() const {
  return std::make_unique<ConcatAccumulator>(*this);
}

std::uint64_t ConcatAccumulator::retained_bytes() const {
  RetainedBytes bytes;
  bytes.add(distinct_retained_bytes(distinct_)).slots(parts_.capacity(), 24);
  for (const auto& p : parts_) bytes.text(p);
  bytes.text(separator_);
  for (const auto& e : entries_) bytes.values(e.keys).text(e.value.get_if<V::Text>()->value);
  return bytes.total();
}

// ---- value lists ----

ValueListAccumulator::ValueListAccumulator(bool distinct) : distinct_(distinct_set(distinct)) {}

// The set is asked directly because distinct_allows turns NULL away, and these lists keep it. With
// DISTINCT the inputs 1, NULL, NULL, 1 leave 1, NULL; without it all four stay.
ExecutorResult<void> ValueListAccumulator::update(const SqlValue* value) {
  static const SqlValue null;
  const SqlValue& v = value == nullptr ? null : *value;
  if (distinct_) {
    QUIVEL_TRY_ASSIGN(const bool fresh, distinct_->insert(v));
    if (!fresh) return {};
  }
  values_.push_back(v);
  return {};
}

// ---- ARRAY_AGG ----

ExecutorResult<std::vector<SqlValue>> ArrayAccumulator::state() const {
  // The whole list is one state value, an Array, and not one state value per element. An
  // accumulator without input exports an empty Array, which merges as no elements.
  return std::vector<SqlValue>{V::array(values_)};
}

// Going through update lets DISTINCT compare the incoming elements with those already held: 1, 2
// merged with a state of 2, 3 gives 1, 2, 3. The elements before a failing one stay added.
ExecutorResult<void> ArrayAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length(kArrayName, state, 1));
  const auto* array = state[0].get_if<V::Array>();
  if (array == nullptr) return std::unexpected(refused(kArrayName, "partial state must be ARRAY"));
  for (const auto& e : array->elements) QUIVEL_TRY(update(&e));
  return {};
}

ExecutorResult<SqlValue> ArrayAccumulator::finalize() const { return V::array(values_); }

std::unique_ptr<Accumulator> ArrayAccumulator::clone_box() const { return std::make_unique<ArrayAccumulator>(*this); }

// ---- JSON_GROUP_ARRAY and JSONB_AGG ----

ExecutorResult<std::string> JsonArrayAccumulator::json_text() const {
  // Both state and finalize are built from this text. The first value that cannot be converted
  // ends the call with its error, and no partial text is returned.
  quivel_core::json::Array elements;
  elements.reserve(values_.size());
  for (const auto& v : values_) {
    QUIVEL_TRY_ASSIGN(auto j, json::sql_to_json(v));
    elements.push_back(std::move(j));
  }
  return json::encode(kJsonArrayName, json::Tree::array(std::move(elements)));
}

ExecutorResult<std::vector<SqlValue>> JsonArrayAccumulator::state() const {
  QUIVEL_TRY_ASSIGN(auto text, json_text());
  return std::vector<SqlValue>{V::text(std::move(text))};
}

// The elements are turned back into SQL values before update sees them, so DISTINCT compares the
// kinds that json_to_sql yields, which may differ from the kinds first folded.
ExecutorResult<void> JsonArrayAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length(kJsonArrayName, state, 1));
  const auto* text = state[0].get_if<V::Text>();
  if (text == nullptr) return std::unexpected(refused(kJsonArrayName, "partial state must be TEXT"));
  QUIVEL_TRY_ASSIGN(const auto tree, json::parse_json(kJsonArrayName, text->value));
  if (!tree.is_array()) return std::unexpected(refused(kJsonArrayName, "partial state must be a JSON array"));
  for (const auto& element : tree.as_array()) {
    QUIVEL_TRY_ASSIGN(const auto value, json::json_to_sql(element));
    QUIVEL_TRY(update(&value));
  }
  return {};
}

ExecutorResult<SqlValue> JsonArrayAccumulator::finalize() const {
  QUIVEL_TRY_ASSIGN(auto text, json_text());
  return json_result(std::move(text), json_value_, kJsonArrayName);
}

std::unique_ptr<Accumulator> JsonArrayAccumulator::clone_box() const {
  return std::make_unique<JsonArrayAccumulator>(*this);
}

std::uint64_t JsonArrayAccumulator::retained_bytes() const { return RetainedBytes().values(values_).total(); }

// ---- JSON_GROUP_OBJECT and JSONB_OBJECT_AGG ----

JsonObjectAccumulator::JsonObjectAccumulator(bool distinct, bool json_value)
    : distinct_(distinct_set(distinct)), json_value_(json_value) {}

// A pair can arrive through update_values alone. The forms that carry a single value or sort keys
// are overridden to refuse, so none of them can store an entry.
ExecutorResult<void> JsonObjectAccumulator::update(const SqlValue*) {
  return std::unexpected(refused(kJsonObjectName, "requires two arguments"));
}

ExecutorResult<void> JsonObjectAccumulator::update_ordered(const SqlValue*, std::span<const SqlValue>) {
  return std::unexpected(refused(kJsonObjectName, "requires two arguments"));
}

ExecutorResult<void> JsonObjectAccumulator::update_ordered_values(std::span<const SqlValue>,
                                                                  std::span<const SqlValue>) {
  return std::unexpected(refused(kJsonObjectName, "requires two arguments"));
}

// The state length check serves here as the check of the row's argument count. A row with a NULL
// label is skipped before its value is looked at, while a NULL value under a real label is kept as
// an entry.
ExecutorResult<void> JsonObjectAccumulator::update_values(std::span<const SqlValue> values) {
  QUIVEL_TRY(check_state_length(kJsonObjectName, values, 2));
  const SqlValue& key = values[0];
  if (key.is_null()) return {};
  const auto* label = key.get_if<V::Text>();
  if (label == nullptr) {
    return std::unexpected(refused(kJsonObjectName, fmt::format("object label must be TEXT, found {}", key.type_name())));
  }
  // The label and value are encoded into one key, so DISTINCT applies to the pair: ("a", 1) and
  // ("a", 2) both stay, and a second ("a", 1) is dropped.
  if (distinct_) {
    std::string bytes;
    QUIVEL_TRY(encode_group_value(key, bytes));
    QUIVEL_TRY(encode_group_value(values[1], bytes));
    if (!distinct_->insert_bytes(std::move(bytes))) return {};
  }
  entries_.emplace_back(label->value, values[1]);
  return {};
}

ExecutorResult<std::vector<SqlValue>> JsonObjectAccumulator::state() const {
  std::string text = named_values_to_json(entries_);
  // The limit is tested on the finished text, and a text of exactly kMaxStateBytes still passes.
  // It bounds the exported state, not the entries held or the final result.
  if (text.size() > kMaxStateBytes) {
    return std::unexpected(refused(kJsonObjectName, fmt::format("partial state exceeds {} bytes", kMaxStateBytes)));
  }
  return std::vector<SqlValue>{V::text(std::move(text))};
}

ExecutorResult<void> JsonObjectAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length(kJsonObjectName, state, 1));
  const auto* text = state[0].get_if<V::Text>();
  if (text == nullptr) return std::unexpected(refused(kJsonObjectName, "partial state must be TEXT"));
  auto pairs = named_values_from_json(text->value);
  if (!pairs) return std::unexpected(refused(kJsonObjectName, "invalid state: " + pairs.error().to_string()));
  // One two-value row is reused for all pairs, which works because update_values copies what it
  // keeps. Replaying applies DISTINCT across the states; without it, repeated labels are all
  // added.
  SqlValue row[2];
  for (auto& [label, value] : *pairs) {
    row[0] = V::text(std::move(label));
    row[1] = std::move(value);
    QUIVEL_TRY(update_values(row));
  }
  return {};
}

ExecutorResult<SqlValue> JsonObjectAccumulator::finalize() const {
  // The encoder takes labels and values alternating in one list, hence two slots per entry: the
  // entries ("a", 1) and ("b", 2) become "a", 1, "b", 2.
  std::vector<SqlValue> flat;
  flat.reserve(2 * entries_.size());
  for (const auto& [label, value] : entries_) {
    flat.push_back(V::text(label));
    flat.push_back(value);
  }
  QUIVEL_TRY_ASSIGN(auto text, json::encode_object_pairs(flat, kJsonObjectName));
  return json_result(std::move(text), json_value_, kJsonObjectName);
}

std::unique_ptr<Accumulator> JsonObjectAccumulator::clone_box() const {
  return std::make_unique<JsonObjectAccumulator>(*this);
}

std::uint64_t JsonObjectAccumulator::retained_bytes() const {
  RetainedBytes bytes;
  for (const auto& [label, value] : entries_) bytes.text(label).value(value);
  return bytes.total();
}

}  // namespace quivel_sql::aggregate
