#pragma once
// RFC 3339 time stamps in UTC.
#include <chrono>
#include <string>

namespace vantorix::rfc3339 {

// YYYY-MM-DDTHH:MM:SS, a fraction only when the sub-second part is not zero (3 digits for
// whole milliseconds, 6 for whole microseconds, else 9), then "+00:00".
std::string format_utc(std::chrono::system_clock::time_point t);

}  // namespace vantorix::rfc3339
