/*
 * Compares three ways of reading a JSON value as a condition, row by row over one table, so that
 * the values on which they disagree stand side by side.
 */
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "zelvar/base/json_truth.h"

namespace {

using json = nlohmann::json;

TEST(JsonTruth, EachReadingOverTheInterestingValues) {
    struct Case {
        json value;
        bool truthy, is_true, true_or_nonzero;
    };
    // The number 1 is truthy but not the boolean true. The third reading takes non-zero integers
    // such as -1 but not fractions such as 0.5. Text counts by being non-empty, so "false" is
    // truthy, and a list holding just 0 is truthy too.
    const std::vector<Case> cases = {
        {true, true, true, true},
        {false, false, false, false},
        {0, false, false, false},
        {0u, false, false, false},
        {1, true, false, true},
        {-1, true, false, true},
        {0.0, false, false, false},
        {0.5, true, false, false},
        {2.5, true, false, false},
        {"", false, false, false},
        {"x", true, false, false},
        {"false", true, false, false},
        {nullptr, false, false, false},
        {json::array(), false, false, false},
        {json::array({0}), true, false, false},
        {json::object(), false, false, false},
        {json{{"a", 1}}, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(zelvar::json_truthy(c.value), c.truthy);
        EXPECT_EQ(zelvar::json_is_true(c.value), c.is_true);
        EXPECT_EQ(zelvar::json_is_true_or_nonzero(c.value), c.true_or_nonzero);
    }
}

} // namespace
