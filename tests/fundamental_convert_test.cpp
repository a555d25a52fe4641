// Fundamental data answers turned into lists of texts, under two machine
// time zones: UTC and UTC+8 show both a date formatted in the machine's zone
// and one shifted twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vexotrade_fundamental.h"

namespace {

using fundamental::api::GetConceptRsp;
using fundamental::api::GetIndustryRsp;
using fundamental::api::GetTradingDatesRsp;
using List = std::vector<std::string>;

struct Zone {
  const char* name;
  const char* tz;
};
// Each tz string is set in turn as the process's TZ; the table below expects the same texts under
// each.
const Zone kZones[] = {{"UTC", "UTC0"}, {"Asia_Shanghai", "CST-8"}};

// gtest calls this to print a Zone in failure messages, so only its name is shown.
void PrintTo(const Zone& z, std::ostream* os) { *os << z.name; }

// One row: run builds an answer and converts it, expected is the list it must return, and name
// tags the row when it fails.
struct Case {
  const char* name;
  std::function<List()> run;
  List expected;
};

// Whole seconds and nanoseconds since the Unix epoch, copied into one timestamp of the answer.
struct Date {
  int64_t seconds;
  int32_t nanos;
};

// One timestamp per Date, in the order given, with duplicates kept.
GetTradingDatesRsp dates_rsp(std::initializer_list<Date> dates) {
  GetTradingDatesRsp rsp;
  for (const Date& d : dates) {
    auto* ts = rsp.add_dates();
    ts->set_seconds(d.seconds);
    ts->set_nanos(d.nanos);
  }
  return rsp;
}

// Works for any answer type that has add_symbols, adding one symbol per entry in order.
template <typename Rsp>
Rsp symbols_rsp(const List& symbols) {
  Rsp rsp;
  for (const auto& s : symbols) rsp.add_symbols(s);
  return rsp;
}

// Runs a converter and adds a marker to its list when it touched the answer.
template <typename Rsp, typename Convert>
List unchanged(Rsp rsp, Convert convert) {
  // The answer is taken by value and handed to convert by non-const reference, so comparing its
  // serialized bytes before and after catches a converter that writes into it.
  const std::string before = rsp.SerializeAsString();
  List out = convert(rsp);
  if (rsp.SerializeAsString() != before) out.push_back("<answer changed>");
  return out;
}

List dates(std::initializer_list<Date> d) {
  return unchanged(dates_rsp(d), [](GetTradingDatesRsp& r) { return copy_tradeingdate_rsp_to_ls(r); });
}
List industry(const List& s) {
  return unchanged(symbols_rsp<GetIndustryRsp>(s), [](GetIndustryRsp& r) { return copy_industry_rsp_to_ls(r); });
}
List concept(const List& s) {
  return unchanged(symbols_rsp<GetConceptRsp>(s), [](GetConceptRsp& r) { return copy_concept_rsp_to_ls(r); });
}
// The two-argument form, into a list that already holds `target`.
List industry_into(const List& s, List target) {
  // target is captured by reference and returned after the call, so the row sees what the
  // converter left in a list that already held items; the rows expect only the answer's symbols,
  // whatever the list's size before.
  return unchanged(symbols_rsp<GetIndustryRsp>(s), [&target](GetIndustryRsp& r) {
    copy_industry_rsp_to_ls(r, target);
    return target;
  });
}

// Second counts far outside anything the date format can hold.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

const std::vector<Case>& table() {
  // Expected texts are local time at UTC+8 under both zones: 0 s reads 08:00:00, -28800 s
  // midnight, and 57600 s, 16:00 UTC, already the next day. Nanoseconds never carry into the
  // seconds: -1 s plus 999999999 ns still reads 07:59:59. 2147483648 s is one past the largest
  // 32-bit count and must not wrap. Year 1 prints unpadded, and one second beyond either
  // formattable end gives an empty text. Built once; its lambdas rerun for each zone.
  static const std::vector<Case> rows = {
      {"DatesNone", [] { return dates({}); }, {}},
      {"DatesEpochAndOneSecond", [] { return dates({{0, 0}, {1, 0}}); },
       {"1970-01-01 08:00:00", "1970-01-01 08:00:01"}},
      {"DatesUtc8Midnight", [] { return dates({{-28800, 0}}); }, {"1970-01-01 00:00:00"}},
      {"DatesDayChangesAt16Utc", [] { return dates({{57599, 0}, {57600, 0}}); },
       {"1970-01-01 23:59:59", "1970-01-02 00:00:00"}},
      {"DatesOrderAndDuplicates", [] { return dates({{172800, 0}, {0, 0}, {172800, 0}}); },
       {"1970-01-03 08:00:00", "1970-01-01 08:00:00", "1970-01-03 08:00:00"}},
      {"DatesNanosIgnored", [] { return dates({{0, 999999999}, {-1, 999999999}}); },
       {"1970-01-01 08:00:00", "1970-01-01 07:59:59"}},
      {"DatesPast2038", [] { return dates({{2147483648LL, 0}}); }, {"2038-01-19 11:14:08"}},
      {"DatesFirstAndLastFormattable", [] { return dates({{-62135625600LL, 0}, {253402271999LL, 0}}); },
       {"1-01-01 00:00:00", "9999-12-31 23:59:59"}},
      // Outside the years 1 to 9999 at UTC+8: an empty text, in its place.
      {"DatesUnformattableKeepTheirPlace",
       [] { return dates({{-62135625601LL, 0}, {0, 0}, {253402272000LL, 0}, {kMax, 0}, {kMin, 0}}); },
       {"", "1970-01-01 08:00:00", "", "", ""}},

      {"IndustryNone", [] { return industry({}); }, {}},
      {"IndustryOrderDuplicatesEmpty", [] { return industry({"SHSE.600000", "", "SZSE.000001", "SHSE.600000"}); },
       {"SHSE.600000", "", "SZSE.000001", "SHSE.600000"}},
      {"ConceptNone", [] { return concept({}); }, {}},
      {"ConceptOrderDuplicatesEmpty", [] { return concept({"B", "A", "", "B"}); }, {"B", "A", "", "B"}},

      {"IntoShrinksLongerList", [] { return industry_into({"A", "B"}, {"1", "2", "3", "4", "5"}); }, {"A", "B"}},
      {"IntoGrowsShorterList", [] { return industry_into({"A", "B"}, {"1"}); }, {"A", "B"}},
      {"IntoEmptyList", [] { return industry_into({"", "A"}, {}); }, {"", "A"}},
      // The previous answer's symbols must not pass for this one's.
      {"IntoEmptyAnswerEmptiesList", [] { return industry_into({}, {"1", "2", "3"}); }, {}},
  };
  return rows;
}

class ConvertZones : public ::testing::TestWithParam<Zone> {
 protected:
  void SetUp() override {
    // Overwrites TZ for this process; tzset makes the C library reread it before any local-time
    // conversion.
    setenv("TZ", GetParam().tz, 1);
    tzset();
  }
  void TearDown() override {
    // Leaves TZ unset rather than restored, for the tests that follow.
    unsetenv("TZ");
    tzset();
  }
};

TEST_P(ConvertZones, Table) {
  // EXPECT_EQ, not ASSERT, so every row still runs after one fails, each failure naming its row.
  for (const Case& c : table()) EXPECT_EQ(c.run(), c.expected) << c.name;
}

// The zone's name becomes the test suffix, which gtest allows only in letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Zones, ConvertZones, ::testing::ValuesIn(kZones),
                         [](const ::testing::TestParamInfo<Zone>& info) { return std::string(info.param.name); });

// Threads converting different answers at once each get their own dates.
TEST(FundamentalConvert, DatesFromSeveralThreads) {
  constexpr int kThreads = 4;
  std::vector<GetTradingDatesRsp> answers;
  std::vector<List> expected;
  for (int t = 0; t < kThreads; ++t) {
    // Answers start 1000000000 s apart, so no two threads expect the same texts.
    answers.push_back(dates_rsp({{1000000000LL * t, 0}, {1000000000LL * t + 86399, 0}}));
    // Expected lists are made on this thread before any worker starts.
    expected.push_back(copy_tradeingdate_rsp_to_ls(answers.back()));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each worker reads only its own answer and expected list and writes only its own counter, so
    // the test itself shares nothing writable between threads.
    threads.emplace_back([t, &answers, &expected, &mismatches] {
      // Many repeats give the threads' calls a chance to overlap.
      for (int i = 0; i < 20000; ++i) {
        if (copy_tradeingdate_rsp_to_ls(answers[t]) != expected[t]) ++mismatches[t];
      }
    });
  }
  // Every thread is joined before its counter is read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
