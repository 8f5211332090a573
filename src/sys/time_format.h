// Local-time stamps in the forms the program shows. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qel {

using SystemTime = std::chrono::system_clock::time_point;

// "2006/01/02 15:04:05", the prefix of lines written to standard error.
std::string logStamp(SystemTime t = std::chrono::system_clock::now());
// "2006-01-02T15:04:05+01:00" ("Z" for a zero offset), to the second.
std::string rfc3339(SystemTime t);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped, as time
// stamps are written in JSON; nullopt (no time known) is kZeroTime.
std::string rfc3339Nano(std::optional<SystemTime> t);
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// "15:04:05.000", the debug trace's line stamp.
std::string clockMillis(SystemTime t = std::chrono::system_clock::now());
// "150405", the stamp in the names of stored uploads.
std::string compactClock(SystemTime t);
// "01-02 15:04" from seconds since 1970, the listing's modification time.
std::string monthDayTime(int64_t unixSeconds);

}  // namespace qel
