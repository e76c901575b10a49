#include "json/JsonCost.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <functional>
#include <malloc.h>
#include <string>

namespace {

std::uint64_t estimate(const std::string& text)
{
    return json::parseCostEstimate(text.data(), text.size());
}

/// Heap bytes in use: the main arena's and the blocks mapped apart. The tests parse on the main
/// thread, which allocates from the main arena.
std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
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
    EXPECT_GT(estimate(""), 0u);
    EXPECT_LT(estimate(""), 64u);
}

// Qt's parser holds each value as a 16-byte element in a block that doubles as it grows; while a
// block is copied into the next, both are held, half again what the document keeps at the end.
// The estimate bounds that for every shape, each filled to just past a doubling and to just
// before one.
TEST(JsonCost, EstimateCoversWhatTheParserHolds)
{
    struct Case
    {
        const char* name;
        std::function<std::string(int)> item;
        const char* open;
        const char* close;
    };
    const auto same = [](const char* item) { return [item](int /*i*/) { return std::string(item); }; };
    const Case cases[] = {
        {"integers", same("0"), "[", "]"},
        {"fractions", same("0.5"), "[", "]"},
        {"long numbers", same("-1.25e-300"), "[", "]"},
        {"literals", same("true"), "[", "]"},
        {"empty strings", same(R"("")"), "[", "]"},
        {"one-letter strings", same(R"("x")"), "[", "]"},
        {"escapes", same(R"("\u00e9\n")"), "[", "]"},
        {"UTF-8", same("\"\xc3\xa9\""), "[", "]"},
        {"arrays of a number", same("[0]"), "[", "]"},
        {"empty objects", same("{}"), "[", "]"},
        {"objects of a number", same(R"({"a":0})"), "[", "]"},
        {"members of numbers", [](int i) { return "\"k" + std::to_string(i) + "\":0.5"; }, "{", "}"},
        {"members of strings", [](int i) { return "\"k" + std::to_string(i) + "\":\"\""; }, "{", "}"},
        {"members of arrays", [](int i) { return "\"k" + std::to_string(i) + "\":[0.5]"; }, "{", "}"},
    };
    QJsonDocument::fromJson("[0]");
    for (const Case& c : cases) {
        for (const int count : {(1 << 18) + 1, (1 << 19) - 1}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " items");
            std::string text = c.open;
            for (int i = 0; i < count; ++i) {
                text += (i == 0 ? "" : ",") + c.item(i);
            }
            text += c.close;
            const std::size_t before = heapInUse();
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
            ASSERT_FALSE(document.isNull());
            const std::size_t held = heapInUse() - before;
            EXPECT_GE(estimate(text), held + held / 2);
        }
    }
    // One long string, of plain characters and of escapes.
    for (const std::string& content : {std::string(1 << 22, 'A'), std::string(1 << 20, '\\') + "u00e9"}) {
        const std::string text = "{\"a\":\"" + content + "\"}";
        const std::size_t before = heapInUse();
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        ASSERT_FALSE(document.isNull());
        const std::size_t held = heapInUse() - before;
        EXPECT_GE(estimate(text), held + held / 2);
    }
}
