#pragma once
// Turning the server's address text into a socket address it can bind.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace velmor {

// "{host}:{port}" with the host from VELMOR_BIND (unchanged, even when empty)
// when it is set and valid UTF-8, else 127.0.0.1.
std::string server_address_text(std::uint16_t port);

struct BindTarget {
    std::string numeric_host;  // the resolved address, without brackets
    int port = 0;
};

// Resolves the address text as "host:port" (a bracketed IPv6 literal allowed)
// and returns the first resolved address that can be bound. The error is the
// one of the last address tried, or of the resolution itself.
Result<BindTarget> find_bindable_address(const std::string& address_text);

}  // namespace velmor
