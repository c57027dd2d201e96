/*
 * Reads and writes catalog tables as Parquet through Polars. `scan_table` and `write_table` check
 * their arguments, look the table up in the store, settle the storage options and then call Polars
 * on the table's location. Each write passes through `write_location`, which holds a mutex for
 * that location across reading, combining and writing, and then through `write_frame`, which
 * replaces a local file by renaming a temporary one over it. The interpreter lock is given up for
 * waiting on that mutex, for syncing to disk and for the full store calls, and taken back before
 * Python is touched again. The mutex table and the temporary-name counter are shared by the whole
 * process, the Polars lookups by one thread.
 */
#include "py/catalog/table_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "embedded/catalog_store.h"
#include "py/catalog/checks.h"
#include "py/catalog/credentials.h"
#include "py/catalog/models.h"
#include "py/error.h"
#include "py/gil.h"

namespace quivel_py::catalog {

namespace {

namespace nb = nanobind;
using error::checked;
using error::value_or_raise;
using Store = quivel_embedded::catalog::Catalog;
using E = quivel_embedded::Error;

[[noreturn]] void raise(error::Kind kind, std::string first = {}) {
  throw error::from(error::QuivelError{kind, std::move(first), {}});
}

// ---- Polars, per thread ----

// Both caches live in the thread state's dict, which the interpreter
// clears when the thread ends; a C++ thread_local holding a Python object
// would outlive the interpreter's view of it.
constexpr const char* kPolarsAvailable = "quivel.POLARS_AVAILABLE";
constexpr const char* kPolarsScanParquet = "quivel.POLARS_SCAN_PARQUET";

PyObject* thread_dict() {
  PyObject* dict = PyThreadState_GetDict();
  // This call returns null without setting a Python exception, so there is no pending error to
  // pass on and a fault is reported instead.
  if (dict == nullptr) error::internal_fault("the interpreter gave no thread state dict");
  return dict;
}

nb::object import_polars() { return checked(PyImport_ImportModule("polars")); }

// write_table's check: the import is tried once per thread, and a failure
// is final there.
void require_polars() {
  PyObject* dict = thread_dict();
  PyObject* known = PyDict_GetItemString(dict, kPolarsAvailable);  // borrowed
  if (known == nullptr) {
    PyObject* module = PyImport_ImportModule("polars");
    // Whatever made the import fail is dropped, not just a missing module; the caller sees
    // PolarsMissing in each case.
    if (module == nullptr) PyErr_Clear();
    // The reference can go at once, as `sys.modules` keeps an imported module alive. Below,
    // `module` is merely compared with null.
    Py_XDECREF(module);
    known = module != nullptr ? Py_True : Py_False;
    if (PyDict_SetItemString(dict, kPolarsAvailable, known) != 0) error::throw_current();
  }
  // The cached value is one of the two bool singletons, so comparing pointers is enough.
  if (known != Py_True) raise(error::Kind::PolarsMissing);
}

// scan_table's function: fetched once per thread; a failed fetch is tried
// again on the next call.
nb::object scan_parquet_function() {
  PyObject* dict = thread_dict();
  // The dict lookup gives a borrowed reference; the caller gets one of its own, which stays valid
  // whatever happens to the dict.
  if (PyObject* cached = PyDict_GetItemString(dict, kPolarsScanParquet)) return nb::borrow(cached);
  PyObject* module = PyImport_ImportModule("polars");
  // A failed import leaves the cache empty, which is what lets a later call try again. A Polars
  // without `scan_parquet` is a different case: the AttributeError from the lookup below reaches
  // the caller unchanged.
  if (module == nullptr) {
    PyErr_Clear();
    raise(error::Kind::PolarsMissing);
  }
  nb::object polars = nb::steal(module);
  nb::object scan = checked(PyObject_GetAttrString(polars.ptr(), "scan_parquet"));
  if (PyDict_SetItemString(dict, kPolarsScanParquet, scan.ptr()) != 0) error::throw_current();
  return scan;
}

// ---- calls ----

nb::object str_of(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Options reach Polars as its one `storage_options` keyword; without any
// the call is the location alone.
nb::object call_with_location(PyObject* callable, std::string_view location, const StorageOptions& options) {
  // The tuple takes its own reference to the string, so the temporary may go at the end of the
  // statement.
  nb::object args = checked(PyTuple_Pack(1, str_of(location).ptr()));
  nb::object kwargs;
  if (!options.empty()) {
    kwargs = checked(PyDict_New());
    if (PyDict_SetItemString(kwargs.ptr(), "storage_options", options_dict(options).ptr()) != 0) {
      error::throw_current();
    }
  }
  // A null here means no keywords at all, so a callable that does not know `storage_options` can
  // still be called when there are no options.
  return checked(PyObject_Call(callable, args.ptr(), kwargs.is_valid() ? kwargs.ptr() : nullptr));
}

nb::object method_with_location(PyObject* object, const char* method, std::string_view location,
                                const StorageOptions& options) {
  nb::object bound = checked(PyObject_GetAttrString(object, method));
  return call_with_location(bound.ptr(), location, options);
}

// The lazy scan is collected before returning, so the old rows are in memory by the time the
// caller replaces the file they came from. If there is nothing to read at the location, the Polars
// error goes to the caller.
nb::object read_existing(PyObject* polars, std::string_view location, const StorageOptions& options) {
  nb::object scan = checked(PyObject_GetAttrString(polars, "scan_parquet"));
  nb::object lazy = call_with_location(scan.ptr(), location, options);
  return checked(PyObject_CallMethod(lazy.ptr(), "collect", nullptr));
}

// The rows of `first` come before those of `second`. PyList_SET_ITEM takes over a reference and
// the callers keep theirs, hence the new ones.
nb::object concat(PyObject* polars, PyObject* first, PyObject* second) {
  nb::object frames = checked(PyList_New(2));
  PyList_SET_ITEM(frames.ptr(), 0, Py_NewRef(first));
  PyList_SET_ITEM(frames.ptr(), 1, Py_NewRef(second));
  return checked(PyObject_CallMethod(polars, "concat", "O", frames.ptr()));
}

// ---- writing one location ----

// One mutex per file (or remote object), for the life of the process.
std::shared_ptr<std::mutex> location_mutex(const std::string& key) {
  // Guards the table of mutexes and nothing else: it is released on return, before anyone waits
  // for a location's own mutex, so a long write to one location does not hold up lookups for
  // others.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> mutexes;
  std::lock_guard lock(mu);
  auto& entry = mutexes[key];
  // Indexing adds a null entry for a key seen for the first time; later callers with that key get
  // the same mutex.
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

[[noreturn]] void raise_os_error(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  error::throw_current();
}

// A failed step on a local file, in the words of the step: its text names
// the file.
[[noreturn]] void raise_os_error(const quivel_core::Error& failed) {
  const auto* io = failed.get_if<quivel_core::Error::Io>();
  raise_os_error(io != nullptr ? io->error.text : failed.message());
}

std::filesystem::path local_path(std::string_view location) {
  constexpr std::string_view kFile = "file://";
  if (location.size() >= kFile.size()) {
    bool scheme = true;
    for (std::size_t i = 0; i < kFile.size(); ++i) {
      const char ch = location[i];
      const char lower = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
      scheme = scheme && lower == kFile[i];
    }
    if (scheme) location.remove_prefix(kFile.size());
  }
  return std::filesystem::path(std::string(location));
}

// The file a local table lives in. Its links are followed so that a write
// replaces the file they lead to and leaves them links; the key spells that
// file one way whatever the location's spelling ("file://", ".", "..",
// links among its folders, relative or absolute), so that all its writers
// take turns. The file itself may not exist yet.
struct LocalFile {
  // The place to write to, with links followed. `key` serves for choosing the mutex and is not
  // opened or written.
  std::filesystem::path path;
  std::string key;
};

LocalFile local_file(std::string_view location) {
  auto followed = quivel_core::follow_symlinks(local_path(location));
  if (!followed) raise_os_error(followed.error());
  std::error_code failed;
  // Made absolute first because `weakly_canonical` can leave a path relative when none of its
  // leading folders exist, and then one file could have two keys. It resolves the part that exists
  // and tidies the rest, which is why a file yet to be created has a key too.
  std::filesystem::path absolute = std::filesystem::absolute(*followed, failed);
  std::filesystem::path canonical;
  if (!failed) canonical = std::filesystem::weakly_canonical(absolute, failed);
  // One test covers both steps, as the second is skipped once the first has failed.
  if (failed) raise_os_error(quivel_core::io_error_at(*followed, failed));
  return LocalFile{*std::move(followed), canonical.string()};
}

// Lies in the target's own folder because a rename is atomic only within one file system. The
// process id keeps processes apart and the atomic counter keeps threads and repeated writes apart:
// for "/data/t.parquet" in process 41 the first name is "/data/.t.parquet.41-0.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter++);
  return target.parent_path() / name;
}

quivel_core::Result<void> sync_file_at(const std::filesystem::path& path) {
  // Polars wrote the file by its path and left no descriptor here, so it is opened again just for
  // the sync. Reading rights are enough for that.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quivel_core::fail(quivel_core::io_error_from_errno(path));
  // The outcome is stored before the descriptor is closed, so the close happens on success and
  // failure alike and cannot disturb the error read from the sync.
  auto synced = quivel_core::naming_path(quivel_core::sync_all(fd), path);
  ::close(fd);
  return synced;
}

// Puts the written temporary file in the target's place so that a power
// loss at any moment leaves the old rows or the new ones: its bytes reach
// the disk before the rename can, and the rename is made durable by
// syncing the folder before the write counts as done.
quivel_core::Result<void> replace_durably(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (auto synced = sync_file_at(temporary); !synced) return synced;
  std::error_code failed;
  std::filesystem::rename(temporary, target, failed);
  if (failed) {
    return quivel_core::fail(quivel_core::Error::Io{
        quivel_core::IoError{failed, fmt::format("cannot replace {}: {}", target.string(), failed.message())}});
  }
  // A bare name such as "t.parquet" has an empty parent path, which cannot be opened, so "."
  // stands in for it. If this last sync fails the write is reported as failed, although the new
  // file already has the target's name.
  const std::filesystem::path folder = target.parent_path();
  return quivel_core::sync_dir(folder.empty() ? std::filesystem::path(".") : folder);
}

// Writes `frame` at the location: a local file through a temporary sibling
// renamed over it, so that it is replaced whole or not at all; a remote
// object directly, since an object store replaces whole objects anyway.
void write_frame(PyObject* frame, std::string_view location, const std::optional<LocalFile>& local,
                 const StorageOptions& options) {
  // No LocalFile means the location is remote, as decided by `is_local_storage_location` in
  // `write_location`.
  if (!local) {
    method_with_location(frame, "write_parquet", location, options);
    return;
  }
  const std::filesystem::path& target = local->path;
  const std::filesystem::path temporary = temporary_sibling(target);
  try {
    method_with_location(frame, "write_parquet", temporary.string(), options);
    // Syncing can take long and touches no Python object, so other threads may run meanwhile. The
    // result is brought back and raised on the next line, because setting a Python exception needs
    // the interpreter lock.
    const auto replaced = without_gil([&] { return replace_durably(temporary, target); });
    if (!replaced) raise_os_error(replaced.error());
  } catch (...) {
    // Covers failures from Polars as well as from the replacement. The overload with an error code
    // keeps a failed removal from hiding the original exception, and a temporary file that was
    // never created is no error.
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    throw;
  }
}

enum class Writer { Overwrite, Append, Merge };

// Read, combine and write one location while holding its mutex; waiting
// for it lets other Python threads run.
void write_location(Writer writer, PyObject* frame, const std::string& location, const StorageOptions& options,
                    const std::vector<std::string>& primary_key) {
  std::optional<LocalFile> local;
  if (is_local_storage_location(location)) local = local_file(location);
  // A remote object has no path to resolve, so its location text is the key as written.
  const std::shared_ptr<std::mutex> mutex = location_mutex(local ? local->key : location);
  // The holder of this mutex gives up the interpreter lock and takes it back in the middle of its
  // write. Waiting here with the interpreter lock held would keep the holder from finishing, and
  // both threads would stop for good.
  without_gil([&] { mutex->lock(); });
  // Takes charge of the mutex that is already locked, so each way out, exceptions included,
  // unlocks it. `mutex` is declared earlier and therefore outlives this guard.
  std::unique_lock held(*mutex, std::adopt_lock);
  if (writer == Writer::Overwrite) {
    write_frame(frame, location, local, options);
    return;
  }
  nb::object polars = import_polars();
  // Has to happen under the mutex. With 10 rows stored and two appends of 5, reading outside it
  // could let both start from the same 10 rows, and the later write would leave 15 instead of 20.
  nb::object existing = read_existing(polars.ptr(), location, options);
  nb::object combined;
  if (writer == Writer::Append) {
    combined = concat(polars.ptr(), existing.ptr(), frame);
  } else {
    // A merge keeps the stored rows whose key does not occur in the frame and puts the whole frame
    // after them. With stored ids 1, 2, 3 and a frame with ids 2 and 4, the anti join keeps 1 and
    // 3, and the result is 1, 3, 2, 4. Updated rows thus move to the end, and rows that share a
    // key within the frame all stay.
    nb::object on = checked(PyList_New(0));
    for (const std::string& key : primary_key) {
      // Unlike PyList_SET_ITEM, PyList_Append takes a reference of its own, so the temporary
      // string is released normally.
      if (PyList_Append(on.ptr(), str_of(key).ptr()) != 0) error::throw_current();
    }
    nb::object join = checked(PyObject_GetAttrString(existing.ptr(), "join"));
    nb::object args = checked(PyTuple_Pack(1, frame));
    nb::object kwargs = checked(PyDict_New());
    if (PyDict_SetItemString(kwargs.ptr(), "on", on.ptr()) != 0 ||
        PyDict_SetItemString(kwargs.ptr(), "how", str_of("anti").ptr()) != 0) {
      error::throw_current();
    }
    nb::object kept = checked(PyObject_Call(join.ptr(), args.ptr(), kwargs.ptr()));
    combined = concat(polars.ptr(), kept.ptr(), frame);
  }
  write_frame(combined.ptr(), location, local, options);
}

// ---- a new table from a frame ----

std::string type_name_of(PyObject* dtype) {
  nb::object text = checked(PyObject_Str(dtype));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) error::throw_current();
  // A view into the buffer owned by `text`, which must stay alive until the result has been copied
  // into a string.
  std::string_view cut(data, static_cast<std::size_t>(size));
  if (const auto paren = cut.find('('); paren != std::string_view::npos) cut = cut.substr(0, paren);
  struct Mapping {
    std::string_view polars;
    std::string_view sql;
  };
  static constexpr Mapping kTypes[] = {
      {"Int8", "INTEGER"}, {"Int16", "INTEGER"},  {"Int32", "INTEGER"},   {"Int64", "BIGINT"},
      {"Utf8", "TEXT"},    {"String", "TEXT"},    {"Binary", "BLOB"},     {"Float32", "FLOAT"},
      {"Float64", "DOUBLE"}, {"Boolean", "BOOLEAN"}, {"Date", "TIMESTAMP"}, {"Time", "TIMESTAMP"},
      {"Datetime", "TIMESTAMP"},
  };
  for (const Mapping& m : kTypes) {
    if (m.polars == cut) return std::string(m.sql);
  }
  return std::string(cut);
}

// Registers the table with columns taken from the frame's schema, in schema order. It writes no
// rows; `write_table` does that next.
void create_table_from_dataframe(const std::string& catalog, const std::string& name_space, const std::string& table,
                                 PyObject* frame, const std::string& location) {
  nb::object schema = checked(PyObject_GetAttrString(frame, "schema"));
  if (!PyDict_Check(schema.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyDict'", Py_TYPE(schema.ptr())->tp_name);
    error::throw_current();
  }
  std::vector<ColumnInfoValue> columns;
  PyObject* key = nullptr;
  PyObject* dtype = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed references, good while `schema` holds the dict. An empty schema
  // registers a table without columns.
  while (PyDict_Next(schema.ptr(), &pos, &key, &dtype)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(key)->tp_name);
      error::throw_current();
    }
    ColumnInfoValue column;
    column.name = text_argument(key, "schema");
    column.type_name = type_name_of(dtype);
    // Read before the column is added, so positions run 0, 1, 2 and so on.
    column.position = columns.size();
    // The schema pairs names with types and says nothing about nulls, so each column is registered
    // as accepting them.
    column.nullable = true;
    columns.push_back(std::move(column));
  }
  // By now the names and columns are plain C++ values, so the store can work without the
  // interpreter lock.
  auto done = without_gil([&] {
    return Store::create_table(catalog, name_space, table, std::move(columns), location, std::string("parquet"));
  });
  if (!done) throw parent_missing_or(done.error());
}

// ---- arguments ----

struct TableNames {
  std::string catalog;
  std::string name_space;
  std::string table;
};

// The three values are converted to text before any is validated, so a non-str table name is
// reported ahead of a malformed catalog name.
TableNames table_names(PyObject* catalog, PyObject* name_space, PyObject* table) {
  TableNames names{text_argument(catalog, "catalog_name"), text_argument(name_space, "namespace"),
                   text_argument(table, "table_name")};
  validate_identifier(names.catalog);
  validate_identifier(names.name_space);
  validate_identifier(names.table);
  return names;
}

// Keeps "not given" apart from "given but empty": an empty dict yields a present value, and that
// alone turns off the shortcut for local locations in `write_options` and `scan_table`.
std::optional<StorageOptions> options_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return storage_options_of(value, "storage_options");
}

// The options of a write: none at all for a local location with the
// automatic provider and no options given, else what resolution gives.
StorageOptions write_options(PyObject* provider, const std::optional<StorageOptions>& given,
                             const std::string& location) {
  if (is_local_storage_location(location) && credential_provider_is_auto(provider) && !given) return {};
  return resolve_credentials(provider, given, location);
}

// Compares the name of the object's own class, which needs no Polars import. A subclass with
// another name does not match, and a class of that name from any module does.
bool type_is_named(PyObject* object, const char* name) {
  nb::object type_name = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!PyUnicode_Check(type_name.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(type_name.ptr(), name) == 0;
}

}  // namespace

bool is_local_storage_location(std::string_view location) {
  const auto separator = location.find("://");
  // Without "://", or with nothing in front of it, the text is taken for a plain path:
  // "/data/t.parquet" is local.
  if (separator == std::string_view::npos || separator == 0) return true;
  std::string scheme(location.substr(0, separator));
  for (char& ch : scheme) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return scheme != "s3" && scheme != "gs" && scheme != "az" && scheme != "abfs";
}

PyObject* scan_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"catalog_name", "namespace", "table_name", "credential_provider",
                                           "storage_options", nullptr};
    PyObject* raw[5] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:scan_table", const_cast<char**>(keywords), &raw[0],
                                     &raw[1], &raw[2], &raw[3], &raw[4])) {
      error::throw_current();
    }
    const TableNames names = table_names(raw[0], raw[1], raw[2]);
    PyObject* provider = raw[3];
    const std::optional<StorageOptions> given = options_argument(raw[4]);

    // `location` below refers into this summary, so it has to stay in scope until the Polars call
    // is made.
    const auto summary = value_or_raise(Store::get_table_info_cached(names.catalog, names.name_space, names.table));
    if (!summary.storage_location) raise(error::Kind::StorageLocationRequired);
    const std::string& location = *summary.storage_location;
    validate_storage_location(location);
    // The summary's format is compared exactly as the store gives it; the full record in
    // `write_table` goes through `upper_trimmed` first.
    if (summary.data_source_format != "PARQUET") raise(error::Kind::UnsupportedFormat, summary.data_source_format);
    // Passing any options or a provider of one's own turns the shortcut off even for a local file,
    // and `resolve_credentials` then decides.
    const bool local = !given && credential_provider_is_auto(provider) && is_local_storage_location(location);

    // Fetched before credentials are resolved, so a missing Polars is reported without consulting
    // a provider.
    nb::object scan = scan_parquet_function();
    const StorageOptions options = local ? StorageOptions{} : resolve_credentials(provider, given, location);
    // The scan is lazy, so this returns a query rather than rows. The release hands the one
    // reference to the interpreter.
    return call_with_location(scan.ptr(), location, options).release().ptr();
  });
}

PyObject* write_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&]() -> PyObject* {
    static const char* const keywords[] = {"df",
                                           "catalog_name",
                                           "namespace",
                                           "table_name",
                                           "delta_mode",
                                           "storage_location",
                                           "credential_provider",
                                           "storage_options",
                                           "primary_key",
                                           nullptr};
    PyObject* raw[9] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OOOOO:write_table", const_cast<char**>(keywords), &raw[0],
                                     &raw[1], &raw[2], &raw[3], &raw[4], &raw[5], &raw[6], &raw[7], &raw[8])) {
      error::throw_current();
    }
    // Comes before any argument is looked at beyond their number and names, so without Polars that
    // is the error, whatever else is wrong.
    require_polars();

    const TableNames names = table_names(raw[1], raw[2], raw[3]);
    // The mode is not checked against the known ones here; an unknown text is refused only after
    // the table lookup.
    const std::string mode = raw[4] == nullptr ? std::string("error") : text_argument(raw[4], "delta_mode");
    const std::optional<std::string> given_location = optional_text(raw[5], "storage_location");
    PyObject* provider = raw[6];
    const std::optional<StorageOptions> given = options_argument(raw[7]);
    std::optional<std::vector<std::string>> primary_key;
    if (raw[8] != nullptr && raw[8] != Py_None) {
      primary_key = noted("primary_key", [&] { return texts_of(raw[8]); });
    }
    // Checked even when the table turns out to exist, in which case the registered location is
    // used and this one plays no part.
    if (given_location) validate_storage_location(*given_location);

    nb::object frame = nb::borrow(raw[0]);
    // A lazy frame is computed once, up front, because `write_parquet` and the schema lookup are
    // called on the collected frame. This also happens when the mode later leads to an error or to
    // doing nothing.
    if (type_is_named(frame.ptr(), "LazyFrame")) frame = checked(PyObject_CallMethod(frame.ptr(), "collect", nullptr));
    const std::vector<std::string> no_key;
    const std::vector<std::string>& key = primary_key ? *primary_key : no_key;

    // Appends and overwrites of a table whose summary is cached skip the
    // full lookup and keep the interpreter lock.
    if (mode == "append" || mode == "overwrite") {
      auto summary = Store::get_table_info_cached(names.catalog, names.name_space, names.table);
      // A failed summary lookup is not raised: control falls through to the full lookup, which
      // decides what the error is. A summary without a location falls through as well.
      if (summary) {
        if (summary->data_source_format != "PARQUET") {
          raise(error::Kind::UnsupportedFormat, summary->data_source_format);
        }
        if (summary->storage_location) {
          const std::string& location = *summary->storage_location;
          const StorageOptions options = write_options(provider, given, location);
          write_location(mode == "append" ? Writer::Append : Writer::Overwrite, frame.ptr(), location, options, key);
          Py_RETURN_NONE;
        }
      }
    }

    auto record = without_gil([&] { return Store::get_table_info(names.catalog, names.name_space, names.table); });
    if (!record) {
      // Only a missing table may go on to be created; other store errors end the call here.
      if (!record.error().get_if<E::TableNotFound>()) throw error::embedded_err(record.error());
      // With no stored rows to match, a merge amounts to writing the frame, but it still needs a
      // key to be given. A key that is an empty list passes this test, which asks only whether one
      // was given.
      if (mode == "append" || mode == "overwrite" || (mode == "merge" && primary_key)) {
        if (!given_location) raise(error::Kind::StorageLocationRequired);
        validate_storage_location(*given_location);
        // The table stays registered even when what follows fails.
        create_table_from_dataframe(names.catalog, names.name_space, names.table, frame.ptr(), *given_location);
        const StorageOptions options = resolve_credentials(provider, given, *given_location);
        // Always an overwrite, whatever the mode: append and merge begin by reading the stored
        // rows, and a new table has none to read.
        write_location(Writer::Overwrite, frame.ptr(), *given_location, options, key);
        Py_RETURN_NONE;
      }
      if (mode == "merge") raise(error::Kind::MergeRequiresPrimaryKey);
      // Both modes need a registered table: "ignore" skips an existing one but does not create a
      // missing one.
      if (mode == "error" || mode == "ignore") raise(error::Kind::WriteTargetNotFound, names.table);
      throw error::to_py_err(fmt::format("Unsupported delta_mode: {}", mode));
    }

    const std::string format = upper_trimmed(record->data_source_format.value_or(""));
    // Format and location are checked before the mode, so a table in another format fails even
    // with "ignore", which would have written nothing.
    if (format != "PARQUET") raise(error::Kind::UnsupportedFormat, format);
    if (!record->storage_location) raise(error::Kind::StorageLocationRequired);
    const std::string& location = *record->storage_location;
    validate_storage_location(location);
    if (mode == "error") raise(error::Kind::TableAlreadyExists, names.table);
    if (mode == "ignore") Py_RETURN_NONE;
    // Must stay ahead of the choice of writer below, whose last branch takes any remaining mode
    // for a merge.
    if (mode != "append" && mode != "overwrite" && mode != "merge") {
      throw error::to_py_err(fmt::format("Unsupported delta_mode: {}", mode));
    }
    if (mode == "merge" && !primary_key) raise(error::Kind::MergeRequiresPrimaryKey);
    // Resolved after the modes that write nothing have left, so those never ask a provider for
    // credentials.
    const StorageOptions options = resolve_credentials(provider, given, location);
    const Writer writer = mode == "append" ? Writer::Append : mode == "overwrite" ? Writer::Overwrite : Writer::Merge;
    write_location(writer, frame.ptr(), location, options, key);
    Py_RETURN_NONE;
  });
}

}  // namespace quivel_py::catalog
