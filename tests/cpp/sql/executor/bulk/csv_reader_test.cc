// The CSV source of COPY FROM: records (quoting, line ends, positions,
// UTF-8), the conversion of one field to its column's type, and the rows
// and batches the loaders receive. Every record-level case also runs over
// a source that hands out one byte per read, so that each field, quote and
// line break meets a buffer boundary.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/typed_json.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/executor/bulk/csv_field.h"
#include "sql/executor/bulk/csv_reader.h"
#include "sql/executor/bulk/csv_record_reader.h"
#include "sql/executor/bulk/source_file.h"

namespace quivel_sql::bulk {
namespace {

using RT = ResolvedType;
using Records = std::vector<std::vector<std::string>>;

// Hands out `text` at most `chunk` bytes a read; then fails with `error`
// when one is given, else reports the end. Counts the reads made after it
// reported the end.
class TextSource final : public ByteSource {
 public:
  // The defaults give a source that ends normally and counts nothing. `reads_after_end` is only
  // borrowed, so the caller's counter has to outlive the source and whichever reader owns it.
  TextSource(std::string text, std::size_t chunk, std::optional<std::string> error = std::nullopt,
             int* reads_after_end = nullptr)
      : text_(std::move(text)), chunk_(chunk), error_(std::move(error)), reads_after_end_(reads_after_end) {}

  // Whether the source fails or ends is decided only once all text has been handed out, so a
  // reader sees every byte before the error. With an error set, each further read fails again and
  // the end is never reported.
  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override {
    if (pos_ == text_.size()) {
      if (error_) return std::unexpected(*error_);
      // The test comes before `ended_` is set, so the read that first reports the end is not
      // counted. Only a second or later read at the end raises the counter.
      if (ended_ && reads_after_end_ != nullptr) ++*reads_after_end_;
      ended_ = true;
      return 0;
    }
    // The smallest of three limits wins: the caller's room, the chunk size and the bytes left.
    // With a chunk of 1 and room for 8192, each read yields a single byte.
    const std::size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(out, text_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::optional<std::string> error_;
  // Not owned; null when the test does not count reads.
  int* reads_after_end_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// One MiB is more than any text in these tests, so with this chunk a read is limited only by the
// room the caller offers and by the text itself.
constexpr std::size_t kWhole = 1 << 20;
// The two extremes: reads as large as the caller asks for, and one byte at a time. A case that
// passes with the first but fails with the second points to state lost between reads.
constexpr std::size_t kChunks[] = {kWhole, 1};

std::unique_ptr<ByteSource> source(std::string text, std::size_t chunk = kWhole) {
  return std::make_unique<TextSource>(std::move(text), chunk);
}

// Every record, or the text of the first error.
std::expected<Records, std::string> read_all(std::string text, std::size_t chunk) {
  // A read has three outcomes: an error, false for the end of the input, and true for a record
  // whose fields can then be fetched. An error discards the records collected before it, so a
  // failing case compares only the message.
  CsvRecordReader reader(source(std::move(text), chunk));
  Records out;
  for (;;) {
    auto more = reader.read_record();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    std::vector<std::string>& record = out.emplace_back();
    // Each field becomes a string of its own, so the result does not depend on what the reader
    // keeps once it moves on to the next record.
    for (std::size_t i = 0; i < reader.field_count(); ++i) record.emplace_back(reader.field(i));
  }
}

// Folds success and failure into one string, which lets a single table expect either, such as
// "Integer(42)" or "error: bulk load error: ...". The prefix keeps a failure from being mistaken
// for a value's debug text.
std::string outcome(const ExecutorResult<SqlValue>& r) { return r ? r->debug_text() : "error: " + r.error().message(); }

std::string convert(std::string_view text, const ResolvedType& type) { return outcome(convert_csv_field(text, type)); }

// Takes the list by value so that each type can be moved out of it; `auto&` is needed for that, as
// a const reference would turn the move into a copy.
std::vector<catalog::ColumnMetadata> columns(std::vector<std::pair<std::string, ResolvedType>> list) {
  std::vector<catalog::ColumnMetadata> out;
  for (auto& [name, type] : list) out.push_back(catalog::ColumnMetadata::create(name, std::move(type)));
  return out;
}

// Builds a reader that is expected to succeed. EXPECT_TRUE records a failure but does not stop the
// caller, which then gets null, so every test checks the pointer before using it. Tests that want
// construction to fail call `CsvReader::from_reader` themselves.
std::unique_ptr<CsvReader> reader_over(std::string text, const std::vector<catalog::ColumnMetadata>& cols,
                                       bool header, std::size_t chunk = kWhole) {
  auto reader = CsvReader::from_reader(source(std::move(text), chunk), cols, header);
  EXPECT_TRUE(reader) << reader.error().message();
  return reader ? std::move(*reader) : nullptr;
}

// Each row as its values' debug texts joined with " | ", or the error.
std::vector<std::string> rows_of(const RowBatch& batch) {
  std::vector<std::string> out;
  for (const auto& row : batch) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + row[i].debug_text();
    out.push_back(line);
  }
  return out;
}

// All rows in batches of `max_rows`, or the first error's text.
std::expected<std::vector<std::string>, std::string> load(CsvReader& reader, std::size_t max_rows = 1024) {
  // The result of `next_batch` has two layers: the outer one holds an error, the inner one is
  // empty at the end of the input. Both must be checked before the double dereference. As in
  // `read_all`, an error drops the rows gathered so far.
  std::vector<std::string> out;
  for (;;) {
    auto batch = reader.next_batch(max_rows);
    if (!batch) return std::unexpected(batch.error().message());
    if (!*batch) return out;
    // The vector returned by `rows_of` lives until the loop ends, so its strings can be moved out
    // rather than copied.
    for (std::string& row : rows_of(**batch)) out.push_back(std::move(row));
  }
}

// Three dimensions, so a literal with any other number of elements must fail with "expected 3".
const RT kVector3 = RT::Vector{3, ast::VectorMetric::L2};

// ---------------------------------------------------------------------------

struct RecordCase {
  std::string name;
  std::string text;
  // One inner vector per record, holding the fields after quotes are removed and doubled quotes
  // are reduced to one.
  Records want;
};

TEST(CsvReaderRecords, QuotingLineEndsAndFieldCounts) {
  // At 20,000 bytes this field is longer than two buffers of 8192, so it cannot be held in one
  // fill and has to be carried over at least two refills.
  std::string long_plain(20'000, 'x');
  std::string long_quoted(9'000, 'q');
  // Inside quotes a comma and a line feed are data. The 9,000 byte field must come back in one
  // piece, which requires the reader to remember that it is inside quotes when the buffer is
  // refilled.
  long_quoted[4'000] = ',';
  long_quoted[8'191] = '\n';
  // Fills exactly one buffer, so the last read is short and the bytes of
  // the first read remain behind it.
  const std::string first_fill = "abcdefg," + std::string(8192 - 9, 'p') + "\n";
  std::string many_text;
  std::vector<std::string> many;
  // Builds f0 to f499 both as a list and as text. The comma goes before every field but the first,
  // because a trailing one would add an empty 501st field, as "a," does in the cases below.
  for (int i = 0; i < 500; ++i) {
    many.push_back("f" + std::to_string(i));
    many_text += (i ? "," : "") + many.back();
  }
  // Empty lines give no record whichever line break ends them, while a line holding one space
  // gives a record with one field. A quote opens a quoted field only as the field's first byte;
  // after the closing quote, further text is appended, so "ab" in quotes followed by cd reads as
  // abcd.
  const std::vector<RecordCase> cases = {
      {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CR LF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
      {"no final line break", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"empty lines give no record", "\n\r\n\ra\n\n\r\n\rb\r\n\n", {{"a"}, {"b"}}},
      {"empty input", "", {}},
      {"only line breaks", "\n\r\n\r", {}},
      {"a blank line is a record", " \n", {{" "}}},
      {"empty fields", "a,,b,\n,\n", {{"a", "", "b", ""}, {"", ""}}},
      {"separator before the end", "a,", {{"a", ""}}},
      {"no trimming", " a , b \t\n", {{" a ", " b \t"}}},
      {"any field count", "a,b,c\nd\ne,f\n", {{"a", "b", "c"}, {"d"}, {"e", "f"}}},
      {"quoted comma", "\"x,y\",z\n", {{"x,y", "z"}}},
      {"quoted line breaks", "\"1\n2\r\n3\r4\",z\n", {{"1\n2\r\n3\r4", "z"}}},
      {"doubled quotes", "\"he said \"\"hi\"\"\",\"\"\"\"\n", {{"he said \"hi\"", "\""}}},
      {"empty quoted field", "\"\"\n\"\",\"\"", {{""}, {"", ""}}},
      {"quote inside a plain field is text", "ab\"c,d\"\n", {{"ab\"c", "d\""}}},
      {"text after a closing quote is kept", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"space before a quote makes it text", " \"a,b\"\n", {{" \"a", "b\""}}},
      {"closing quote at the end of the input", "a,\"b\"", {{"a", "b"}}},
      {"multi-byte text", "\xc3\xa9,\xe2\x82\xac,\xf0\x9f\x98\x80\n",
       {{"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}}},
      {"fields longer than the buffer", long_plain + ",\"" + long_quoted + "\"\n", {{long_plain, long_quoted}}},
      {"many short fields", many_text + "\n" + many_text, {many, many}},
      {"short last read", first_fill + "xyz", {{"abcdefg", std::string(8192 - 9, 'p')}, {"xyz"}}},
  };
  for (const RecordCase& c : cases) {
    for (const std::size_t chunk : kChunks) {
      // Names the case and the read size in any failure below, since the same assertions serve
      // every pair of the two.
      SCOPED_TRACE(c.name + (chunk == 1 ? " (one byte a read)" : ""));
      auto got = read_all(c.text, chunk);
      // ASSERT leaves the whole test, so an unexpected read error also skips the remaining cases;
      // a mere difference in the fields does not.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CsvReaderRecords, PositionsOfEachRecord) {
  // Record 1 starts after an empty line and spans two lines; CR LF is one
  // line break, inside quotes too, and so is a lone CR.
  const std::string text = "h1,h2\n\n\"a\r\nb\",c\r\nd,e\rf";
  struct Position {
    // The record number counts from 0 and includes a header line, the line counts from 1, and the
    // byte is the offset of the record's first byte, also from 0.
    std::uint64_t number, line, byte;
    bool operator==(const Position&) const = default;
  };
  for (const std::size_t chunk : kChunks) {
    CsvRecordReader reader(source(text, chunk));
    std::vector<Position> got;
    for (;;) {
      auto more = reader.read_record();
      ASSERT_TRUE(more) << more.error();
      if (!*more) break;
      // The positions are taken after a successful read and describe the record just returned, not
      // the place where the reader stopped.
      got.push_back({reader.record_number(), reader.record_line(), reader.record_byte()});
    }
    const std::vector<Position> want = {{0, 1, 0}, {1, 3, 7}, {2, 5, 17}, {3, 6, 21}};
    EXPECT_TRUE(got == want) << "chunk " << chunk;
  }
}

TEST(CsvReaderRecords, InvalidUtf8NamesRecordLineFieldAndByte) {
  struct Case {
    std::string name;
    std::string text;
    // Where the record is. The byte given here is the start of the record in the input, not the
    // place of the bad byte.
    std::string position;
    // Where in the field the bad sequence starts, counted in bytes after quotes are removed: for a
    // quoted field holding a and then the bad byte the index is 1, although the input has a quote
    // in front.
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"invalid byte in a later record", "h\n\"x\ny\"\n1,ab\xff" "cd\n", "record 2 (line 4, field: 1, byte: 8)",
       "field 1 near byte index 2"},
      // Valid as a whole record, not as two fields.
      {"sequence cut by a separator", "\xc3,\xa9\n", "record 0 (line 1, field: 0, byte: 0)",
       "field 0 near byte index 0"},
      {"overlong encoding", "ok,a\xc0\xaf\n", "record 0 (line 1, field: 1, byte: 0)", "field 1 near byte index 1"},
      {"surrogate", "\xc3\xa9\xed\xa0\x80\n", "record 0 (line 1, field: 0, byte: 0)", "field 0 near byte index 2"},
      {"truncated at the end of the input", "a\n\xe2\x82", "record 1 (line 2, field: 0, byte: 2)",
       "field 0 near byte index 0"},
      {"inside a quoted field", "\"a\xfe\"\n", "record 0 (line 1, field: 0, byte: 0)", "field 0 near byte index 1"},
      // Reported before the quote that never closes.
      {"inside a quote left open", "a\nb,\"c\xfe\nd", "record 1 (line 2, field: 1, byte: 2)",
       "field 1 near byte index 1"},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : kChunks) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (one byte a read)" : ""));
      auto got = read_all(c.text, chunk);
      ASSERT_FALSE(got);
      // The whole message is compared, so any change to its wording or to the order of its parts
      // has to be made here too.
      EXPECT_EQ(got.error(), "CSV parse error: " + c.position + ": invalid utf-8: invalid UTF-8 in " + c.detail);
    }
  }
}

TEST(CsvReaderRecords, AnUnclosedQuoteFailsNamingTheLineItsRecordBeginsOn) {
  struct Case {
    std::string name;
    std::string text;
    // The line on which the unfinished record begins, counted from 1, even when the input goes on
    // for more lines after the opening quote.
    std::uint64_t line;
  };
  const std::vector<Case> cases = {
      {"in the only record", "a,\"bc\nd,e", 1},
      // Line breaks inside quotes and empty lines count; CR LF is one.
      {"after quoted line breaks and an empty line", "h\r\n\"x\r\ny\"\r\n\r\n1,\"open\r\nmore", 5},
      {"after lone CR line ends", "a\rb\rc,\"d\re", 3},
      {"a doubled quote last", "a\nb,\"c\"\"", 2},
      {"nothing after the quote", "a\n\"", 2},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : kChunks) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (one byte a read)" : ""));
      auto got = read_all(c.text, chunk);
      ASSERT_FALSE(got);
      // Unlike the UTF-8 error, this message has no "CSV parse error" prefix and gives neither
      // record number nor field.
      EXPECT_EQ(got.error(), "CSV input ended inside a quoted record starting at line " + std::to_string(c.line));
    }
  }
}

TEST(CsvReaderRecords, SourceErrorIsReportedAsTheSourceWroteIt) {
  // The error arrives after the c, in the middle of the second record. The first record is
  // complete and must still be delivered.
  CsvRecordReader reader(std::make_unique<TextSource>("a,b\nc", 1, "device unplugged"));
  auto first = reader.read_record();
  ASSERT_TRUE(first && *first);
  // The lone c must not come back as a last record without a line break: that is right at a real
  // end of input, but here the source failed before its end was known.
  auto second = reader.read_record();
  ASSERT_FALSE(second);
  // This layer adds nothing to the text. The "bulk load error: " prefix seen in the batch tests is
  // put on above it.
  EXPECT_EQ(second.error(), "device unplugged");
}

// ---------------------------------------------------------------------------

struct FieldCase {
  std::string text;
  RT type;
  std::string want;
};

// Uses EXPECT, so one wrong conversion does not hide the others. The message names the text and
// the type because the table rows have no names.
void expect_conversions(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    EXPECT_EQ(convert(c.text, c.type), c.want) << "'" << c.text << "' as " << c.type.debug_text();
  }
}

TEST(CsvReaderFields, Integers) {
  const std::string bad = "error: bulk load error: failed to parse value ";
  // Whitespace is trimmed from both ends, multi-byte Unicode spaces included, and the error quotes
  // the trimmed text: a field of blanks is reported as ''. One leading sign and any number of
  // leading zeros are accepted, so length alone must not count as overflow. The most negative
  // value needs care, because its magnitude is one more than the largest positive value.
  expect_conversions({
      {" 42 ", RT::Integer{}, "Integer(42)"},
      {"\xc2\xa0" "42\xe3\x80\x80", RT::Integer{}, "Integer(42)"},
      {"7\xe2\x80\xa9", RT::Integer{}, "Integer(7)"},
      {"\xe2\x80\x8a-7", RT::Integer{}, "Integer(-7)"},
      {"+7", RT::Integer{}, "Integer(7)"},
      {"-0", RT::Integer{}, "Integer(0)"},
      {"007", RT::Integer{}, "Integer(7)"},
      {"2147483647", RT::Integer{}, "Integer(2147483647)"},
      {"-2147483648", RT::Integer{}, "Integer(-2147483648)"},
      {"0000000000000000000000012", RT::Integer{}, "Integer(12)"},
      {"2147483648", RT::Integer{}, bad + "'2147483648' as Integer: number too large to fit in target type"},
      {"-2147483649", RT::Integer{}, bad + "'-2147483649' as Integer: number too small to fit in target type"},
      {"4_2", RT::Integer{}, bad + "'4_2' as Integer: invalid digit found in string"},
      {"0x10", RT::Integer{}, bad + "'0x10' as Integer: invalid digit found in string"},
      {"1.0", RT::Integer{}, bad + "'1.0' as Integer: invalid digit found in string"},
      {"+", RT::Integer{}, bad + "'+' as Integer: invalid digit found in string"},
      {"-", RT::Integer{}, bad + "'-' as Integer: invalid digit found in string"},
      {"+-1", RT::Integer{}, bad + "'+-1' as Integer: invalid digit found in string"},
      {"4 2", RT::Integer{}, bad + "'4 2' as Integer: invalid digit found in string"},
      // Read left to right: the digits overflow before the stray letter.
      {"99999999999x", RT::Integer{}, bad + "'99999999999x' as Integer: number too large to fit in target type"},
      {"9x9999999999", RT::Integer{}, bad + "'9x9999999999' as Integer: invalid digit found in string"},
      {"", RT::Integer{}, bad + "'' as Integer: cannot parse integer from empty string"},
      {" \t ", RT::Integer{}, bad + "'' as Integer: cannot parse integer from empty string"},
      {"9223372036854775807", RT::BigInt{}, "BigInt(9223372036854775807)"},
      {"-9223372036854775808", RT::BigInt{}, "BigInt(-9223372036854775808)"},
      {"9223372036854775808", RT::BigInt{},
       bad + "'9223372036854775808' as BigInt: number too large to fit in target type"},
      {"-9223372036854775809", RT::BigInt{},
       bad + "'-9223372036854775809' as BigInt: number too small to fit in target type"},
      {"12e3", RT::BigInt{}, bad + "'12e3' as BigInt: invalid digit found in string"},
      {"1700000000000000", RT::Timestamp{}, "Timestamp(1700000000000000)"},
      {"-1", RT::Timestamp{}, "Timestamp(-1)"},
      {"2024-01-01", RT::Timestamp{}, bad + "'2024-01-01' as Timestamp: invalid digit found in string"},
  });
}

TEST(CsvReaderFields, Floats) {
  const std::string bad = "error: bulk load error: failed to parse value ";
  // A number out of range is not an error: 1e400 becomes infinity and -1e-400 becomes negative
  // zero, keeping the sign. What fails is bad syntax, such as a number without digits, an exponent
  // without digits, hex notation or a suffix.
  expect_conversions({
      {"1.5", RT::Double{}, "Double(1.5)"},
      {" -2.5e3 ", RT::Double{}, "Double(-2500.0)"},
      {".5", RT::Double{}, "Double(0.5)"},
      {"5.", RT::Double{}, "Double(5.0)"},
      {"+1E-2", RT::Double{}, "Double(0.01)"},
      {"0.1", RT::Double{}, "Double(0.1)"},
      {"inf", RT::Double{}, "Double(inf)"},
      {"-Infinity", RT::Double{}, "Double(-inf)"},
      {"+INF", RT::Double{}, "Double(inf)"},
      {"NaN", RT::Double{}, "Double(NaN)"},
      {"1e400", RT::Double{}, "Double(inf)"},
      {"-1e400", RT::Double{}, "Double(-inf)"},
      {"1e-400", RT::Double{}, "Double(0.0)"},
      {"-1e-400", RT::Double{}, "Double(-0.0)"},
      {"0e999999999999", RT::Double{}, "Double(0.0)"},
      {".", RT::Double{}, bad + "'.' as Double: invalid float literal"},
      {"1e", RT::Double{}, bad + "'1e' as Double: invalid float literal"},
      {"e5", RT::Double{}, bad + "'e5' as Double: invalid float literal"},
      {".e5", RT::Double{}, bad + "'.e5' as Double: invalid float literal"},
      {"1.2.3", RT::Double{}, bad + "'1.2.3' as Double: invalid float literal"},
      {"1,5", RT::Double{}, bad + "'1,5' as Double: invalid float literal"},
      {"0x1p3", RT::Double{}, bad + "'0x1p3' as Double: invalid float literal"},
      {"nan(1)", RT::Double{}, bad + "'nan(1)' as Double: invalid float literal"},
      {"infinit", RT::Double{}, bad + "'infinit' as Double: invalid float literal"},
      {"--1", RT::Double{}, bad + "'--1' as Double: invalid float literal"},
      {"-", RT::Double{}, bad + "'-' as Double: invalid float literal"},
      {"", RT::Double{}, bad + "'' as Double: cannot parse float from empty string"},
      {"0.1", RT::Float{}, "Float(0.1)"},
      // Just above the midpoint between 1 and the next float: rounding
      // through a double would land on the midpoint and round to 1.
      {"1.00000005960464478", RT::Float{}, "Float(1.0000001)"},
      {"3.4028235e38", RT::Float{}, "Float(3.4028235e38)"},
      {"3.4028236e38", RT::Float{}, "Float(inf)"},
      {"-1e39", RT::Float{}, "Float(-inf)"},
      {"1e-45", RT::Float{}, "Float(1e-45)"},
      {"1e-50", RT::Float{}, "Float(0.0)"},
      {"-1e-50", RT::Float{}, "Float(-0.0)"},
      {"nan", RT::Float{}, "Float(NaN)"},
      {"1f", RT::Float{}, bad + "'1f' as Float: invalid float literal"},
      {"", RT::Float{}, bad + "'' as Float: cannot parse float from empty string"},
  });
}

TEST(CsvReaderFields, NullTextBlobAndBoolean) {
  const std::vector<RT> every = {RT::Integer{}, RT::BigInt{},  RT::Float{},  RT::Double{}, RT::Text{},
                                 RT::Blob{},    RT::Boolean{}, RT::Timestamp{}, RT::Date{}, RT::Time{},
                                 RT::Interval{}, RT::Decimal{10, 2}, RT::Json{}, RT::array(RT::Integer{}),
                                 RT::map(RT::Text{}, RT::Integer{}), RT::Struct{{{"a", RT::Integer{}}}}, kVector3,
                                 RT::Null{}};
  // The word null, in any letter case and with whitespace around it, gives a null value for every
  // type, before the type's own rules apply. A Text column therefore cannot receive the bare word
  // null as text.
  for (const RT& type : every) {
    for (const std::string_view text : {"NULL", "null", " Null ", "\tnUlL\r\n"}) {
      EXPECT_EQ(convert(text, type), "Null") << "'" << text << "' as " << type.debug_text();
    }
  }
  const std::string bad = "error: bulk load error: failed to parse value ";
  // An empty field is an empty text or blob, not a null. Blobs take the trimmed bytes as they
  // stand: a backslash followed by x41 gives the four bytes 92, 120, 52 and 49, with no escape
  // decoded. Booleans accept only lower-case true and false, or 1 and 0, although null ignores
  // case.
  expect_conversions({
      {"", RT::Text{}, "Text(\"\")"},
      {"  ", RT::Text{}, "Text(\"\")"},
      {"  two words  ", RT::Text{}, "Text(\"two words\")"},
      {"nullx", RT::Text{}, "Text(\"nullx\")"},
      {"'null'", RT::Text{}, "Text(\"'null'\")"},
      {"\xe2\x80\x83" "caf\xc3\xa9\xe2\x80\xa8", RT::Text{}, "Text(\"caf\xc3\xa9\")"},
      {"\\x41 ", RT::Blob{}, "Blob([92, 120, 52, 49])"},
      {"", RT::Blob{}, "Blob([])"},
      {"true", RT::Boolean{}, "Boolean(true)"},
      {" false ", RT::Boolean{}, "Boolean(false)"},
      {"1", RT::Boolean{}, "Boolean(true)"},
      {"0", RT::Boolean{}, "Boolean(false)"},
      {"TRUE", RT::Boolean{}, bad + "'TRUE' as Boolean: invalid boolean"},
      {"False", RT::Boolean{}, bad + "'False' as Boolean: invalid boolean"},
      {"yes", RT::Boolean{}, bad + "'yes' as Boolean: invalid boolean"},
      {"2", RT::Boolean{}, bad + "'2' as Boolean: invalid boolean"},
      {"", RT::Boolean{}, bad + "'' as Boolean: invalid boolean"},
      {"x", RT::Null{}, "Null"},
  });
}

TEST(CsvReaderFields, Vectors) {
  const std::string e = "error: bulk load error: ";
  // Brackets are stripped from both ends in any number and order, so unbalanced ones are accepted,
  // but one further inside stays and spoils its element. "[]" leaves nothing and is reported as
  // empty, while "[ ]" leaves a blank, which counts as one element that is not a number. Elements
  // follow the Float rules, so 1e39 becomes infinity. These errors do not quote the field.
  expect_conversions({
      {"[0.5,1.5,2.5]", kVector3, "Vector([0.5, 1.5, 2.5])"},
      {"[[1,2,3]]", kVector3, "Vector([1.0, 2.0, 3.0])"},
      {"1,2,3]", kVector3, "Vector([1.0, 2.0, 3.0])"},
      {"[1,2,3", kVector3, "Vector([1.0, 2.0, 3.0])"},
      {"1,2,3", kVector3, "Vector([1.0, 2.0, 3.0])"},
      {"][1,2,3[]", kVector3, "Vector([1.0, 2.0, 3.0])"},
      {" [ 1 , -2e1 ,\t.5 ] ", kVector3, "Vector([1.0, -20.0, 0.5])"},
      {"[inf,nan,1e39]", kVector3, "Vector([inf, NaN, inf])"},
      {"[]", kVector3, e + "vector literal cannot be empty"},
      {"[[]]][", kVector3, e + "vector literal cannot be empty"},
      {"", kVector3, e + "vector literal cannot be empty"},
      {"[ ]", kVector3, e + "invalid vector value: cannot parse float from empty string"},
      {"[1,2,]", kVector3, e + "invalid vector value: cannot parse float from empty string"},
      {"[1,x,3]", kVector3, e + "invalid vector value: invalid float literal"},
      {"[1,[2],3]", kVector3, e + "invalid vector value: invalid float literal"},
      {"[0.5,1.5]", kVector3, e + "vector dimension mismatch: expected 3, got 2"},
      {"[1,2,3,4]", kVector3, e + "vector dimension mismatch: expected 3, got 4"},
      {"2", kVector3, e + "vector dimension mismatch: expected 3, got 1"},
  });
}

// The CAST from TEXT and the typed JSON reader decide these types; their
// results and errors come back as they made them, on the trimmed text.
TEST(CsvReaderFields, DelegatedTypes) {
  // Dates are days since 1970-01-01 and times are microseconds since midnight: 12:30 is 45,000
  // seconds, hence 45000000000. The decimal 12.345 is rounded to the column's scale of 2, giving
  // coefficient 1235, and the JSON text comes back compact with its keys sorted.
  const std::vector<FieldCase> values = {
      {" 2024-03-01 ", RT::Date{}, "Date(19783)"},
      {"12:30:00", RT::Time{}, "Time(45000000000)"},
      {"12.345", RT::Decimal{10, 2}, "Decimal(DecimalValue { coefficient: 1235, scale: 2 })"},
      {" {\"b\": 1, \"a\": [true]} ", RT::Json{}, "Json(JsonValue(\"{\\\"a\\\":[true],\\\"b\\\":1}\"))"},
      {"[1, 2, null]", RT::array(RT::Integer{}), "Array([Integer(1), Integer(2), Null])"},
      {"{\"k\": 5}", RT::map(RT::Text{}, RT::Integer{}), "Map([(Text(\"k\"), Integer(5))])"},
      {"{\"a\": 1}", RT::Struct{{{"a", RT::Integer{}}}}, "Struct([(\"a\", Integer(1))])"},
  };
  expect_conversions(values);

  struct Delegated {
    std::string text;
    RT type;
  };
  const std::vector<Delegated> compared = {
      {"2024-13-01", RT::Date{}},       {"25:00", RT::Time{}},        {"soon", RT::Interval{}},
      {"1 day", RT::Interval{}},        {"12.3.4", RT::Decimal{10, 2}}, {"123456789012", RT::Decimal{10, 2}},
      {"{\"a\":", RT::Json{}},          {"", RT::Date{}},
  };
  // The expected result is taken from the cast itself, so these cases hold whether the cast
  // succeeds or fails and need no copy of its messages. The field is padded with spaces and the
  // direct call is not, which shows that the cast receives the trimmed text.
  for (const Delegated& d : compared) {
    const ExecutorResult<SqlValue> direct = evaluator::coerce_value_depth(SqlValue::text(d.text), d.type, 0);
    EXPECT_EQ(convert(" " + d.text + " ", d.type), outcome(direct)) << d.text;
  }
  const std::vector<Delegated> nested = {
      {"[1,", RT::array(RT::Integer{})},
      {"[\"a\"]", RT::array(RT::Integer{})},
      {"[1]", RT::map(RT::Text{}, RT::Integer{})},
      {"{\"a\": \"x\"}", RT::Struct{{{"a", RT::Integer{}}}}},
  };
  for (const Delegated& d : nested) {
    const ExecutorResult<SqlValue> direct = evaluator::nested::parse_typed_json(d.text, d.type);
    // Makes sure the text really is rejected; otherwise the next check would compare two values
    // and say nothing about how errors are passed on.
    ASSERT_FALSE(direct) << d.text;
    EXPECT_EQ(convert("\t" + d.text, d.type), outcome(direct)) << d.text;
  }
}

// ---------------------------------------------------------------------------

TEST(CsvReaderBatches, RowsOfEveryBenchmarkTypeAcrossBatches) {
  const auto cols = columns({{"i", RT::Integer{}},
                             {"b", RT::BigInt{}},
                             {"d", RT::Double{}},
                             {"t", RT::Text{}},
                             {"f", RT::Boolean{}},
                             {"day", RT::Date{}}});
  // Mixes CR LF with LF, has an empty line between records and ends without a line break. In the
  // third record the first field is a quoted null, and the fourth has a space before its quote.
  const std::string text =
      "i,b,d,t,f,day\r\n"
      "1,10000000000,0.25,plain,true,1970-01-02\r\n"
      "2,-5,1e3,\"quoted, with comma\",0,2024-03-01\r\n"
      "\r\n"
      "\"null\",NULL,Null, \"NULL\" ,false,null\n"
      "4,4,4,\"multi\nline \"\"text\"\"\",1,2000-01-01\n"
      "5,5,5,,true,1969-12-31";
  // Quoting does not protect the word null: the quotes are gone before conversion, so the first
  // field of the third row is Null. Its fourth field does not begin with a quote, so the quote
  // marks are kept as text and, after trimming, it is no longer the word null.
  const std::vector<std::string> want = {
      "Integer(1) | BigInt(10000000000) | Double(0.25) | Text(\"plain\") | Boolean(true) | Date(1)",
      "Integer(2) | BigInt(-5) | Double(1000.0) | Text(\"quoted, with comma\") | Boolean(false) | Date(19783)",
      "Null | Null | Null | Text(\"\\\"NULL\\\"\") | Boolean(false) | Null",
      "Integer(4) | BigInt(4) | Double(4.0) | Text(\"multi\\nline \\\"text\\\"\") | Boolean(true) | Date(10957)",
      "Integer(5) | BigInt(5) | Double(5.0) | Text(\"\") | Boolean(true) | Date(-1)",
  };
  for (const std::size_t chunk : kChunks) {
    // Five rows come out as five batches of one, as batches of 2, 2 and 1, or as a single batch of
    // five. The joined rows must be the same each time.
    for (const std::size_t max_rows : {std::size_t{1}, std::size_t{2}, std::size_t{1024}}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << ", batches of " << max_rows);
      auto reader = reader_over(text, cols, true, chunk);
      ASSERT_TRUE(reader);
      std::vector<std::string> got;
      std::vector<std::size_t> sizes;
      for (;;) {
        auto batch = reader->next_batch(max_rows);
        ASSERT_TRUE(batch) << batch.error().message();
        if (!*batch) break;
        sizes.push_back((*batch)->size());
        for (std::string& row : rows_of(**batch)) got.push_back(std::move(row));
      }
      EXPECT_EQ(got, want);
      // Only the last batch may be short. Writing the bound as `i + 1 < size` also avoids unsigned
      // wrap-around when there are no batches.
      for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], max_rows);
      EXPECT_FALSE(*reader->next_batch(max_rows)) << "the end stays the end";
    }
  }
}

TEST(CsvReaderBatches, ZeroRowsAskedReadsNothing) {
  auto reader = reader_over("1\n2\n", columns({{"v", RT::Integer{}}}), false);
  ASSERT_TRUE(reader);
  // Asking for no rows gives the same empty result as the end of the input, so a caller cannot
  // tell the two apart. It must not use up a row or mark the reader as finished: the load that
  // follows still returns both rows.
  auto none = reader->next_batch(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(load(*reader), (std::vector<std::string>{"Integer(1)", "Integer(2)"}));
}

TEST(CsvReaderBatches, SourceIsNotReadAgainAfterItsEnd) {
  // Declared before the reader so that it outlives the source, which keeps a pointer to it.
  int reads_after_end = 0;
  auto made = CsvReader::from_reader(std::make_unique<TextSource>("1\n", kWhole, std::nullopt, &reads_after_end),
                                     columns({{"v", RT::Integer{}}}), false);
  ASSERT_TRUE(made);
  EXPECT_EQ(load(**made), std::vector<std::string>{"Integer(1)"});
  // `load` has already run to the end. Further calls must answer from what the reader remembers,
  // as asking the source again would raise the counter.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(*(*made)->next_batch(10));
  EXPECT_EQ(reads_after_end, 0);
}

TEST(CsvReaderBatches, HeaderNamesTheSchema) {
  const auto cols = columns({{"id", RT::Integer{}}, {"name", RT::Text{}}, {"v", RT::Double{}}});
  struct Case {
    std::string text;
    bool header;
    // One entry per table column: the header's name at that position, or nothing when there is no
    // header or it is too short.
    std::vector<std::optional<std::string>> names;
    std::vector<std::string> rows;
  };
  // Header names match columns by position only. Names beyond the table's columns are dropped
  // without an error, missing ones stay empty, and the spaces in " name " are kept, although field
  // values are trimmed. Empty lines before the header are skipped.
  const std::vector<Case> cases = {
      {"id,name,v\n1,a,2\n", true, {"id", "name", "v"}, {"Integer(1) | Text(\"a\") | Double(2.0)"}},
      // Kept as written: checking the names against the table is the
      // caller's.
      {"ID, name ,\"v\"\n", true, {"ID", " name ", "v"}, {}},
      {"id,name\n", true, {"id", "name", std::nullopt}, {}},
      {"id,name,v,extra\n", true, {"id", "name", "v"}, {}},
      {"", true, {std::nullopt, std::nullopt, std::nullopt}, {}},
      {"\n\nid,name,v", true, {"id", "name", "v"}, {}},
      {"1,a,2\n", false, {std::nullopt, std::nullopt, std::nullopt}, {"Integer(1) | Text(\"a\") | Double(2.0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = reader_over(c.text, cols, c.header);
    ASSERT_TRUE(reader);
    // The schema follows the table's columns, not the header's length. This has to hold before the
    // loop indexes it.
    ASSERT_EQ(reader->schema().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(reader->schema()[i].name, c.names[i]) << i;
      // The type comes from the table's column, with or without a header.
      EXPECT_EQ(reader->schema()[i].type, std::optional<RT>(cols[i].data_type)) << i;
    }
    auto first = reader->next_batch(10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->has_value(), !c.rows.empty()) << "a header alone yields no batch";
    if (*first) {
      EXPECT_EQ(rows_of(**first), c.rows);
    }
  }
}

TEST(CsvReaderBatches, FieldCountAndVectorJoin) {
  const auto plain = columns({{"id", RT::Integer{}}, {"name", RT::Text{}}});
  const auto with_vector = columns({{"id", RT::Integer{}}, {"v", kVector3}});
  const auto vector_first = columns({{"v", RT::Vector{2, ast::VectorMetric::Cosine}}, {"id", RT::Integer{}}});
  const auto only_vector = columns({{"v", kVector3}});
  struct Case {
    std::string text;
    // Points at one of the column lists above, which live as long as the cases do.
    const std::vector<catalog::ColumnMetadata>* cols;
    std::expected<std::vector<std::string>, std::string> want;
  };
  const std::string e = "bulk load error: ";
  // With two columns, 1,[0.5,1.5,2.5] is read as four fields. When the last column is a VECTOR,
  // everything from the second field on is joined with commas again, giving [0.5,1.5,2.5], the
  // same as the quoted form. A row with too few fields is still a count mismatch, and so is any
  // extra field when the vector is not last.
  const std::vector<Case> cases = {
      {"1\n", &plain, std::unexpected(e + "column count mismatch in row: expected 2, got 1")},
      {"1,a,b\n", &plain, std::unexpected(e + "column count mismatch in row: expected 2, got 3")},
      {"1,[0.5,1.5,2.5]\n", &with_vector, std::vector<std::string>{"Integer(1) | Vector([0.5, 1.5, 2.5])"}},
      {"1,\"[0.5,1.5,2.5]\"\n", &with_vector, std::vector<std::string>{"Integer(1) | Vector([0.5, 1.5, 2.5])"}},
      {"1,[0.5,1.5]\n", &with_vector, std::unexpected(e + "vector dimension mismatch: expected 3, got 2")},
      {"1,[]\n", &with_vector, std::unexpected(e + "vector literal cannot be empty")},
      {"1,2\n", &with_vector, std::unexpected(e + "vector dimension mismatch: expected 3, got 1")},
      {"1\n", &with_vector, std::unexpected(e + "column count mismatch in row: expected 2, got 1")},
      {"[1,2,3]\n", &only_vector, std::vector<std::string>{"Vector([1.0, 2.0, 3.0])"}},
      // Only a last VECTOR column takes the extra fields.
      {"[1,2],3\n", &vector_first, std::unexpected(e + "column count mismatch in row: expected 2, got 3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = reader_over(c.text, *c.cols, false);
    ASSERT_TRUE(reader);
    EXPECT_EQ(load(*reader), c.want);
  }
}

TEST(CsvReaderBatches, FailingRowEndsTheCallWithItsError) {
  const auto cols = columns({{"id", RT::Integer{}}, {"ok", RT::Boolean{}}});
  auto reader = reader_over("1,true\n2,false\n3,TRUE\n4,true\n", cols, false);
  ASSERT_TRUE(reader);
  // The bad value in row 3 does not disturb a batch that is full before that row is reached.
  auto first = reader->next_batch(1);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(rows_of(**first), std::vector<std::string>{"Integer(1) | Boolean(true)"});
  // Row 2 converts, then row 3 fails the call: nothing of it is returned.
  auto second = reader->next_batch(10);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "bulk load error: failed to parse value 'TRUE' as Boolean: invalid boolean");
}

TEST(CsvReaderBatches, ReadErrorsReachTheCallerAsBulkLoad) {
  const auto cols = columns({{"id", RT::Integer{}}, {"name", RT::Text{}}});
  {
    auto reader = reader_over("id,name\n1,ok\n2,ab\xff" "cd\n", cols, true);
    ASSERT_TRUE(reader);
    auto batch = reader->next_batch(10);
    ASSERT_FALSE(batch);
    // Checks the kind of error as well as its text, so that a caller can tell a bulk load failure
    // from others without parsing the message.
    EXPECT_TRUE(batch.error().is<ExecutorError::BulkLoad>());
    EXPECT_EQ(batch.error().message(),
              "bulk load error: CSV parse error: record 2 (line 3, field: 1, byte: 13): invalid utf-8: invalid UTF-8 "
              "in field 1 near byte index 2");
  }
  {
    // The header is read while the reader is being made, so a bad header fails there and no reader
    // is returned.
    auto reader = CsvReader::from_reader(source("id,n\xe9me\n"), cols, true);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(),
              "bulk load error: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 "
              "in field 1 near byte index 1");
  }
  {
    // The same holds for a source that fails partway through the header line.
    auto reader = CsvReader::from_reader(std::make_unique<TextSource>("id,na", 1, "connection reset"), cols, true);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), "bulk load error: connection reset");
  }
  {
    // Without a header the reader is made successfully and the failure shows up in the first
    // batch. The rows 1,a and 2,b are complete by then, but the batch of 10 is not full, so the
    // call returns the error instead of them.
    auto made = CsvReader::from_reader(std::make_unique<TextSource>("1,a\n2,b\n3", 4, "connection reset"), cols, false);
    ASSERT_TRUE(made);
    auto batch = (*made)->next_batch(10);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "bulk load error: connection reset");
  }
}

TEST(CsvReaderBatches, OpenReadsTheGivenDescriptorAndClosesIt) {
  // Has to be a writable array, because mkstemp replaces the six X characters in place.
  char path[] = "/tmp/quivel_csv_reader_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "id,name\n7,seven\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write leaves the descriptor's offset at the end of the file. Without the rewind the reader
  // would find no input.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ::unlink(path);
  {
    // The path is already unlinked, so the reader can reach the data only through the descriptor.
    // The inner block destroys the reader before the check below.
    auto reader = CsvReader::open(SourceFile(fd), columns({{"id", RT::Integer{}}, {"name", RT::Text{}}}), true);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ((*reader)->schema()[1].name, std::optional<std::string>("name"));
    EXPECT_EQ(load(**reader), std::vector<std::string>{"Integer(7) | Text(\"seven\")"});
  }
  // F_GETFD fails with -1 on a closed descriptor. Nothing may open a file between the end of the
  // block and this line, as the system could hand out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the reader owned the descriptor";
}

}  // namespace
}  // namespace quivel_sql::bulk
