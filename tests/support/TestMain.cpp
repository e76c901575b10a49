#include <QCoreApplication>

#include <gtest/gtest.h>

// Every suite runs with an application object, as the service does.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
