#pragma once

// What the identity suites share: an engine log file in a temporary folder
// (lines of the engine facade and of the libraries' loggers both land in it)
// and an empty shared identity session before and after each test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.hpp"
#include "identity/shared_session.hpp"

namespace lumaphore::engine::testing {

namespace api = ::lumaphore::engine::api;
namespace ident = ::lumaphore::engine::api::identity;
namespace idlib = ::lumaphore::identity;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaphore-identity-calls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log::detail::reset_for_tests();
    log::detail::init_with(dir_ / "client.log", std::nullopt);
    api::identity::detail::reset_shared_session();
  }
  void TearDown() override {
    api::identity::detail::reset_shared_session();
    log::detail::reset_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string log_text() const {
    std::ifstream in(dir_ / "client.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // How many times `needle` occurs in the log.
  size_t log_count(const std::string& needle) const {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  std::filesystem::path dir_;
};

}  // namespace lumaphore::engine::testing
