// Time and date helpers: epoch seconds to texts and back.
//
// Calendar arithmetic is done here on 64-bit day counts rather than through
// time_t round trips: that keeps times before 1970 on the right side of a
// day boundary (floor, not truncation), keeps years past 2038 exact, and
// leaves no room for signed overflow. The C library is used only to break a
// moment down, always through its reentrant forms, so no call shares a
// static result with another thread.
#include "vexotrade_time.h"

#include <boost/date_time/date_parsing.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/time_parsing.hpp>
#include <boost/tokenizer.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// strtime2timestamp gives moments past 2038 in its long result.
static_assert(sizeof(long) == 8, "long must be 64 bits");

namespace {

constexpr long long kDay = 86400;
constexpr long long kUtc8 = 28800;

constexpr long long floor_div(long long a, long long b) {
  long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr long long floor_mod(long long a, long long b) {
  const long long r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr long long days_from_civil(long long y, long long m, long long d) {
  y -= m <= 2;
  const long long era = floor_div(y, 400);
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  long long year;
  int month, day, hour, minute, second;
};

Civil civil_from_seconds(long long seconds) {
  const long long days = floor_div(seconds, kDay);
  const long long tod = floor_mod(seconds, kDay);
  const long long z = days + 719468;
  const long long era = floor_div(z, 146097);
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(tod / 3600);
  c.minute = static_cast<int>(tod / 60 % 60);
  c.second = static_cast<int>(tod % 60);
  return c;
}

// Texts are formatted for epoch seconds whose UTC+8 wall clock lies in the
// years 1 to 9999. Like strftime's "%Y", the year is written with as many
// digits as it has (999, not 0999).
constexpr long long kMinFixed = days_from_civil(1, 1, 1) * kDay - kUtc8;
constexpr long long kMaxFixed = days_from_civil(10000, 1, 1) * kDay - kUtc8 - 1;

bool fixed_zone_tm(long long seconds, std::tm& out) {
  if (seconds < kMinFixed || seconds > kMaxFixed) return false;
  const time_t t = static_cast<time_t>(seconds + kUtc8);
  return gmtime_r(&t, &out) != nullptr;
}

// Local breakdown of `t`, refused outside the years 1 to 9999 so that the
// callers' year * 10000 arithmetic stays defined and their texts short.
bool local_tm(time_t t, std::tm& out) {
  if (localtime_r(&t, &out) == nullptr) return false;
  return out.tm_year >= 1 - 1900 && out.tm_year <= 9999 - 1900;
}

// Offset of the local time from UTC, in seconds east, at moment `t`.
bool utc_offset(long long t, long& offset) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  offset = tm.tm_gmtoff;
  return true;
}

// The moments at which the local wall clock reads `wall` (its date and time
// counted in seconds from 1970-01-01 00:00 as if it were UTC), earliest
// first, in `out`; returns how many, 0 when the zone cannot convert them.
// Mostly there is one. A time the clocks went through twice, when they were
// put back, has two. A time inside a gap, skipped when the clocks were put
// forward (for daylight saving or a new standard offset alike), has none:
// it is read with the offset in force before the gap, so that it comes out
// moved forward by the gap.
//
// mktime is not used: for a time that exists twice or not at all its answer
// depends on a guess that glibc keeps from the previous conversion anywhere
// in the process, and a gap without a change of the daylight saving flag
// may even be resolved backward. Here the answer follows from the zone's
// offsets alone: a moment t reads `wall` exactly when the offset in force at
// t is wall - t. No zone is a day or more away from UTC, so such moments lie
// within a day of `wall`, and the offsets in force at both ends of that span
// are the ones on either side of a change inside it; the offset found at
// each candidate moment adds any other that a second change brings.
constexpr int kMaxOffsets = 4;

int local_moments(long long wall, long long (&out)[kMaxOffsets]) {
  long offsets[kMaxOffsets];
  long found[kMaxOffsets];  // the offset in force at wall - offsets[i]
  int n = 0;
  const auto add = [&](long offset) {
    for (int i = 0; i < n; ++i) {
      if (offsets[i] == offset) return;
    }
    if (n < kMaxOffsets) offsets[n++] = offset;
  };
  long offset = 0;
  if (!utc_offset(wall - kDay, offset)) return 0;
  add(offset);
  if (!utc_offset(wall + kDay, offset)) return 0;
  add(offset);
  for (int i = 0; i < n; ++i) {
    if (!utc_offset(wall - offsets[i], found[i])) return 0;
    add(found[i]);
  }
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (found[i] == offsets[i]) out[count++] = wall - offsets[i];
  }
  if (count > 0) {
    std::sort(out, out + count);
    return count;
  }
  // Inside a gap, read with the offset before it, the moment lies past the
  // change, where a larger offset is in force; read with the offset after
  // it, the moment lies before the change.
  for (int i = 0; i < n; ++i) {
    if (found[i] > offsets[i] && (count == 0 || wall - offsets[i] > out[0])) {
      out[0] = wall - offsets[i];
      count = 1;
    }
  }
  return count;
}

// The local moment that the wall-clock time `c` names, broken down again:
// of a time that exists twice the earlier moment (both read the same), a
// time inside a gap moved forward by the gap. False when the zone cannot
// convert it or the result leaves the years 1 to 9999.
bool local_wall_clock(const Civil& c, std::tm& out) {
  if (c.year < 1 || c.year > 9999) return false;
  const long long wall = days_from_civil(c.year, c.month, c.day) * kDay + c.hour * 3600LL + c.minute * 60LL + c.second;
  long long moments[kMaxOffsets];
  if (local_moments(wall, moments) == 0) return false;
  const time_t t = static_cast<time_t>(moments[0]);
  return local_tm(t, out);
}

bool same_date(const std::tm& tm, const Civil& c) {
  return tm.tm_year + 1900LL == c.year && tm.tm_mon + 1 == c.month && tm.tm_mday == c.day;
}

// Reads up to `n` integers the way sscanf's "%d" directives separated by the
// literal characters `seps` would (seps[i] follows number i; a space matches
// any run of white space, also none), and returns how many it read. Unlike
// sscanf it stops at a number that does not fit an int instead of leaving
// its value undefined.
int scan_ints(const char* text, const char* seps, int* out, int n) {
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      const char sep = seps[i - 1];
      if (sep == ' ') {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
      } else if (*p == sep) {
        ++p;
      } else {
        return i;
      }
    }
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* digits = p;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) return i;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return i;
    out[i] = static_cast<int>(v);
    p = end;
  }
  return n;
}

// Whether `field` is a number as Boost's lexical_cast reads it: an optional
// "+" and decimal digits, nothing else. The conversion refuses any other
// character too, but only after multiplying it into the value like a digit
// of its place, and for an unsigned short field (year, month, day, minutes,
// seconds) that product can overflow int when the character stands five or
// more places from the end ("!12345"). Leading zeros and values out of
// range are left to the conversion, which handles them safely.
bool plain_number(const std::string& field) {
  const std::string::size_type first = !field.empty() && field[0] == '+' ? 1 : 0;
  if (first == field.size()) return false;
  for (std::string::size_type i = first; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
  }
  return true;
}

// Checks, before the parsers see them, the fields they convert as numbers,
// split the way they split them: the first three of the date (a month that
// does not begin with a digit is looked up as a name instead) and the first
// four of the time, the fraction by its first six characters, the only
// ones read. Later fields are ignored by the parsers and so here. A text
// refused here is one the parsers would refuse as well.
bool fields_readable(const std::string& date_part, const std::string& time_part) {
  using Fields = boost::tokenizer<boost::char_separator<char>>;
  int i = 0;
  for (const std::string& field : Fields(date_part, boost::char_separator<char>(",-. /"))) {
    if (i == 3) break;
    const bool month_name = i == 1 && (field[0] < '0' || field[0] > '9');
    if (!month_name && !plain_number(field)) return false;
    ++i;
  }
  i = 0;
  for (const std::string& field : Fields(time_part, boost::char_separator<char>("-:,."))) {
    if (i == 4) break;
    if (!plain_number(i == 3 ? field.substr(0, 6) : field)) return false;
    ++i;
  }
  return true;
}

// The date and time parse of strtime2timestamp; false on any failure. The
// parsers report bad fields by throwing, and none of that may leave here.
bool parse_utc_text(const char* text, long long& seconds) {
  if (text == nullptr) return false;
  try {
    const std::string s(text);
    const std::string::size_type space = s.find(' ');
    const std::string date_part = s.substr(0, space);
    const std::string time_part = space == std::string::npos ? std::string() : s.substr(space + 1);
    if (!fields_readable(date_part, time_part)) return false;
    const boost::gregorian::date d =
        boost::date_time::parse_date<boost::gregorian::date>(date_part, boost::date_time::ymd_order_iso);
    const boost::posix_time::time_duration td =
        boost::date_time::str_from_delimited_time_duration<boost::posix_time::time_duration, char>(time_part);
    if (d.is_special() || td.is_special()) return false;
    const long long days = (d - boost::gregorian::date(1970, 1, 1)).days();
    const long long per_second = boost::posix_time::time_duration::ticks_per_second();
    // Both terms stay far below 2^63: at most about 2.5e17 for the date and
    // 7.8e18 for hours up to INT_MAX plus 65535 minutes and seconds.
    const long long ticks = days * kDay * per_second + td.ticks();
    seconds = ticks / per_second;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int utc2strtime(double& seconds, char* buf) {
  if (buf == nullptr) return 0;
  buf[0] = '\0';
  if (!std::isfinite(seconds)) return 0;
  // Rounded to the millisecond, halves upward; floor (not truncation) so a
  // moment before 1970 keeps a positive fraction of its own second.
  const double scaled = std::floor((seconds + 0.0005) * 1000.0);
  if (!(scaled >= (kMinFixed - 1) * 1000.0 && scaled <= (kMaxFixed + 1) * 1000.0)) return 0;
  const long long ms = static_cast<long long>(scaled);
  const long long whole = floor_div(ms, 1000);
  const int fraction = static_cast<int>(floor_mod(ms, 1000));
  std::tm tm{};
  if (!fixed_zone_tm(whole, tm)) return 0;
  // 30 bytes: "YYYY-MM-DDThh:mm:ss.fff+08:00" and its NUL for the longest
  // (four-digit) year.
  int n;
  if (fraction == 0) {
    n = std::snprintf(buf, 30, "%d-%02d-%02dT%02d:%02d:%02d+08:00", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    n = std::snprintf(buf, 30, "%d-%02d-%02dT%02d:%02d:%02d.%03d+08:00", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
  }
  if (n < 0 || n >= 30) {
    buf[0] = '\0';
    return 0;
  }
  return n;
}

std::string utc2str(long long seconds) {
  std::tm tm{};
  if (!fixed_zone_tm(seconds, tm)) return std::string();
  char buf[32] = {0};
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string utc2strdate(long long seconds) {
  std::tm tm{};
  if (!fixed_zone_tm(seconds, tm)) return std::string();
  char buf[32] = {0};
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

long long get_date_from_datetime(long long seconds) {
  // (seconds + 28800) mod 86400 without forming the sum, which could overflow.
  const long long into_day = floor_mod(floor_mod(seconds, kDay) + kUtc8, kDay);
  if (seconds < LLONG_MIN + into_day) return 0;
  return seconds - into_day;
}

std::string& format_datetime(std::string& text) {
  int v[6];
  if (scan_ints(text.c_str(), "-- ::", v, 6) < 6) {
    text.clear();
    return text;
  }
  char buf[64] = {0};
  const int n = std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4], v[5]);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) {
    text.clear();
  } else {
    text.assign(buf, static_cast<size_t>(n));
  }
  return text;
}

int get_date_from_utc(time_t t) {
  std::tm tm{};
  if (!local_tm(t, tm)) return 0;
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

int get_abstime_from_utc(time_t t) {
  std::tm tm{};
  if (!local_tm(t, tm)) return 0;
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string NextDate(const char* text, int direction) {
  if (text == nullptr) return std::string();
  int v[6] = {0, 0, 0, 0, 0, 0};
  if (scan_ints(text, "-- ::", v, 6) < 3) return std::string();
  tzset();  // follow a change of TZ since the last call, as mktime does
  // Steps the wall clock by one calendar day. Going through local epoch
  // seconds and adding 86400 would move the clock by an hour whenever a
  // daylight saving change lies in between. Month and day outside their
  // ranges roll over as in mktime.
  const long long month0 = static_cast<long long>(v[1]) - 1;
  const long long year = v[0] + floor_div(month0, 12);
  const long long days = days_from_civil(year, floor_mod(month0, 12) + 1, 1) + v[2] - 1;
  const long long step = direction > 0 ? kDay : -kDay;
  long long seconds = days * kDay + v[3] * 3600LL + v[4] * 60LL + v[5] + step;
  // The zone then decides which local time that wall clock is, so that no
  // time the zone never showed is named. A day it skipped altogether (a
  // zone that moved across the date line) holds no time at all: even its
  // midnight comes out on another day. The step then goes on to the next
  // day in the same direction; zones skip one day at most, and the bound
  // keeps a malformed zone from leading further.
  std::tm lt{};
  for (int extra = 0;; ++extra) {
    const Civil c = civil_from_seconds(seconds);
    if (!local_wall_clock(c, lt)) return std::string();
    if (same_date(lt, c) || extra == 1) break;
    Civil midnight = c;
    midnight.hour = midnight.minute = midnight.second = 0;
    std::tm m{};
    if (!local_wall_clock(midnight, m)) return std::string();
    // The day exists; only the time was carried past its end by a gap.
    if (same_date(m, c)) break;
    seconds += step;
  }
  char buf[32] = {0};
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

bool isWeeken(time_t t) {
  std::tm tm{};
  if (!local_tm(t, tm)) return false;
  return tm.tm_wday == 0 || tm.tm_wday == 6;
}

time_t next_expiry_time(const char* /*ignored*/, const char* time_of_day) {
  int v[3];
  if (time_of_day == nullptr || scan_ints(time_of_day, "::", v, 3) < 3) return 0;
  tzset();  // follow a change of TZ since the last call, as mktime does
  const time_t now = std::time(nullptr);
  std::tm today{};
  if (localtime_r(&now, &today) == nullptr) return 0;
  // Today's wall clock at that time of day, else tomorrow's: one calendar
  // day later, as a night of a clock change lasts 23 or 25 hours, not 86400
  // seconds. Of a time the clocks go through twice, the earlier copy that is
  // still ahead is the next one.
  const long long wall = days_from_civil(today.tm_year + 1900LL, today.tm_mon + 1, today.tm_mday) * kDay +
                         v[0] * 3600LL + v[1] * 60LL + v[2];
  long long when = 0;
  for (const long long day : {0LL, kDay}) {
    long long moments[kMaxOffsets];
    const int count = local_moments(wall + day, moments);
    if (count == 0) return 0;
    for (int i = 0; i < count; ++i) {
      when = moments[i];
      if (when - 1 > now) return static_cast<time_t>(when);
    }
  }
  return static_cast<time_t>(when);
}

int weekday(time_t t) {
  std::tm tm{};
  if (!local_tm(t, tm)) return 0;
  return tm.tm_wday;
}

int month_day(time_t t) {
  std::tm tm{};
  if (!local_tm(t, tm)) return 0;
  return tm.tm_mday;
}

long strtime2timestamp(const char* text) {
  long long seconds = 0;
  if (!parse_utc_text(text, seconds)) return 0;
  return static_cast<long>(seconds);
}

long strtime2utc(const char* text) { return strtime2timestamp(text) - kUtc8; }

bool isDateTime(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  long long seconds = 0;
  if (!parse_utc_text(text, seconds)) return false;
  // A date written with "/" or "." passes the parse but gives no hour here:
  // without an hour there is nothing to test, so it is not taken as valid.
  int v[4];
  if (scan_ints(text, "-- ", v, 4) < 4) return false;
  return v[3] <= 23;
}
