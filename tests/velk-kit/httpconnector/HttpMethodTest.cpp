/*
 * Checks that HttpMethod converts each enumerator to its exact name and back, and that anything
 * outside the table throws InvalidValue.
 */
#include "exception/InvalidValue.h"
#include "httpconnector/HttpMethod.h"

#include <gtest/gtest.h>

using http::HttpMethod;

TEST(HttpMethod, NamesRoundTrip)
{
    for (const HttpMethod::Value value :
         {HttpMethod::UNDEFINED, HttpMethod::PUT, HttpMethod::GET, HttpMethod::POST, HttpMethod::DELETE}) {
        // Each value, UNDEFINED included, must survive toString followed by fromString.
        EXPECT_EQ(HttpMethod::fromString(HttpMethod::toString(value)), value);
    }
    EXPECT_EQ(HttpMethod::toString(HttpMethod::UNDEFINED), "UNDEFINED");
    EXPECT_EQ(HttpMethod::toString(HttpMethod::DELETE), "DELETE");
    EXPECT_EQ(HttpMethod::fromString("DELETE"), 4);
    EXPECT_EQ(HttpMethod::fromString("UNDEFINED"), HttpMethod::UNDEFINED);
}

TEST(HttpMethod, ValuesAndNamesOutsideTheTableThrow)
{
    // COUNT and values outside the enumerators' range are rejected rather than mapped to a name.
    EXPECT_THROW(HttpMethod::toString(HttpMethod::COUNT), exception::InvalidValue);
    EXPECT_THROW(HttpMethod::toString(static_cast<HttpMethod::Value>(7)), exception::InvalidValue);
    EXPECT_THROW(HttpMethod::toString(static_cast<HttpMethod::Value>(-1)), exception::InvalidValue);
    // Names must match exactly: wrong case, no text, padding, the COUNT name and unknown methods
    // all throw.
    for (const char* name : {"post", "", "COUNT", " GET", "PATCH"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(HttpMethod::fromString(name), exception::InvalidValue);
    }
}
