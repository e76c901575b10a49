/*
 * Checks qt::metaEnumToString and qt::metaEnumFromString on QProcess::ExitStatus. Names convert
 * both ways, and a value with no name gives a null QString. Matching is case-sensitive: an unknown
 * or empty name throws StringParseFailed, with the rejected text attached as StringValue.
 */
#include "qt/MetaEnum.h"

#include <gtest/gtest.h>

#include <QProcess>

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
