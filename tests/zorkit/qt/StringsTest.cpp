/*
 * Tests strings::toUtf8 and strings::fromUtf8 as a round trip over text with 2- and 4-byte UTF-8
 * characters, and the stream operator for QString. It also repeats the random Latin string check
 * and the meta-enum name checks.
 */
#include "qt/MetaEnum.h"
#include "qt/RandomString.h"
#include "qt/Strings.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <set>
#include <sstream>

TEST(Strings, Utf8RoundTripAndStream)
{
    const QString text = QString::fromUtf8("caf\u00e9 \u0436 \U0001F600");
    // toUtf8 gives a std::string of UTF-8 bytes, compared with a narrow literal holding the same
    // characters.
    EXPECT_EQ(strings::toUtf8(text), "caf\u00e9 \u0436 \U0001F600");
    EXPECT_EQ(strings::fromUtf8(strings::toUtf8(text)), text);

    std::ostringstream stream;
    // Streaming a null QString adds nothing, so the output is the text alone.
    stream << text << QString();
    EXPECT_EQ(stream.str(), "caf\u00e9 \u0436 \U0001F600");
}

TEST(Strings, RandomLatinStringsAreLettersAndDiffer)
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

TEST(MetaEnum, NamesBothWays)
{
    EXPECT_EQ(qt::metaEnumToString(QProcess::CrashExit), "CrashExit");
    EXPECT_TRUE(qt::metaEnumToString(static_cast<QProcess::ExitStatus>(9)).isNull());
    EXPECT_EQ(qt::metaEnumFromString<QProcess::ExitStatus>("NormalExit"), QProcess::NormalExit);
    try {
        qt::metaEnumFromString<QProcess::ExitStatus>("normalexit");
        FAIL() << "wrong case accepted";
    } catch (const exception::StringParseFailed<QString>& error) {
        EXPECT_EQ(*boost::get_error_info<exception::StringValue<QString>>(error), "normalexit");
    }
    EXPECT_THROW(qt::metaEnumFromString<QProcess::ExitStatus>(""), exception::StringParseFailed<QString>);
}
