/*
 * Renders the string, date-time and list functions for the expression debug form. ExprFunction
 * writes the family name and an opening parenthesis, lets the family's append_debug write the
 * function, then closes the parenthesis. Functions without arguments appear as a bare name, those
 * with arguments as a record. Everything is appended to one string, in the order of the calls.
 */
#include "dataframe/expr_function.h"

#include "dataframe/expr_debug.h"

namespace quivel_dataframe {

// These spellings reach users through the names of unaliased output columns, so changing one
// renames such columns.
void StringFunction::append_debug(std::string& out) const {
  using F = StringFunction;
  std::visit(quivel_core::Overloaded{
                 [&](const F::ToLowercase&) { out += "ToLowercase"; },
                 [&](const F::ToUppercase&) { out += "ToUppercase"; },
                 [&](const F::Contains& f) {
                   debug::Record r(out, "Contains");
                   debug::text(r.field("pattern"), f.pattern);
                   r.finish();
                 },
                 [&](const F::Replace& f) {
                   debug::Record r(out, "Replace");
                   debug::text(r.field("pattern"), f.pattern);
                   debug::text(r.field("replacement"), f.replacement);
                   r.finish();
                 },
                 [&](const F::StripChars& f) {
                   debug::Record r(out, "StripChars");
                   // Keeps an absent set of characters apart from a given one: chars: None against
                   // chars: Some("xy").
                   debug::optional_text(r.field("chars"), f.chars);
                   r.finish();
                 },
                 [&](const F::Split& f) {
                   debug::Record r(out, "Split");
                   debug::text(r.field("separator"), f.separator);
                   r.finish();
                 },
                 [&](const F::LenChars&) { out += "LenChars"; },
                 [&](const F::Extract& f) {
                   debug::Record r(out, "Extract");
                   debug::text(r.field("pattern"), f.pattern);
                   // The group number is written bare, without quotes, as in Extract { pattern:
                   // "a(b)", capture_group: 1 }.
                   r.field("capture_group") += std::to_string(f.capture_group);
                   r.finish();
                 },
             },
             v_);
}

// The functions that take no argument render as just their names. ConvertTimeZone writes both
// offsets as the quoted texts it was given, without parsing or normalising them.
void DatetimeFunction::append_debug(std::string& out) const {
  using F = DatetimeFunction;
  std::visit(quivel_core::Overloaded{
                 [&](const F::Year&) { out += "Year"; },
                 [&](const F::Month&) { out += "Month"; },
                 [&](const F::Day&) { out += "Day"; },
                 [&](const F::Weekday&) { out += "Weekday"; },
                 [&](const F::ToString&) { out += "ToString"; },
                 [&](const F::ConvertTimeZone& f) {
                   debug::Record r(out, "ConvertTimeZone");
                   debug::text(r.field("from_offset"), f.from_offset);
                   debug::text(r.field("to_offset"), f.to_offset);
                   r.finish();
                 },
             },
             v_);
}

void ListFunction::append_debug(std::string& out) const {
  using F = ListFunction;
  std::visit(quivel_core::Overloaded{
                 [&](const F::Join& f) {
                   debug::Record r(out, "Join");
                   debug::text(r.field("separator"), f.separator);
                   // A Join without a null value shows null_value: None; one with the text "-"
                   // shows null_value: Some("-").
                   debug::optional_text(r.field("null_value"), f.null_value);
                   r.finish();
                 },
                 [&](const F::Len&) { out += "Len"; },
                 [&](const F::Contains& f) {
                   // The string family has a Contains too; the List( or String( prefix and the
                   // field name, `value` here and `pattern` there, tell the two renderings apart.
                   debug::Record r(out, "Contains");
                   debug::text(r.field("value"), f.value);
                   r.finish();
                 },
             },
             v_);
}

// Adds the family around the function's own text, so lower-casing renders as String(ToLowercase).
// The closing parenthesis must follow the nested call, since both write to the same string.
void ExprFunction::append_debug(std::string& out) const {
  std::visit(quivel_core::Overloaded{
                 [&](const StringFunction& f) {
                   out += "String(";
                   f.append_debug(out);
                   out += ')';
                 },
                 [&](const DatetimeFunction& f) {
                   out += "Datetime(";
                   f.append_debug(out);
                   out += ')';
                 },
                 [&](const ListFunction& f) {
                   out += "List(";
                   f.append_debug(out);
                   out += ')';
                 },
             },
             v_);
}

}  // namespace quivel_dataframe
