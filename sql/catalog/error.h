#pragma once

// CatalogError: the error of catalog persistence (record codec, keys,
// loading, migration, writing catalog changes). A storage failure keeps the
// core error unchanged so that callers can still tell conflicts and closed
// transactions apart.

#include <expected>
#include <iosfwd>
#include <string>
#include <variant>

#include "core/binary_record.h"
#include "core/error.h"
#include "core/expected_util.h"
#include "core/variant_error.h"

namespace quivel_sql::catalog {

// The cases of CatalogError, which its VariantError base holds.
struct CatalogErrorCases {
  struct Kv { quivel_core::Error error; };
  struct Serialize { std::string message; };
  struct InvalidKey { std::string text; };

  using Variant = std::variant<Kv, Serialize, InvalidKey>;
};

class CatalogError : public quivel_core::VariantError<CatalogErrorCases> {
 public:
  using VariantError::VariantError;

  static CatalogError kv(quivel_core::Error e) { return Kv{std::move(e)}; }
  static CatalogError serialize(std::string message) { return Serialize{std::move(message)}; }
  static CatalogError serialize(const quivel_core::BinaryRecordError& e) { return Serialize{e.message}; }
  static CatalogError invalid_key(std::string text) { return InvalidKey{std::move(text)}; }

  // "kv error: {}", "serialize error: {}" or "invalid catalog key: {}".
  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const CatalogError& e);

template <class T>
using CatalogResult = std::expected<T, CatalogError>;

// A store result with its error wrapped as CatalogError::Kv.
template <class T>
CatalogResult<T> from_kv(quivel_core::Result<T> r) {
  return quivel_core::transform_error(std::move(r), CatalogError::kv);
}

}  // namespace quivel_sql::catalog
