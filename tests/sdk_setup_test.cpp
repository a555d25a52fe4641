// The parts of the C interface that need no server: identification, codes
// and texts, text conversion, and the guards every interface function runs
// under.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "errors.h"
#include "sdk_test_util.h"
#include "vexocsdk.h"
#include "vexotrade_csdk.h"

namespace {

using vexotest::log_messages;

// Runs before any SetVersion case changes the shared identification, so it sees the load-time
// values: a fixed C-layer version, an empty user version, and the built-in version, language, arch
// and OS.
TEST(SdkVersion, DefaultsRightAfterLoad) {
  EXPECT_STREQ("3.0.10", vxi_get_c_version());
  EXPECT_STREQ("", vxi_get_version());
  const SdkIdentification id = sdk_identification();
  EXPECT_EQ("vexotrade-3.0.2", id.version);
  EXPECT_EQ("C", id.language);
  EXPECT_EQ("64", id.arch);
  EXPECT_EQ("linux-x86_64", id.os);
}

// One row holds the four arguments passed to vxi_set_version, the identification expected
// afterwards, and the field the single warning must name.
struct VersionCase {
  const char* name;
  const char* version;
  const char* language;
  const char* arch;
  const char* os;
  SdkIdentification expected;
  const char* warned;  // what the WARN line names, or null when none is expected
};

// Makes gtest print a failing parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// A null or rejected argument restores the load-time default rather than keeping an earlier row's
// value. VersionWithControlByte expects "vexotrade-3.0.2", not AlreadyNamed's version. An empty
// version or language is taken as given, while empty arch or OS keep their defaults. A version
// already carrying the prefix is kept whole; otherwise the prefix is prepended, so "3.0.10" gives
// "vexotrade-3.0.10". The OS field's warning names "system".
const VersionCase kVersionCases[] = {
    {"CxxClass", "3.0.10", "c++", nullptr, nullptr, {"vexotrade-3.0.10", "c++", "64", "linux-x86_64"}, nullptr},
    {"AllEmpty", "", "", "", "", {"vexotrade-", "", "64", "linux-x86_64"}, nullptr},
    {"AllNull", nullptr, nullptr, nullptr, nullptr, {"vexotrade-3.0.2", "C", "64", "linux-x86_64"}, nullptr},
    {"AlreadyNamed", "my-vexotrade-9", "py", "32", "linux-arm", {"my-vexotrade-9", "py", "32", "linux-arm"}, nullptr},
    // gRPC aborts the process on such metadata values: the text is dropped.
    {"VersionWithControlByte", "3.0\n", "c++", nullptr, nullptr, {"vexotrade-3.0.2", "c++", "64", "linux-x86_64"},
     "version"},
    {"LanguageNotAscii", "3.1", "\xe4\xb8\xad", nullptr, nullptr, {"vexotrade-3.1", "C", "64", "linux-x86_64"},
     "language"},
    {"OsWithDelete", nullptr, nullptr, "64", "lin\x7fux", {"vexotrade-3.0.2", "C", "64", "linux-x86_64"}, "system"},
};

// Holds no state; each row runs as its own test.
class SetVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SetVersion, ChangesTheIdentification) {
  const VersionCase& c = GetParam();
  vxi_set_version(c.version, c.language, c.arch, c.os);
  const SdkIdentification id = sdk_identification();
  EXPECT_EQ(c.expected.version, id.version);
  EXPECT_EQ(c.expected.language, id.language);
  EXPECT_EQ(c.expected.arch, id.arch);
  EXPECT_EQ(c.expected.os, id.os);
  const auto warnings = log_messages("WARN", "vxi_set_version:");
  if (c.warned == nullptr) {
    EXPECT_TRUE(warnings.empty());
  } else {
    // ASSERT stops the test when no line was logged, so warnings[0] is never read from an empty
    // vector.
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find(c.warned)) << warnings[0];
  }
}

// Row names become the test-name suffixes, so gtest requires them to be unique, non-empty and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SetVersion, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SdkCodes, EveryCodeHasItsTextAndOthersAreEmpty) {
  const std::pair<int, const char*> table[] = {
      {0, "成功"},
      {1000, "错误或无效的token"},
      {1001, "无法连接到终端服务"},
      {1010, "无法获取Vexo服务器地址列表"},
      {1011, "消息包解析错误"},
      {1012, "网络消息包解析错误"},
      {1013, "交易服务调用错误"},
      {1019, "交易网关服务调用错误"},
      {1020, "无效的ACCOUNT_ID"},
      {1022, "执行超时"},
      {1023, "执行过于频繁，服务拒绝请求"},
      {1100, "交易消息服务连接失败"},
      {1101, "交易消息服务断开"},
  };
  for (const auto& row : table) EXPECT_STREQ(row.second, vxi_strerror(row.first)) << row.first;
  // Codes beside known ones (1002, 1021) and codes out of range give an empty string rather than
  // null, so a caller can print any result without a check.
  for (int code : {-1, 5, 1002, 1021, 99999}) {
    ASSERT_NE(nullptr, vxi_strerror(code));
    EXPECT_STREQ("", vxi_strerror(code)) << code;
  }
  EXPECT_STREQ("", vxi_get_ext_errormsg());
}

// A C program's exit handler, registered before its first vxi_strerror, runs
// after the library's own exit-time clean-up; the texts must still be there.
void report_code_at_exit() {
  // _Exit skips the remaining exit handlers and flushing, so the exit code is exactly this
  // comparison: 0 if the text is intact, 3 otherwise.
  std::_Exit(std::strcmp(vxi_strerror(1013), "交易服务调用错误") == 0 ? 0 : 3);
}

TEST(SdkCodes, TextsStayValidInExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no text looked up yet
  // Handlers registered with atexit run in reverse order. Registering first and only then looking
  // up a text makes this handler run after anything the library registered during that lookup. The
  // empty pattern accepts any stderr, so only the exit code is checked.
  EXPECT_EXIT(
      {
        std::atexit(report_code_at_exit);
        vxi_strerror(1013);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SdkCodes, ExtendedTextKeepsAtMost1023BytesCutOnACharacterBoundary) {
  // 400 three-byte characters: 1200 bytes; 1023 falls on a boundary (341
  // characters), 1022 would not.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "单";
  set_ext_errormsg(text);
  // 1023 / 3 = 341 whole characters, so nothing is lost to the cut.
  EXPECT_EQ(text.substr(0, 1023), vxi_get_ext_errormsg());

  set_ext_errormsg("x" + text);  // now byte 1023 is inside a character
  const std::string kept = vxi_get_ext_errormsg();
  // With "x" in front, characters end at byte 1 + 3k. The 1023-byte limit falls inside the
  // character ending at 1024, so the cut backs off to 1 + 3 × 340 = 1021.
  EXPECT_EQ(1021u, kept.size());
  EXPECT_EQ(("x" + text).substr(0, 1021), kept);

  // A server message that is not UTF-8 at all is still cut, never dropped.
  set_ext_errormsg(std::string(1200, '\x80'));
  EXPECT_EQ(1020u, std::strlen(vxi_get_ext_errormsg()));
}

TEST(SdkCodes, ReaderKeepsItsCopyWhileTheTextChanges) {
  set_ext_errormsg("first");
  // The pointer from an earlier read still shows the old text after a later set, and the next read
  // returns the new one.
  const char* mine = vxi_get_ext_errormsg();
  set_ext_errormsg("second, longer");
  EXPECT_STREQ("first", mine);
  EXPECT_STREQ("second, longer", vxi_get_ext_errormsg());
}

TEST(SdkFrequency, ConvertsMinutesToSeconds) {
  const std::pair<const char*, const char*> table[] = {
      {"5m", "300s"}, {"1m", "60s"}, {"m", "0s"}, {"15s", "15s"}, {"1d", "1d"}, {"2min", "120s"}, {"", ""},
      {"-5m", "-300s"},
      // Seconds past 32 bits are written whole; past 64 bits there are none.
      {"40000000m", "2400000000s"},
      {"153722867280912930m", "9223372036854775800s"},
      {"-153722867280912930m", "-9223372036854775800s"},
      {"153722867280912931m", ""},
      {"-153722867280912931m", ""},
      {"99999999999999999999m", ""},
  };
  // A trailing m or min multiplies by 60, and missing digits count as 0. Other units and the empty
  // string pass through unchanged. 40000000 × 60 = 2400000000 exceeds 2147483647.
  // 153722867280912930 × 60 = 9223372036854775800 still fits int64, but adding one more minute
  // gives …860, which is past 9223372036854775807, so the result is empty; the negative side
  // mirrors this.
  for (const auto& row : table) EXPECT_EQ(row.second, convert_frequency_unit(row.first)) << row.first;
}

TEST(SdkConversion, RoundTripsBetweenGb2312AndUtf8) {
  EXPECT_STREQ("", vxi_gbk2utf(""));
  const std::string utf8 = "交易 abc";
  // The result is copied into a std::string at once, because the returned pointer refers to a
  // shared buffer (see the next test).
  const std::string gb = vxi_utf2gbk(utf8.c_str());
  EXPECT_EQ("\xbd\xbb\xd2\xd7 abc", gb);
  EXPECT_EQ(utf8, vxi_gbk2utf(gb.c_str()));
}

TEST(SdkConversion, ResultsShareOneBufferPerThread) {
  const char* first = vxi_gbk2utf("\xbd\xbb");
  vxi_utf2gbk("abc");
  // Both converters return the same buffer on this thread, so a caller must copy one result before
  // the next conversion.
  EXPECT_STREQ("abc", first);
}

TEST(SdkConversion, LongResultsKeep1023BytesCutOnACharacterBoundary) {
  // 600 two-byte GB2312 characters after one ASCII letter become 1801 bytes
  // of UTF-8; 1023 bytes would end inside a three-byte character.
  std::string gb = "a";
  for (int i = 0; i < 600; ++i) gb += "\xbd\xbb";
  const std::string utf8 = vxi_gbk2utf(gb.c_str());
  // The 1801 bytes are cut where a character ends: 1 + 3 × 340 = 1021, since the next end would be
  // 1024.
  ASSERT_EQ(1021u, utf8.size());  // "a" and 340 whole characters
  for (size_t i = 1; i < utf8.size(); i += 3) EXPECT_EQ("交", utf8.substr(i, 3));

  std::string long_utf8 = "ab";
  for (int i = 0; i < 600; ++i) long_utf8 += "交";
  const std::string back = vxi_utf2gbk(long_utf8.c_str());
  // "ab" plus 600 two-byte characters is 1202 bytes, and 2 + 2 × 510 = 1022 is the last character
  // end at or below 1023.
  ASSERT_EQ(1022u, back.size());  // "ab" and 510 whole two-byte characters
  EXPECT_EQ("ab\xbd\xbb", back.substr(0, 4));
  // Byte 1020 = 2 + 2 × 509 starts the last kept character.
  EXPECT_EQ("\xbd\xbb", back.substr(1020, 2));
}

TEST(SdkGuard, AnEscapingExceptionBecomesTheFailureCodeAndAnErrorLine) {
  // When the callable throws, the caller's failure code is returned, and one ERROR line prefixed
  // with the function name carries the exception's text.
  const int code = vxi_guard("vxi_example", 1013, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(1013, code);
  const auto errors = log_messages("ERROR", "vxi_example: ");
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("boom"));

  bool ran = false;
  // Non-standard exceptions such as a thrown int are caught too; ran shows the body executed up to
  // the throw.
  vxi_guard_void("vxi_other", [&] {
    ran = true;
    throw 42;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(1u, log_messages("ERROR", "vxi_other: ").size());
}

TEST(SdkRecords, AnAnswerThatDoesNotParseGives1012AndLeavesTheOutputs) {
  const char garbage[] = "\x0a\xff\xff\xff\xff\x0f";  // a length running past the end
  // The sentinel values are only compared afterwards, to prove a failed parse writes neither
  // output.
  Order* out = reinterpret_cast<Order*>(0x1);
  int count = -7;
  // The parse failure yields 1012 rather than the caller's 1013. The size drops the array's
  // terminating NUL.
  EXPECT_EQ(1012, orders_answer_to_records(garbage, sizeof garbage - 1, "GetIntradayOrders", 1013, &out, &count));
  EXPECT_EQ(reinterpret_cast<Order*>(0x1), out);
  EXPECT_EQ(-7, count);
  EXPECT_EQ(1u, log_messages("ERROR", "GetIntradayOrders: 网络消息包解析错误").size());
}

TEST(SdkRecords, RecordsThatWouldNotFitTheReturnBufferAreRefused) {
  core::api::Orders many;
  const size_t fit = kReturnBufLen / sizeof(Order);
  // Adding fit + 1 empty records makes the answer one record larger than the return buffer holds.
  for (size_t i = 0; i <= fit; ++i) many.add_data();
  const std::string bytes = many.SerializeAsString();
  Order* out = nullptr;
  int count = -1;
  // An oversized answer returns the caller's failure code, leaves both outputs untouched and
  // explains itself in the extended message.
  EXPECT_EQ(1013, orders_answer_to_records(bytes.data(), static_cast<int>(bytes.size()), "GetIntradayOrders", 1013,
                                           &out, &count));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(-1, count);
  EXPECT_NE(std::string::npos, std::string(vxi_get_ext_errormsg()).find("return buffer"));

  many.mutable_data()->RemoveLast();  // exactly as many as fit
  const std::string fitting = many.SerializeAsString();
  EXPECT_EQ(0, orders_answer_to_records(fitting.data(), static_cast<int>(fitting.size()), "GetIntradayOrders",
                                        1013, &out, &count));
  EXPECT_EQ(static_cast<int>(fit), count);
  // On success the records land at the start of the shared return buffer, and count equals the
  // number decoded.
  EXPECT_EQ(reinterpret_cast<Order*>(get_returnbuf()), out);
}

}  // namespace
