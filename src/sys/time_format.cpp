/*
 * Turns a system-clock time into local-time text through localtime_r and strftime, splitting off
 * the sub-second part first; each public function picks a strftime pattern and adds a fraction or
 * a zone where its form has one.
 */
#include "sys/time_format.h"

#include <time.h>

#include <cstdio>

namespace qel {
namespace {

struct LocalParts {
  tm fields;
  long nanos;
};

LocalParts localParts(SystemTime t) {
  auto since = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.5 s gives secs -1 and
  // nanos 500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  time_t raw = static_cast<time_t>(secs.count());
  LocalParts p{};
  localtime_r(&raw, &p.fields);
  p.nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  return p;
}

std::string strf(const char* fmt, const tm& fields) {
  char buf[64];
  // strftime returns 0 when the text does not fit in the 64 bytes, and the result is then empty.
  size_t n = strftime(buf, sizeof buf, fmt, &fields);
  return std::string(buf, n);
}

std::string zone(const tm& fields) {
  long off = fields.tm_gmtoff;
  if (off == 0) return "Z";
  char buf[48];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // tm_gmtoff is seconds east of UTC: -19800 gives "-05:30", as 19800/3600 = 5 and (19800/60) % 60
  // = 30; leftover seconds are dropped.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

}  // namespace

std::string logStamp(SystemTime t) { return strf("%Y/%m/%d %H:%M:%S", localParts(t).fields); }

std::string rfc3339(SystemTime t) {
  LocalParts p = localParts(t);
  return strf("%Y-%m-%dT%H:%M:%S", p.fields) + zone(p.fields);
}

std::string rfc3339Nano(std::optional<SystemTime> t) {
  if (!t) return kZeroTime;
  LocalParts p = localParts(*t);
  std::string frac;
  if (p.nanos) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%09ld", p.nanos);
    frac = buf;
    while (frac.back() == '0') frac.pop_back();
  }
  return strf("%Y-%m-%dT%H:%M:%S", p.fields) + frac + zone(p.fields);
}

std::string clockMillis(SystemTime t) {
  LocalParts p = localParts(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%03ld", p.nanos / 1000000);
  return strf("%H:%M:%S", p.fields) + buf;
}

std::string monthDayTime(int64_t unixSeconds) {
  return strf("%m-%d %H:%M", localParts(SystemTime(std::chrono::seconds(unixSeconds))).fields);
}

std::string compactClock(SystemTime t) { return strf("%H%M%S", localParts(t).fields); }

}  // namespace qel
