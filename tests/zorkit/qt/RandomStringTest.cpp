/*
 * Checks that utils::randomLatinString(0) is empty, and that fifty 20-character results hold only
 * ASCII letters and are all different.
 */
#include "qt/RandomString.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(RandomString, LatinLettersThatDiffer)
{
    EXPECT_EQ(utils::randomLatinString(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = utils::randomLatinString(20);
        ASSERT_EQ(id.size(), 20u);
        for (char c : id) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}
