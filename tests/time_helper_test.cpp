// Time and date helpers: one table of cases, run under several machine time
// zones. The fixed UTC+8 functions, the text parsers and the day stepping
// must give the same answer in every zone; the local-time functions carry
// their own answer per zone.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vexotrade_time.h"

// The clock next_expiry_time reads. Defined here, time() takes the place of
// the C library's for the whole test program, the library's calls included,
// so that a test can fix "now"; left unset it is the real clock.
namespace {
constexpr long long kRealClock = LLONG_MIN;
std::atomic<long long> g_fake_now{kRealClock};
}  // namespace

extern "C" time_t time(time_t* out) noexcept {
  long long now = g_fake_now.load();
  if (now == kRealClock) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out != nullptr) *out = static_cast<time_t>(now);
  return static_cast<time_t>(now);
}

namespace {

class FakeNow {
 public:
  explicit FakeNow(long long now) { g_fake_now.store(now); }
  ~FakeNow() { g_fake_now.store(kRealClock); }
  FakeNow(const FakeNow&) = delete;
  FakeNow& operator=(const FakeNow&) = delete;
};

// The machine's zone for the life of the object; the one before comes back
// after it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

struct Zone {
  const char* name;
  const char* tz;
  long june_2023_offset;  // seconds east of UTC, to tell the zone data is there
};

// Named zones come from the zone database (package tzdata): their history
// has no single POSIX rule. Berlin observes daylight saving time (last
// Sunday of March and October); Shanghai is UTC+8, like the helpers' fixed
// zone, but kept daylight saving time from 1986 to 1991; Apia moved across
// the date line and skipped 2011-12-30, and in 1892 lived 4 July twice.
const Zone kZones[] = {
    {"UTC", "UTC0", 0},
    {"Asia_Shanghai", "Asia/Shanghai", 8 * 3600},
    {"Europe_Berlin", "Europe/Berlin", 2 * 3600},
    {"Pacific_Apia", "Pacific/Apia", 13 * 3600},
};

void PrintTo(const Zone& z, std::ostream* os) { *os << z.name; }

struct Case {
  const char* name;
  std::function<std::string()> run;
  std::string expected;            // in every zone unless overridden below
  const char* shanghai = nullptr;  // the local-time functions' answers
  const char* berlin = nullptr;
  const char* apia = nullptr;
};

std::string num(long long v) { return std::to_string(v); }
std::string yes_no(bool v) { return v ? "true" : "false"; }

// utc2strtime's text, checked against the count it returns.
std::string strtime(double seconds) {
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  const int n = utc2strtime(seconds, buf);
  if (n != static_cast<int>(std::strlen(buf))) return "count " + num(n) + " for \"" + buf + "\"";
  return buf;
}

std::string reformat(std::string text) { return format_datetime(text); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// 2023-06-13 23:00:00 UTC: already the 14th (a Wednesday) in Shanghai,
// Berlin and Apia.
const time_t kLateJune13 = 1686697200;

const std::vector<Case>& table() {
  static const std::vector<Case> rows = {
      // Fixed UTC+8 texts.
      {"utc2str_epoch", [] { return utc2str(0); }, "1970-01-01 08:00:00"},
      {"utc2str_utc8_midnight", [] { return utc2str(-28800); }, "1970-01-01 00:00:00"},
      {"utc2str_before_1970", [] { return utc2str(-28801); }, "1969-12-31 23:59:59"},
      {"utc2str_day_changes_at_16_utc", [] { return utc2str(57600); }, "1970-01-02 00:00:00"},
      {"utc2str_past_2038", [] { return utc2str(2147483648LL); }, "2038-01-19 11:14:08"},
      // The year has as many digits as it needs, as strftime's "%Y" writes it.
      {"utc2str_first_year", [] { return utc2str(-62135625600LL); }, "1-01-01 00:00:00"},
      {"utc2str_three_digit_year", [] { return utc2str(-30610252801LL); }, "999-12-31 23:59:59"},
      {"utc2str_before_first_year", [] { return utc2str(-62135625601LL); }, ""},
      {"utc2str_last_second", [] { return utc2str(253402271999LL); }, "9999-12-31 23:59:59"},
      {"utc2str_year_10000", [] { return utc2str(253402272000LL); }, ""},
      {"utc2str_min", [] { return utc2str(LLONG_MIN); }, ""},
      {"utc2str_max", [] { return utc2str(LLONG_MAX); }, ""},
      {"utc2strdate_epoch", [] { return utc2strdate(0); }, "1970-01-01"},
      {"utc2strdate_before_1970", [] { return utc2strdate(-28801); }, "1969-12-31"},
      {"utc2strdate_first_year", [] { return utc2strdate(-62135625600LL); }, "1-01-01"},
      {"utc2strdate_year_10000", [] { return utc2strdate(253402272000LL); }, ""},

      {"utc2strtime_5ms", [] { return strtime(0.005); }, "1970-01-01T08:00:00.005+08:00"},
      {"utc2strtime_whole", [] { return strtime(0.0); }, "1970-01-01T08:00:00+08:00"},
      {"utc2strtime_rounds_up_to_second", [] { return strtime(0.9996); }, "1970-01-01T08:00:01+08:00"},
      {"utc2strtime_three_digits", [] { return strtime(0.12); }, "1970-01-01T08:00:00.120+08:00"},
      {"utc2strtime_negative_fraction", [] { return strtime(-0.3); }, "1970-01-01T07:59:59.700+08:00"},
      {"utc2strtime_negative_day", [] { return strtime(-28800.5); }, "1969-12-31T23:59:59.500+08:00"},
      {"utc2strtime_just_below_zero", [] { return strtime(-0.0006); }, "1970-01-01T07:59:59.999+08:00"},
      {"utc2strtime_past_2038", [] { return strtime(2147483648.25); }, "2038-01-19T11:14:08.250+08:00"},
      {"utc2strtime_last_year", [] { return strtime(253402271999.5); }, "9999-12-31T23:59:59.500+08:00"},
      {"utc2strtime_three_digit_year", [] { return strtime(-30610252800.5); }, "999-12-31T23:59:59.500+08:00"},
      {"utc2strtime_rounds_into_year_10000", [] { return strtime(253402271999.9996); }, ""},
      {"utc2strtime_nan", [] { return strtime(kNaN); }, ""},
      {"utc2strtime_inf", [] { return strtime(kInf); }, ""},
      {"utc2strtime_minus_inf", [] { return strtime(-kInf); }, ""},
      {"utc2strtime_huge", [] { return strtime(1e300); }, ""},

      {"date_of_epoch", [] { return num(get_date_from_datetime(0)); }, "-28800"},
      {"date_of_minus_one", [] { return num(get_date_from_datetime(-1)); }, "-28800"},
      {"date_before_utc8_midnight", [] { return num(get_date_from_datetime(-28801)); }, "-115200"},
      {"date_last_second_of_day", [] { return num(get_date_from_datetime(57599)); }, "-28800"},
      {"date_first_second_of_day", [] { return num(get_date_from_datetime(57600)); }, "57600"},
      {"date_of_max", [] { return num(get_date_from_datetime(LLONG_MAX)); }, "9223372036854691200"},
      {"date_of_min_unrepresentable", [] { return num(get_date_from_datetime(LLONG_MIN)); }, "0"},

      // Re-formatting.
      {"format_pads", [] { return reformat("2023-6-1 9:5:0"); }, "2023-06-01 09:05:00"},
      {"format_ignores_tail", [] { return reformat("2023-6-1 9:5:0 tail"); }, "2023-06-01 09:05:00"},
      {"format_date_only", [] { return reformat("2023-6-1"); }, ""},
      {"format_not_a_number", [] { return reformat("2023-6-1 9:5:x"); }, ""},
      {"format_number_too_big", [] { return reformat("2023-6-1 9:5:99999999999"); }, ""},
      {"format_longer_than_63",
       [] { return reformat("-2147483648--2147483648--2147483648 -2147483648:-2147483648:-2147483648"); }, ""},

      // Day stepping in the local zone: the wall clock stays across daylight
      // saving changes, but no local time that never existed is named.
      {"next_any_positive_direction", [] { return NextDate("2023-02-28 10:00:00", 5); }, "2023-03-01 10:00:00"},
      {"next_zero_direction_goes_back", [] { return NextDate("2023-02-28 10:00:00", 0); }, "2023-02-27 10:00:00"},
      {"next_into_summer_time", [] { return NextDate("2023-03-25 10:00:00", 1); }, "2023-03-26 10:00:00"},
      {"next_back_out_of_summer_time", [] { return NextDate("2023-03-26 10:00:00", -1); }, "2023-03-25 10:00:00"},
      {"next_back_into_summer_time", [] { return NextDate("2023-10-29 10:00:00", -1); }, "2023-10-28 10:00:00"},
      {"next_out_of_summer_time", [] { return NextDate("2023-10-28 23:30:00", 1); }, "2023-10-29 23:30:00"},
      {"next_leap_day", [] { return NextDate("2024-02-28 23:59:59", 1); }, "2024-02-29 23:59:59"},
      // Into a spring-forward gap: moved forward by the gap.
      {"next_into_gap", [] { return NextDate("2023-03-25 02:30:00", 1); }, "2023-03-26 02:30:00", nullptr,
       "2023-03-26 03:30:00"},
      {"next_back_into_gap_start", [] { return NextDate("2023-03-27 02:00:00", -1); }, "2023-03-26 02:00:00", nullptr,
       "2023-03-26 03:00:00"},
      {"next_into_gap_1988", [] { return NextDate("1988-04-16 02:30:00", 1); }, "1988-04-17 02:30:00",
       "1988-04-17 03:30:00"},
      // A day the zone skipped is stepped over, either way.
      {"next_over_skipped_day", [] { return NextDate("2011-12-29 12:00:00", 1); }, "2011-12-30 12:00:00", nullptr,
       nullptr, "2011-12-31 12:00:00"},
      {"next_back_over_skipped_day", [] { return NextDate("2011-12-31 12:00:00", 0); }, "2011-12-30 12:00:00", nullptr,
       nullptr, "2011-12-29 12:00:00"},
      {"next_back_over_skipped_day_midnight", [] { return NextDate("2011-12-31 00:00:00", -1); }, "2011-12-30 00:00:00",
       nullptr, nullptr, "2011-12-29 00:00:00"},
      {"next_over_skipped_day_last_second", [] { return NextDate("2011-12-29 23:59:59", 1); }, "2011-12-30 23:59:59",
       nullptr, nullptr, "2011-12-31 23:59:59"},
      // A wall clock that exists twice is still that wall clock.
      {"next_into_repeated_hour", [] { return NextDate("2023-10-28 02:30:00", 1); }, "2023-10-29 02:30:00"},
      {"next_back_into_repeated_hour_1988", [] { return NextDate("1988-09-12 01:30:00", -1); }, "1988-09-11 01:30:00"},
      {"next_back_into_repeated_day", [] { return NextDate("1892-07-05 12:00:00", -1); }, "1892-07-04 12:00:00"},
      {"next_month_13_rolls_over", [] { return NextDate("2023-13-01", 1); }, "2024-01-02 00:00:00"},
      {"next_day_32_rolls_over", [] { return NextDate("2023-12-32 00:00:00", -1); }, "2023-12-31 00:00:00"},
      {"next_before_1970", [] { return NextDate("1969-12-31 12:00:00", 1); }, "1970-01-01 12:00:00"},
      {"next_three_digit_year", [] { return NextDate("999-06-15 08:00:00", 1); }, "999-06-16 08:00:00"},
      {"next_into_first_year", [] { return NextDate("0002-01-01 00:00:00", -1); }, "1-12-31 00:00:00"},
      {"next_partial_time_defaults_zero", [] { return NextDate("2023-06-14 10", 1); }, "2023-06-15 10:00:00"},
      {"next_without_day", [] { return NextDate("2023-06", 1); }, ""},
      {"next_null", [] { return NextDate(nullptr, 1); }, ""},
      {"next_past_9999", [] { return NextDate("9999-12-31 00:00:00", 1); }, ""},
      {"next_before_year_1", [] { return NextDate("0001-01-01 00:00:00", -1); }, ""},
      {"next_year_too_big", [] { return NextDate("99999999999-01-01", 1); }, ""},

      // Texts to epoch seconds.
      {"parse_utc8_morning", [] { return num(strtime2timestamp("1970-01-01 08:00:00")); }, "28800"},
      {"parse_as_utc8", [] { return num(strtime2utc("1970-01-01 08:00:00")); }, "0"},
      {"parse_date_alone_fails", [] { return num(strtime2timestamp("1970-01-02")); }, "0"},
      {"parse_date_alone_as_utc8", [] { return num(strtime2utc("1970-01-02")); }, "-28800"},
      {"parse_hour_24", [] { return num(strtime2timestamp("1970-01-01 24:00:00")); }, "86400"},
      {"parse_past_2038", [] { return num(strtime2timestamp("2038-01-19 03:14:08")); }, "2147483648"},
      {"parse_last_year", [] { return num(strtime2timestamp("9999-12-31 23:59:59")); }, "253402300799"},
      {"parse_first_year", [] { return num(strtime2timestamp("1400-01-01 00:00:00")); }, "-17987443200"},
      {"parse_before_1970", [] { return num(strtime2timestamp("1969-12-31 23:59:59")); }, "-1"},
      {"parse_month_name", [] { return num(strtime2timestamp("2023-Jun-14 10:00:00")); }, "1686736800"},
      {"parse_slashes", [] { return num(strtime2timestamp("2023/06/14 10:00:00")); }, "1686736800"},
      {"parse_fraction_dropped", [] { return num(strtime2timestamp("1970-01-01 00:00:01.9")); }, "1"},
      {"parse_negative_time", [] { return num(strtime2timestamp("1970-01-01 -01:00:00")); }, "-3600"},
      {"parse_huge_time_64_bit", [] { return num(strtime2timestamp("1970-01-01 2147483647:65535:65535")); },
       "7730945126835"},
      {"parse_null", [] { return num(strtime2timestamp(nullptr)); }, "0"},
      {"parse_empty", [] { return num(strtime2timestamp("")); }, "0"},
      {"parse_garbage", [] { return num(strtime2timestamp("garbage")); }, "0"},
      {"parse_no_such_day", [] { return num(strtime2timestamp("2023-02-30 10:00:00")); }, "0"},
      {"parse_year_before_1400", [] { return num(strtime2timestamp("1399-12-31 10:00:00")); }, "0"},
      {"parse_time_not_a_number", [] { return num(strtime2timestamp("1970-01-01 x")); }, "0"},
      {"parse_hours_overflow", [] { return num(strtime2timestamp("1970-01-01 99999999999:00:00")); }, "0"},
      {"parse_minutes_overflow", [] { return num(strtime2timestamp("1970-01-01 10:65536:00")); }, "0"},

      {"valid_datetime", [] { return yes_no(isDateTime("2023-06-14 10:00:00")); }, "true"},
      {"valid_seconds_untested", [] { return yes_no(isDateTime("2023-06-14 23:59:99")); }, "true"},
      {"valid_hour_24", [] { return yes_no(isDateTime("1970-01-01 24:00:00")); }, "false"},
      {"valid_no_such_day", [] { return yes_no(isDateTime("2023-02-30 10:00:00")); }, "false"},
      {"valid_date_alone", [] { return yes_no(isDateTime("2023-06-14")); }, "false"},
      {"valid_slashes_give_no_hour", [] { return yes_no(isDateTime("2023/06/14 10:00:00")); }, "false"},
      {"valid_null", [] { return yes_no(isDateTime(nullptr)); }, "false"},
      {"valid_empty", [] { return yes_no(isDateTime("")); }, "false"},

      // The machine's zone.
      {"local_date", [] { return num(get_date_from_utc(kLateJune13)); }, "20230613", "20230614", "20230614",
       "20230614"},
      {"local_date_before_1970", [] { return num(get_date_from_utc(-1)); }, "19691231", "19700101", "19700101",
       "19691231"},
      {"local_date_last_year", [] { return num(get_date_from_utc(253402300799LL)); }, "99991231", "0", "0", "0"},
      {"local_date_unconvertible", [] { return num(get_date_from_utc(LLONG_MAX)); }, "0"},
      {"local_time_of_day", [] { return num(get_abstime_from_utc(kLateJune13)); }, "82800", "25200", "3600", "43200"},
      {"local_time_before_1970", [] { return num(get_abstime_from_utc(-1)); }, "86399", "28799", "3599", "46799"},
      {"local_weekday", [] { return num(weekday(kLateJune13)); }, "2", "3", "3", "3"},
      {"local_weekday_unconvertible", [] { return num(weekday(LLONG_MAX)); }, "0"},
      {"local_month_day", [] { return num(month_day(1688166000)); }, "30", "1", "1", "1"},
      {"local_month_day_unconvertible", [] { return num(month_day(1LL << 60)); }, "0"},
      // 2023-06-16 23:30 UTC: a Friday in UTC, Saturday in the other zones.
      {"local_weekend", [] { return yes_no(isWeeken(1686958200)); }, "false", "true", "true", "true"},
      {"local_weekend_unconvertible", [] { return yes_no(isWeeken(LLONG_MIN)); }, "false"},
  };
  return rows;
}

class TimeHelperZones : public ::testing::TestWithParam<Zone> {
 protected:
  void SetUp() override {
    zone_.emplace(GetParam().tz);
    // Without its data a named zone silently behaves as UTC.
    std::tm lt{};
    ASSERT_NE(localtime_r(&kLateJune13, &lt), nullptr);
    ASSERT_EQ(lt.tm_gmtoff, GetParam().june_2023_offset) << "no zone data for " << GetParam().tz << " (tzdata)";
  }
  void TearDown() override { zone_.reset(); }

 private:
  std::optional<ZoneScope> zone_;
};

TEST_P(TimeHelperZones, Table) {
  const std::string zone = GetParam().name;
  for (const Case& c : table()) {
    std::string expected = c.expected;
    if (zone == "Asia_Shanghai" && c.shanghai) expected = c.shanghai;
    if (zone == "Europe_Berlin" && c.berlin) expected = c.berlin;
    if (zone == "Pacific_Apia" && c.apia) expected = c.apia;
    EXPECT_EQ(c.run(), expected) << c.name;
  }
}

// next_expiry_time reads the clock itself, so its answer is checked by what
// it must satisfy: the requested local time of day, at least 2 s ahead, and
// today's moment when that is still ahead, else tomorrow's.
TEST_P(TimeHelperZones, NextExpiryTime) {
  struct Ahead {
    long long seconds;
    bool tomorrow;
  };
  for (Ahead ahead : {Ahead{1, true}, Ahead{3600, false}}) {
    SCOPED_TRACE(ahead.seconds);
    const time_t now = std::time(nullptr);
    const time_t target = now + ahead.seconds;
    std::tm lt{};
    ASSERT_NE(localtime_r(&target, &lt), nullptr);
    char tod[32];
    std::snprintf(tod, sizeof tod, "%d:%d:%d", lt.tm_hour, lt.tm_min, lt.tm_sec);

    const time_t got = next_expiry_time("ignored", tod);
    std::tm rt{};
    ASSERT_NE(localtime_r(&got, &rt), nullptr);
    EXPECT_EQ(rt.tm_hour, lt.tm_hour);
    EXPECT_EQ(rt.tm_min, lt.tm_min);
    EXPECT_EQ(rt.tm_sec, lt.tm_sec);
    EXPECT_GE(got, now + 2);
    // A daylight saving change in between moves "tomorrow" by an hour.
    const long long want = target + (ahead.tomorrow ? 86400 : 0);
    EXPECT_LE(std::llabs(static_cast<long long>(got) - want), 3600) << got << " vs " << want;
  }
  EXPECT_EQ(next_expiry_time(nullptr, "10:00"), 0);
  EXPECT_EQ(next_expiry_time(nullptr, nullptr), 0);
  EXPECT_EQ(next_expiry_time(nullptr, "10:00:x"), 0);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeHelperZones, ::testing::ValuesIn(kZones),
                         [](const ::testing::TestParamInfo<Zone>& info) { return std::string(info.param.name); });

// Around clock changes the local-time answers must follow from the zone
// alone. glibc's mktime starts each conversion from the offset of its
// previous answer, whoever asked for it, and with that guess settles a time
// that exists twice or not at all; so every row is run again after local
// times on either side of its date were converted.
const int kWarmUpDays[] = {0, -183, -2, -1, 1, 2, 183};  // 0: only the rows before

void convert_local_noon(int year, int month, int day, int days_later) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day + days_later;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
}

// Clocks put forward leave a gap: a time inside it moves forward by the
// gap, on the day it was asked for, whether daylight saving time began or
// the standard offset grew; a day with no time at all is stepped over.
TEST(TimeHelperClockChanges, NextDate) {
  struct Row {
    const char* tz;
    const char* text;
    int direction;
    const char* expected;
  };
  const Row rows[] = {
      // A new standard offset, the daylight saving flag unchanged: +10:00 to
      // +10:30 at midnight, Berlin's local mean time to +01:00, Apia's
      // -11:30 to -11:00.
      {"Australia/Lord_Howe", "1981-02-28 00:24:52", 1, "1981-03-01 00:54:52"},
      {"Australia/Lord_Howe", "1981-03-02 00:10:00", -1, "1981-03-01 00:40:00"},
      {"Europe/Berlin", "1893-03-31 00:04:26", 1, "1893-04-01 00:10:58"},
      {"Europe/Berlin", "1893-04-02 00:00:25", -1, "1893-04-01 00:06:57"},
      {"Pacific/Apia", "1949-12-31 00:24:35", 1, "1950-01-01 00:54:35"},
      // Double summer time begun: summer time put forward once more.
      {"Europe/Berlin", "1947-05-10 03:40:52", 1, "1947-05-11 04:40:52"},
      {"Europe/Berlin", "1945-05-25 02:23:46", -1, "1945-05-24 03:23:46"},
      // Daylight saving time begun.
      {"Europe/Berlin", "2023-03-25 02:30:00", 1, "2023-03-26 03:30:00"},
      {"Australia/Lord_Howe", "2023-09-30 02:15:00", 1, "2023-10-01 02:45:00"},
      {"America/New_York", "2023-03-13 02:30:00", -1, "2023-03-12 03:30:00"},
      {"Asia/Shanghai", "1986-05-03 02:30:00", 1, "1986-05-04 03:30:00"},
      // The hour repeated when the clocks went back reads the same either way.
      {"America/New_York", "2014-11-01 01:17:06", 1, "2014-11-02 01:17:06"},
      // The day Apia skipped, crossing the date line.
      {"Pacific/Apia", "2011-12-29 12:00:00", 1, "2011-12-31 12:00:00"},
      {"Pacific/Apia", "2011-12-31 00:00:00", -1, "2011-12-29 00:00:00"},
  };
  for (const Row& row : rows) {
    const ZoneScope zone(row.tz);
    int y = 0, m = 0, d = 0;
    ASSERT_EQ(std::sscanf(row.text, "%d-%d-%d", &y, &m, &d), 3) << row.text;
    for (const int days : kWarmUpDays) {
      if (days != 0) convert_local_noon(y, m, d, days);
      EXPECT_EQ(NextDate(row.text, row.direction), row.expected)
          << row.tz << " " << row.text << " by " << row.direction << ", after converting a time " << days
          << " days away";
    }
  }
}

// The earliest moment at least 2 seconds ahead with the requested time of
// day: of a time the clocks go through twice, whichever copy that is; a time
// inside a gap moved forward by it; else tomorrow's, a calendar day on.
TEST(TimeHelperClockChanges, NextExpiryTime) {
  struct Row {
    const char* tz;
    long long now;
    const char* time_of_day;
    long long expected;
  };
  const Row rows[] = {
      // New York, 2014-11-02: 01:00 to 02:00 EDT, then 01:00 to 02:00 EST.
      {"America/New_York", 1414905424, "1:17:6", 1414905426},     // 01:17:04 EDT: first copy
      {"America/New_York", 1414906200, "1:10:0", 1414908600},     // 01:30 EDT: second copy
      {"America/New_York", 1414909800, "1:10:0", 1414995000},     // 01:30 EST: tomorrow
      {"America/New_York", 783498011, "1:20:14", 783498014},      // 1994, in the second copy
      {"Europe/Berlin", 1698539400, "2:15:0", 1698542100},        // 02:30 CEST: 02:15 CET
      {"Australia/Lord_Howe", 1680360000, "1:35:0", 1680361500},  // half an hour repeated
      {"Pacific/Apia", -2445474784, "9:0:0", -2445391984},        // 1892: the day repeated
      // Gaps.
      {"America/New_York", 1678600800, "2:30:0", 1678606200},     // 2023-03-12 03:30 EDT
      {"Australia/Lord_Howe", 1696084200, "2:15:0", 1696088700},  // 2023-10-01 02:45
      {"Pacific/Apia", 1325235600, "12:0:0", 1325282400},         // 2011-12-31, the 30th skipped
      // Tomorrow across a change: 23 and 25 hours from today's time.
      {"America/New_York", 1678554000, "9:0:0", 1678626000},
      {"Europe/Berlin", 1698487200, "9:0:0", 1698566400},
      // 2 seconds ahead is enough, 1 is not.
      {"UTC0", 1686736798, "10:0:0", 1686736800},
      {"UTC0", 1686736799, "10:0:0", 1686823200},
  };
  for (const Row& row : rows) {
    const ZoneScope zone(row.tz);
    const FakeNow now(row.now);
    std::tm today{};
    const time_t t = static_cast<time_t>(row.now);
    ASSERT_NE(localtime_r(&t, &today), nullptr);
    for (const int days : kWarmUpDays) {
      if (days != 0) convert_local_noon(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, days);
      EXPECT_EQ(next_expiry_time("ignored", row.time_of_day), row.expected)
          << row.tz << " now " << row.now << " at " << row.time_of_day << ", after converting a time " << days
          << " days away";
    }
  }
}

// Malformed and unusual texts for strtime2timestamp. Each row runs as a
// test of its own, so that under the sanitizers (which halt at the first
// fault) a row reaching undefined behaviour is named and the others still
// run. The rows that parse show what must stay accepted.
struct Text {
  const char* name;
  const char* text;
  long expected;
};

void PrintTo(const Text& t, std::ostream* os) { *os << t.name; }

const Text kTexts[] = {
    // A character that is no digit, five or more places from the end of
    // each field read as a number.
    {"junk_in_year", "!12345-01-01 10:00:00", 0},
    {"junk_in_month", "1970-1!12345-01 10:00:00", 0},
    {"junk_in_day", "1970-01-!12345 10:00:00", 0},
    {"junk_in_hours", "1970-01-01 !12345:00:00", 0},
    {"junk_in_minutes", "1970-01-01 10:!12345:00", 0},
    {"junk_in_seconds", "1970-01-01 10:00:!0012345", 0},
    {"junk_in_fraction", "1970-01-01 10:00:00.!12345", 0},
    {"high_byte_in_year", "\37712345-01-01 10:00:00", 0},
    {"tab_in_seconds", "1970-01-01 10:00:\t12345", 0},
    {"plus_inside_day", "1970-01-1+12345 10:00:00", 0},
    // Overlong digit runs; only the fraction is cut to its first six digits.
    {"long_year", "123456789012345678901234567890-01-01 10:00:00", 0},
    {"long_month", "1970-123456789012345678901234567890-01 10:00:00", 0},
    {"long_day", "1970-01-123456789012345678901234567890 10:00:00", 0},
    {"long_hours", "1970-01-01 123456789012345678901234567890:00:00", 0},
    {"long_minutes", "1970-01-01 10:123456789012345678901234567890:00", 0},
    {"long_seconds", "1970-01-01 10:00:123456789012345678901234567890", 0},
    {"long_fraction", "1970-01-01 10:00:00.123456789012345678901234567890", 36000},
    {"leading_zeros",
     "00000000000000001970-000000000000000001-000000000000000002 000000000000010:00000000000:0000000001", 122401},
    // Signs: "+" opens a number, "-" separates, and a time part opening
    // with it is negated.
    {"plus_signs", "+1970-1-+02 +10:+00:+01", 122401},
    {"plus_month_is_no_name", "1970-+01-02 10:00:00", 0},
    {"leading_minus_separates", "-1970-01-02 10:00:00", 122400},
    {"negated_time", "1970-01-02 -10:00:00", 50400},
    {"negated_time_twice", "1970-01-02 --10:00:00", 50400},
    {"sign_alone", "1970-01-02 +:00:00", 0},
    {"plus_then_minus", "1970-01-02 +-10:00:00", 0},
    // Junk around the fields.
    {"junk_after_time", "1970-01-01 10:00:00x", 0},
    {"junk_after_date", "1970-01-01x 10:00:00", 0},
    {"word_after_time", "1970-01-01 10:00:00 UTC", 0},
    {"junk_in_first_six_of_fraction", "1970-01-01 10:00:00.12345x", 0},
    {"junk_after_six_of_fraction", "1970-01-01 10:00:00.123456xyz", 36000},
    {"time_fields_past_the_fourth_ignored", "1970-01-01 10:00:00.5:junk", 36000},
    {"date_fields_past_the_third_ignored", "1970-01-02-junk 00:00:00", 86400},
    // Month names and abbreviations, in any case.
    {"month_name_upper_case", "1970-JANUARY-02 00:00:00", 86400},
    {"month_abbreviation", "1970-feb-01 00:00:00", 2678400},
    {"month_unknown_abbreviation", "1970-Sept-01 00:00:00", 0},
    {"month_name_cut", "1970-Janu-02 00:00:00", 0},
    {"month_name_high_bytes", "1970-\xe9t\xe9-01 00:00:00", 0},
    {"month_number_with_junk", "1970-1x-01 00:00:00", 0},
    // Separators and empty parts.
    {"other_date_separators", "1970/Jan.02 00:00:00", 86400},
    {"other_time_separators", "1970-01-01 10.30,15-5", 37815},
    {"empty_date_field", "1970--02 00:00:00", 0},
    {"leading_space", " 1970-01-02 00:00:00", 0},
    {"two_spaces", "1970-01-02  00:00:00", 0},
    {"empty_time", "1970-01-02 ", 0},
    {"time_of_separators_only", "1970-01-02 :", 86400},
    // Field limits.
    {"hours_int_max", "1970-01-01 2147483647", 7730941129200},
    {"hours_past_int_max", "1970-01-01 2147483648", 0},
    {"minutes_and_seconds_max", "1970-01-01 0:65535:65535", 3997635},
    {"seconds_past_max", "1970-01-01 0:0:65536", 0},
    {"month_past_max", "1970-65536-01 00:00:00", 0},
    {"year_10000", "10000-01-01 00:00:00", 0},
    {"first_32_bit_second", "1901-12-13 20:45:52", -2147483648L},
};

class StrtimeTexts : public ::testing::TestWithParam<Text> {};

TEST_P(StrtimeTexts, Parse) { EXPECT_EQ(strtime2timestamp(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Texts, StrtimeTexts, ::testing::ValuesIn(kTexts),
                         [](const ::testing::TestParamInfo<Text>& info) { return std::string(info.param.name); });

// Each conversion keeps its broken-down time to itself: threads formatting
// different moments at once each get their own text.
TEST(TimeHelper, ThreadsFormatIndependently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::vector<std::string>> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const long long base = 1000000000LL * t;
    expected[t] = {utc2str(base), utc2strdate(base + 86400 * 40), NextDate(utc2str(base).c_str(), 1),
                   num(get_date_from_utc(base))};
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &expected, &mismatches] {
      const long long base = 1000000000LL * t;
      for (int i = 0; i < kRounds; ++i) {
        const std::vector<std::string> got = {utc2str(base), utc2strdate(base + 86400 * 40),
                                              NextDate(utc2str(base).c_str(), 1), num(get_date_from_utc(base))};
        if (got != expected[t]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
