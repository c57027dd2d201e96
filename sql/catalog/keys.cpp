/*
 * Builds the slash-joined keys of catalog records, splits them back into names, and refuses names
 * that would not survive that round trip. The builders check nothing, so a key reads back to the
 * same names only if the matching check function accepts them. Reading goes the other way in two
 * steps: key_suffix strips the prefix, then a parse function splits what is left.
 */
#include "sql/catalog/keys.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "core/binary_record.h"
#include "core/try.h"

namespace quivel_sql::catalog {

namespace {

// The prefix brings its own final slash, so separators go only between parts:
// "__catalog__/tables/" with "c", "n", "t" gives "__catalog__/tables/c/n/t". An empty part still
// gets its separator.
std::string join(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string key(prefix);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back('/');
    key.append(p);
    first = false;
  }
  return key;
}

// Splits at the first N-1 separators; the last part keeps the rest. None
// when a part is missing or empty.
template <std::size_t N>
std::optional<std::array<std::string, N>> split_suffix(std::string_view suffix) {
  std::array<std::string, N> parts;
  std::string_view rest = suffix;
  // With N = 3, "c/n/a/b" gives "c", "n" and "a/b", while "c/n" fails in the second round for want
  // of a slash.
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    parts[i] = std::string(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  parts[N - 1] = std::string(rest);
  // Catches suffixes with enough slashes but a gap between them, such as "c//t" or "c/n/".
  for (const auto& p : parts) {
    if (p.empty()) return std::nullopt;
  }
  return parts;
}

CatalogResult<void> check_part(std::string_view what, std::string_view name, bool slash_allowed) {
  if (name.empty()) return std::unexpected(CatalogError::invalid_key(fmt::format("{} name must not be empty", what)));
  if (!slash_allowed && name.find('/') != std::string_view::npos) {
    return std::unexpected(CatalogError::invalid_key(fmt::format("{} name '{}' must not contain '/'", what, name)));
  }
  return {};
}

}  // namespace

std::string catalog_key(std::string_view catalog) { return join(kCatalogsPrefix, {catalog}); }

std::string namespace_key(std::string_view catalog, std::string_view namespace_name) {
  return join(kNamespacesPrefix, {catalog, namespace_name});
}

std::string table_key(std::string_view catalog, std::string_view namespace_name, std::string_view table) {
  return join(kTablesPrefix, {catalog, namespace_name, table});
}

std::string index_key(std::string_view catalog, std::string_view namespace_name, std::string_view table,
                      std::string_view index) {
  return join(kIndexesPrefix, {catalog, namespace_name, table, index});
}

std::string table_key(const TableFqn& t) { return table_key(t.catalog, t.namespace_name, t.table); }

std::string index_key(const IndexFqn& i) { return index_key(i.catalog, i.namespace_name, i.table, i.index); }

// The empty last part leaves the key ending in a slash. Without it, a scan for table "t" would
// also match the index keys of a table "t2".
std::string table_indexes_prefix(std::string_view catalog, std::string_view namespace_name, std::string_view table) {
  return join(kIndexesPrefix, {catalog, namespace_name, table, ""});
}

CatalogResult<std::string> key_suffix(std::string_view prefix, std::string_view key) {
  if (key.starts_with(prefix)) {
    const std::string_view rest = key.substr(prefix.size());
    if (quivel_core::is_valid_utf8(rest)) return std::string(rest);
  }
  std::string bytes = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) bytes += ", ";
    // The cast keeps bytes above 127 positive where char is signed: 0xFF prints as 255, not -1.
    bytes += std::to_string(static_cast<unsigned char>(key[i]));
  }
  bytes += "]";
  return std::unexpected(CatalogError::invalid_key(std::move(bytes)));
}

CatalogResult<TableFqn> parse_table_key_suffix(std::string_view suffix) {
  auto parts = split_suffix<3>(suffix);
  if (!parts) return std::unexpected(CatalogError::invalid_key(std::string(suffix)));
  // These names refer into the local array, so moving from them empties `parts`, which is not read
  // again.
  auto& [c, n, t] = *parts;
  return TableFqn{std::move(c), std::move(n), std::move(t)};
}

CatalogResult<IndexFqn> parse_index_key_suffix(std::string_view suffix) {
  auto parts = split_suffix<4>(suffix);
  if (!parts) return std::unexpected(CatalogError::invalid_key(std::string(suffix)));
  auto& [c, n, t, i] = *parts;
  return IndexFqn{std::move(c), std::move(n), std::move(t), std::move(i)};
}

CatalogResult<std::pair<std::string, std::string>> parse_namespace_key_suffix(std::string_view suffix) {
  auto parts = split_suffix<2>(suffix);
  if (!parts) return std::unexpected(CatalogError::invalid_key(std::string(suffix)));
  return std::pair<std::string, std::string>{std::move((*parts)[0]), std::move((*parts)[1])};
}

CatalogResult<void> check_catalog_name(std::string_view catalog) { return check_part("catalog", catalog, false); }

CatalogResult<void> check_namespace_names(std::string_view catalog, std::string_view namespace_name) {
  QUIVEL_TRY(check_catalog_name(catalog));
  // A namespace comes last in its own key but not in a table key, so it may hold no slash:
  // namespace "a/b" with table "t" would read back as namespace "a" and table "b/t".
  return check_part("namespace", namespace_name, false);
}

CatalogResult<void> check_table_key_names(const TableFqn& t) {
  QUIVEL_TRY(check_namespace_names(t.catalog, t.namespace_name));
  return check_part("table", t.table, true);
}

CatalogResult<void> check_index_key_names(const IndexFqn& i) {
  QUIVEL_TRY(check_namespace_names(i.catalog, i.namespace_name));
  // Refuses only an empty name; a slash gets its own message below, which also names the index.
  // Table "a/b" with index "i" would otherwise read back as table "a" with index "b/i".
  QUIVEL_TRY(check_part("table", i.table, true));
  // In an index key the table is not the last part.
  if (i.table.find('/') != std::string::npos) {
    return std::unexpected(CatalogError::invalid_key(
        fmt::format("table name '{}' must not contain '/' when the table has an index ('{}')", i.table, i.index)));
  }
  return check_part("index", i.index, true);
}

}  // namespace quivel_sql::catalog
