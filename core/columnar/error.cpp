#include "core/columnar/error.h"

#include <fmt/format.h>

namespace quivel_core {

std::string ColumnarError::message() const {
  return std::visit([](const Io& e) { return fmt::format("io error: {}", e.error.text); }, v_);
}

Error columnar_error(ColumnarError e) {
  return Error::Columnar{std::make_shared<const ColumnarError>(std::move(e))};
}

}  // namespace quivel_core
