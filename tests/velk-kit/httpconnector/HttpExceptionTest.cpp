/*
 * Checks the HTTP error type and its readers. Entries attached with << to an exception thrown
 * through BOOST_THROW_EXCEPTION are read back as status, message and transport error, with fixed
 * defaults when an entry is absent, and they also appear in what(). It also pins down which base
 * classes UnsupportedMethod can be caught as.
 */
#include "httpconnector/HttpException.h"
#include "json/JsonExceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using http::HttpCode;
using ::testing::HasSubstr;

namespace {

// Throws the error through BOOST_THROW_EXCEPTION and returns the caught copy as plain E. The catch
// matches because the thrown object derives from E.
template <typename E>
E thrown(const E& error)
{
    try {
        BOOST_THROW_EXCEPTION(error);
    } catch (const E& caught) {
        return caught;
    }
}

} // namespace

TEST(HttpException, ReadingFunctionsGiveEntriesOrDefaults)
{
    // A standard exception with no entries gives every default: 500, the generic message and
    // transport error 0.
    const std::runtime_error plain("x");
    EXPECT_EQ(exception::http::responseErrorStatus(plain), HttpCode::InternalServerError);
    EXPECT_EQ(exception::http::responseErrorMessage(plain), "Internal server error");
    EXPECT_EQ(exception::http::httpErrorInfo(plain), 0);

    // Only the status is set, so the message and transport error still fall back to their
    // defaults.
    const auto statusOnly =
        thrown(exception::http::Exception() << exception::http::ResponseStatus(HttpCode::Forbidden));
    EXPECT_EQ(exception::http::responseErrorStatus(statusOnly), HttpCode::Forbidden);
    EXPECT_EQ(exception::http::responseErrorMessage(statusOnly), "Internal server error");
    EXPECT_EQ(exception::http::httpErrorInfo(statusOnly), 0);

    // The transport error shares the status's tag but is an entry of its own.
    const auto both = thrown(exception::http::Exception()
                             << exception::http::ResponseStatus(HttpCode::BadRequest)
                             << exception::http::ResponseMessage("bad") << exception::http::HttpErrorInfo(2));
    // Reading through a std::exception reference checks that the readers find the entries from the
    // standard base.
    const std::exception& asStd = both;
    EXPECT_EQ(exception::http::responseErrorStatus(asStd), HttpCode::BadRequest);
    EXPECT_EQ(exception::http::responseErrorMessage(asStd), "bad");
    EXPECT_EQ(exception::http::httpErrorInfo(asStd), 2);
    EXPECT_THAT(both.what(), HasSubstr("[exception::http::tag_response_message*] = bad\n"));
    // Both entries print under the status tag name: the int transport error as plain text, the
    // HttpCode status as a typed byte dump.
    EXPECT_THAT(both.what(), HasSubstr("[exception::http::tag_response_status*] = 2\n"));
    EXPECT_THAT(
        both.what(),
        HasSubstr("[exception::http::tag_response_status*] = [ type: http::HttpCode, size: 4, dump: 90 01 00 00 ]"));
}

TEST(HttpException, UnsupportedMethodIsAnHttpErrorNotAJsonError)
{
    const auto raise = [] { BOOST_THROW_EXCEPTION(exception::http::UnsupportedMethod()); };
    EXPECT_THROW(raise(), exception::http::Exception);
    EXPECT_THROW(raise(), exception::General);
    EXPECT_THROW(raise(), boost::exception);
    EXPECT_THROW(raise(), std::exception);
    try {
        raise();
    } catch (const exception::json::InvalidJson&) {
        FAIL() << "caught as a JSON error";
    } catch (const std::exception&) {
    }
}
