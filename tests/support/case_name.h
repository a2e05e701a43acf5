#pragma once

#include <gtest/gtest.h>

#include <string>

namespace e2e {

/// The name of a table's row as GoogleTest shows it: the row's own `name`.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

}  // namespace e2e
