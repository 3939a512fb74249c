// A queue registry of the test program's own: XDG_RUNTIME_DIR points at a
// fresh directory before the first queue call, so that the tests never meet
// the queues of a real run. Made in SetUp, so that listing the tests leaves
// nothing behind. Include it in one file of a test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string runtimeDir;

struct PrivateRegistry : ::testing::Environment {
    void SetUp() override {
        char t[] = "/tmp/os2testXXXXXX";
        if (mkdtemp(t) == nullptr) abort();
        runtimeDir = t;
        setenv("XDG_RUNTIME_DIR", t, 1);
    }
    void TearDown() override { std::filesystem::remove_all(runtimeDir); }
};
inline const auto* privateRegistry = ::testing::AddGlobalTestEnvironment(new PrivateRegistry);
