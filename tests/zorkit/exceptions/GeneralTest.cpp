/*
 * Checks the exception library's what() text, its info lookups and its catch hierarchy. Each
 * exception is thrown with BOOST_THROW_EXCEPTION and caught, and its text is split into lines: the
 * throw site, the dynamic type, then one "[tag] = value" line for each attached entry.
 */
#include "exception/DuplicateEntity.h"
#include "exception/ErrorInfo.h"
#include "exception/InvalidValue.h"
#include "exception/KeyInfo.h"
#include "exception/MissingEntity.h"
#include "exception/StringParseFailed.h"
#include "json/JsonExceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QStringList>

#include <stdexcept>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Requires what() to end in a newline, then drops empty pieces so that the trailing newline gives
// no empty last line.
QStringList linesOf(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    EXPECT_TRUE(text.endsWith('\n'));
    return text.split('\n', Qt::SkipEmptyParts);
}

// Returns a copy of the exception caught as E; one of any other type propagates. If nothing is
// thrown it records a failure and throws logic_error, so the test never uses a made-up value.
template <typename E>
E caught(const std::function<void()>& thrower)
{
    try {
        thrower();
    } catch (const E& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was thrown";
    throw std::logic_error("unreachable");
}

} // namespace

// Without entries, only the throw-site line and the dynamic-type line remain.
TEST(General, TextWithoutEntriesHasThrowSiteAndDynamicType)
{
    try {
        BOOST_THROW_EXCEPTION(exception::json::MissingNode());
    } catch (const std::exception& error) {
        const QStringList lines = linesOf(error);
        ASSERT_EQ(lines.size(), 2);
        EXPECT_THAT(lines[0].toStdString(), HasSubstr("GeneralTest.cpp("));
        EXPECT_THAT(lines[0].toStdString(), HasSubstr("): Throw in function "));
        EXPECT_EQ(lines[1], "Dynamic exception type: boost::wrapexcept<exception::json::MissingNode>");
    }
}

// The second Key replaces the first, so three lines remain and the last holds the later value.
TEST(General, ReattachedKeyReplacesTheEarlierOne)
{
    try {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedType()
                              << exception::json::Key("first") << exception::json::Key("0 > second"));
    } catch (const exception::General& error) {
        const QStringList lines = linesOf(error);
        ASSERT_EQ(lines.size(), 3);
        EXPECT_EQ(lines[2], "[exception::json::jsonKey_*] = 0 > second");
    }
}

// The constructor's string value comes before the Key entry.
TEST(General, EntriesAreOrderedByTypeNotByAttachment)
{
    try {
        BOOST_THROW_EXCEPTION(exception::StringParseFailed<QString>("normalexit")
                              << exception::json::Key(QString::fromUtf8("r\u00e9sum\u00e9")));
    } catch (const exception::General& error) {
        const QStringList lines = linesOf(error);
        ASSERT_EQ(lines.size(), 4);
        EXPECT_EQ(lines[2], "[exception::stringValue_*] = normalexit");
        // QString values print as UTF-8 text, never as a byte dump.
        EXPECT_EQ(lines[3], QString::fromUtf8("[exception::json::jsonKey_*] = r\u00e9sum\u00e9"));
    }
}

// toKeyInfo turns any streamable value into text, so 42 becomes "42".
TEST(General, KeyInfoFromAnyStreamableKey)
{
    const auto byText = caught<exception::DuplicateEntity>(
        [] { BOOST_THROW_EXCEPTION(exception::DuplicateEntity() << exception::toKeyInfo(std::string("abc"))); });
    EXPECT_THAT(byText.what(), HasSubstr("[exception::keyInfo_*] = abc\n"));
    EXPECT_EQ(*boost::get_error_info<exception::KeyInfo>(byText), "abc");
    EXPECT_EQ(exception::toKeyInfo(42).value(), "42");
}

// info falls back to the default both for a plain std::exception and for a Boost exception lacking
// the entry, and finds the entry through a std::exception reference.
TEST(General, InfoGivesTheEntryOrTheDefault)
{
    const std::runtime_error plain("x");
    EXPECT_EQ((exception::info<exception::ExceptionInfo>(plain, std::string("none"))), "none");

    const auto bare = caught<exception::MissingEntity>([] { BOOST_THROW_EXCEPTION(exception::MissingEntity()); });
    EXPECT_EQ((exception::info<exception::ExceptionInfo>(bare, std::string("none"))), "none");

    const auto withInfo = caught<exception::MissingEntity>(
        [] { BOOST_THROW_EXCEPTION(exception::MissingEntity() << exception::ExceptionInfo("why")); });
    EXPECT_EQ(
        (exception::info<exception::ExceptionInfo>(static_cast<const std::exception&>(withInfo), std::string("none"))),
        "why");
}

// Only the JSON kinds are caught as InvalidJson; other General exceptions fall through to the
// second handler.
TEST(General, JsonFamilyCatchesOnlyJsonKinds)
{
    const auto catchesAsInvalidJson = [](const std::function<void()>& thrower) {
        try {
            thrower();
        } catch (const exception::json::InvalidJson&) {
            return true;
        } catch (const exception::General&) {
            return false;
        }
        return false;
    };
    EXPECT_TRUE(catchesAsInvalidJson([] { BOOST_THROW_EXCEPTION(exception::json::MissingNode()); }));
    EXPECT_TRUE(catchesAsInvalidJson([] { BOOST_THROW_EXCEPTION(exception::json::UnexpectedType()); }));
    EXPECT_TRUE(catchesAsInvalidJson([] { BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue()); }));
    EXPECT_FALSE(catchesAsInvalidJson([] { BOOST_THROW_EXCEPTION(exception::StringParseFailed<QString>("x")); }));
    EXPECT_FALSE(catchesAsInvalidJson([] { BOOST_THROW_EXCEPTION(exception::InvalidValue()); }));

    try {
        BOOST_THROW_EXCEPTION(exception::DuplicateEntity());
    } catch (const std::exception& error) {
        // what() names the real thrown type, not std::exception.
        EXPECT_THAT(error.what(), HasSubstr("exception::DuplicateEntity"));
        EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("std::exception::what")));
    }
}
