/*
 * Checks that generateDeviceId returns twenty ASCII letters and that two calls give different
 * values.
 */
#include "core/IdUtility.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

TEST(IdUtility, DeviceIdIsTwentyLatinLetters)
{
    const velkcore::DeviceID first = velkcore::generateDeviceId();
    EXPECT_TRUE(QRegularExpression("^[A-Za-z]{20}$").match(first).hasMatch()) << first.toStdString();
    EXPECT_NE(first, velkcore::generateDeviceId());
}
