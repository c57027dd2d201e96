// Built and run at configure time against the pyarrow wheel: writes a small
// table of strings (std::string crosses the library boundary, the usual
// victim of a C++ ABI mismatch), integers with a null, and a schema with
// metadata to a Parquet file, reads it back and compares. Exit status 0
// means the libraries work with this compiler.

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <iostream>

namespace {

arrow::Status round_trip(const std::string& path) {
  arrow::StringBuilder names;
  ARROW_RETURN_NOT_OK(names.AppendValues({"a long text that is not stored inline", "b", ""}));
  arrow::Int64Builder numbers;
  ARROW_RETURN_NOT_OK(numbers.Append(7));
  ARROW_RETURN_NOT_OK(numbers.AppendNull());
  ARROW_RETURN_NOT_OK(numbers.Append(-9));
  ARROW_ASSIGN_OR_RAISE(auto name_array, names.Finish());
  ARROW_ASSIGN_OR_RAISE(auto number_array, numbers.Finish());
  auto schema = arrow::schema({arrow::field("name", arrow::utf8()), arrow::field("n", arrow::int64())},
                              arrow::key_value_metadata({"k"}, {"v"}));
  auto table = arrow::Table::Make(schema, {name_array, number_array});

  ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::FileOutputStream::Open(path));
  ARROW_RETURN_NOT_OK(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 2));
  ARROW_RETURN_NOT_OK(sink->Close());

  ARROW_ASSIGN_OR_RAISE(auto source, arrow::io::ReadableFile::Open(path));
  ARROW_ASSIGN_OR_RAISE(auto reader, parquet::arrow::OpenFile(source, arrow::default_memory_pool()));
  std::shared_ptr<arrow::Table> back;
  ARROW_ASSIGN_OR_RAISE(back, reader->ReadTable());
  ARROW_ASSIGN_OR_RAISE(auto combined, back->CombineChunks());
  if (!combined->Equals(*table)) {
    return arrow::Status::Invalid("read back ", combined->ToString(), " instead of ", table->ToString());
  }
  return arrow::Status::OK();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: arrow_abi_check FILE\n";
    return 2;
  }
  arrow::Status status = round_trip(argv[1]);
  if (!status.ok()) {
    std::cerr << status.ToString() << "\n";
    return 1;
  }
  return 0;
}
