/*
 * Checks that strings::toUtf8 and strings::fromUtf8 round-trip non-ASCII text, including a
 * character outside the Basic Multilingual Plane, and that streaming a QString writes UTF-8.
 */
#include "qt/Strings.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(Strings, Utf8RoundTripAndStream)
{
    const QString text = QString::fromUtf8("caf\u00e9 \u0436 \U0001F600");
    EXPECT_EQ(strings::toUtf8(text), "caf\u00e9 \u0436 \U0001F600");
    EXPECT_EQ(strings::fromUtf8(strings::toUtf8(text)), text);

    std::ostringstream stream;
    // The empty QString must add nothing, so the output equals the original text alone.
    stream << text << QString();
    EXPECT_EQ(stream.str(), "caf\u00e9 \u0436 \U0001F600");
}
