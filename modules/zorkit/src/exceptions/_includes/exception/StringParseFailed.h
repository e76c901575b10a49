#pragma once

#include "exception/General.h"

namespace exception {

template <typename T>
using StringValue = boost::error_info<struct stringValue_, T>;

/// A text of type T that does not parse into the requested value; the text rides along.
template <typename T>
class StringParseFailed : public virtual General
{
public:
    explicit StringParseFailed(const T& text) { *this << StringValue<T>(text); }
};

} // namespace exception
