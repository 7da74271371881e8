/*
 * Formats a system_clock time point as an RFC 3339 stamp in UTC: nanoseconds since the epoch are
 * split into a civil date and a time of day, and the fraction uses the fewest of 3, 6 or 9 digits
 * that is exact.
 */
#include "common/rfc3339.h"

#include <cstdint>
#include <cstdio>

namespace vantorix::rfc3339 {

std::string format_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_since = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds toward the past, so times before 1970 fall on the right day: one nanosecond
  // before the epoch gives 1969-12-31T23:59:59.999999999.
  const auto day = floor<days>(ns_since);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns_since - day;  // within the day, non-negative
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  const auto nanos = static_cast<std::int64_t>(rest.count());

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  if (nanos != 0) {
    // For 1,500,000 ns the millisecond test fails but the microsecond one holds, giving ".001500".
    if (nanos % 1000000 == 0) std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0) std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1000));
    else std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    out += buf;
  }
  return out + "+00:00";
}

}  // namespace vantorix::rfc3339
