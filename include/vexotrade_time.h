/*
 * Time and date helpers of libvexotrade (C++ interface).
 *
 * Epoch times are seconds since 1970-01-01 00:00:00 UTC. Two time zone
 * conventions stand side by side:
 *   - fixed UTC+8, whatever the machine's zone: utc2strtime, utc2str,
 *     utc2strdate, get_date_from_datetime (and strtime2utc, which reads its
 *     text as UTC+8);
 *   - the machine's local zone (TZ): get_date_from_utc, get_abstime_from_utc,
 *     NextDate, isWeeken, next_expiry_time, weekday, month_day.
 * strtime2timestamp reads its text as UTC.
 *
 * Texts are formatted for the years 1 to 9999 only, the year with as many
 * digits as it has, like strftime's "%Y" (999-12-31, 1-01-01). An input
 * that cannot be converted (out of that range, NaN, a text that does not
 * hold the numbers a function reads) gives an empty text, 0 or false, never
 * undefined behaviour. All functions keep no state and may be called from
 * several threads at once.
 */
#ifndef VEXOTRADE_TIME_H
#define VEXOTRADE_TIME_H

#include <ctime>
#include <string>

// ISO 8601 text of `seconds` in UTC+8, rounded to the millisecond (halves
// upward), as "Y-MM-DDThh:mm:ss[.fff]+08:00" with the year unpadded; the
// fraction appears only when it is not zero. `buf` must hold 30 bytes.
// Returns the number of characters written; 0 (and an empty text) when
// `seconds` is not finite or falls outside the years 1 to 9999.
int utc2strtime(double& seconds, char* buf);

// "%Y-%m-%d %H:%M:%S" / "%Y-%m-%d" of `seconds` in UTC+8; empty outside the
// years 1 to 9999.
std::string utc2str(long long seconds);
std::string utc2strdate(long long seconds);

// Start of the UTC+8 day that holds `seconds` (also for times before 1970);
// 0 when that start is not representable.
long long get_date_from_datetime(long long seconds);

// Reads "%d-%d-%d %d:%d:%d" from `text` and rewrites it as
// "%d-%02d-%02d %02d:%02d:%02d" without checking the values. `text` becomes
// empty when it does not hold all six numbers or the result would exceed 63
// characters.
std::string& format_datetime(std::string& text);

// Local date of `t` as year * 10000 + month * 100 + day; 0 when the year is
// outside 1 to 9999.
int get_date_from_utc(time_t t);

// Local time of day of `t` in seconds since midnight; 0 when the year is
// outside 1 to 9999.
int get_abstime_from_utc(time_t t);

// The local date and time text "Y-M-D[ h:m:s]" one calendar day later
// (direction > 0) or earlier (direction <= 0), as
// "%d-%02d-%02d %02d:%02d:%02d". Out-of-range fields roll over (month 13,
// day 32). The wall clock is kept across clock changes, but no local time
// that does not exist is named: a time inside a gap left by clocks put
// forward (daylight saving time begun or a larger standard offset) moves
// forward by the gap, and a day the zone skipped is stepped over; no other
// day is. Empty when `text` is null, lacks year, month or day, or the
// result leaves the years 1 to 9999.
std::string NextDate(const char* text, int direction);

// Whether the local weekday of `t` is Saturday or Sunday.
bool isWeeken(time_t t);

// The next moment, at least 2 seconds ahead, whose local time of day is
// `time_of_day` ("%d:%d:%d"): today's, else tomorrow's (one calendar day
// later). Of a time the clocks go through twice, the earliest copy still
// ahead; a time inside a gap moves forward by the gap. The first argument is
// not used. 0 when the text does not hold the three numbers.
time_t next_expiry_time(const char* ignored, const char* time_of_day);

// Local weekday (0 = Sunday .. 6 = Saturday) and day of the month (1..31)
// of `t`; 0 when the year is outside 1 to 9999.
int weekday(time_t t);
int month_day(time_t t);

// Epoch seconds of a "date time" text read as UTC: the date as year, month
// (number or English name) and day separated by any of ",-./ ", the time as
// hours, minutes, seconds and a fraction separated by any of "-:,." (a
// leading "-" negates it). Whole seconds, truncated toward zero, in 64 bits.
// Years 1400 to 9999: "10000-01-01" is refused, since the date type read
// into ends on 9999-12-31 (whatever its parser's documentation says of
// 10000). 0 on any failure, a date without a time included.
long strtime2timestamp(const char* text);

// strtime2timestamp(text) - 28800: the text read as UTC+8.
long strtime2utc(const char* text);

// Whether `text` parses as by strtime2timestamp and its hour, read as
// "%d-%d-%d %d", is at most 23.
bool isDateTime(const char* text);

#endif /* VEXOTRADE_TIME_H */
