#pragma once

#include <string>

namespace utils {

/// count random Latin letters (a-z, A-Z) drawn from the system's secure random source.
std::string randomLatinString(unsigned long count);

} // namespace utils
