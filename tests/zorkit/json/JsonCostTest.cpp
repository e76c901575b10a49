#include "json/JsonCost.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::uint64_t estimate(const std::string& text)
{
    return json::parseCostEstimate(text.data(), text.size());
}

} // namespace

TEST(JsonCost, CharactersInsideStringsCostAsText)
{
    struct Case
    {
        const char* name;
        std::string text;
    };
    // Each text holds one string of 8 characters; none of its brackets or commas is a value.
    const Case cases[] = {
        {"letters", R"({"a":"xxxxxxxx"})"},
        {"brackets and commas", R"({"a":"[[{{,,::"})"},
        {"an escaped quote", R"({"a":"[\"[[,,,"})"},
        {"an escaped backslash before the end", R"({"a":"[[[[,,\\"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimate(c.text), estimate(cases[0].text));
    }
}

TEST(JsonCost, SmallContainersCostFarMoreThanTheirText)
{
    const std::string arrays = "[[0],[0],[0],[0],[0],[0],[0],[0]]";
    const std::string string = "\"" + std::string(arrays.size() - 2, 'x') + "\"";
    EXPECT_GT(estimate(arrays), 30 * arrays.size());
    EXPECT_LT(estimate(string), 6 * string.size());
}

TEST(JsonCost, MalformedTextEndsTheScan)
{
    EXPECT_GT(estimate(R"({"a":"unterminated \")"), 0u);
    EXPECT_GT(estimate("\"\\"), 0u);
    EXPECT_EQ(estimate(""), 16u);
}
