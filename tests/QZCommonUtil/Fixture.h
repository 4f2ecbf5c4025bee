/*
 * Gives each test its own temporary documents folder for the standard user defaults; teardown
 * clears that folder setting and resets the shared defaults so no value carries into the next
 * test.
 */
#pragma once
#include <gtest/gtest.h>

#include "Platform/Foundation/NSPathUtilities.h"
#include "Platform/Foundation/NSUserDefaults.h"
#include "tests/Foundation/TempDir.h"

// Standard user defaults in a fresh temporary documents folder.
class DefaultsFixture : public ::testing::Test {
protected:
    void SetUp() override { NSSetDocumentsDirectory(dir.path()); }
    void TearDown() override {
        NSSetDocumentsDirectory({});
        NSUserDefaults::resetStandardUserDefaults();
    }
    std::shared_ptr<NSUserDefaults> defaults() { return NSUserDefaults::standardUserDefaults(); }
    TempDir dir;
};
