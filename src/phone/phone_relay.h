#pragma once
// The command phone_proxy_request: the page's calls to a phone agent on the local network,
// relayed through the phone client slot.
#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"
#include "shell/command.h"

namespace vantorix {

// Reads the arguments baseUrl, path, method, token, body, timeoutMs and extraHeaders (a
// missing or mistyped one throws shell::ArgumentError), sends the request and gives the
// response body for a 2xx status, or the failure text.
Result<std::string> phone_proxy_request(const shell::Invocation& call);

// The failure text of an extra header with a carriage return or line feed inside.
std::string invalid_phone_header_error();

// The total time limit of a phone request: 30 s when none is given, else bounded to
// 1 s .. 615 s.
std::chrono::milliseconds phone_request_timeout(std::optional<std::uint64_t> timeout_ms);

}  // namespace vantorix
