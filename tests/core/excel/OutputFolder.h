#pragma once

#include "ZipFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvessa::test {

// A fresh folder per test for the files a writer leaves (or must not leave) behind.
class OutputFolder : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = tempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::filesystem::path m_dir;
};

} // namespace orvessa::test
