#pragma once

// Include cpp-httplib through this header. The library pulls in <arpa/nameser_compat.h>,
// whose macro DELETE would otherwise rename http::HttpMethod::DELETE in every unit after it.
#include <httplib.h>

#undef DELETE
