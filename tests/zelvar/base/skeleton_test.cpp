/*
 * Pins the package version string, compared as text, to 4.2.7.
 */
#include <gtest/gtest.h>

#include "zelvar/base/version.h"

TEST(Version, PackageVersion) { EXPECT_STREQ(zelvar::PACKAGE_VERSION, "4.2.7"); }
