// MD5 digests against RFC 1321's values, however the input is fed.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vexotrade_md5.h"

namespace {

struct DigestCase {
  std::string name;
  std::string input;
  std::string hex;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

std::vector<DigestCase> digest_table() {
  std::vector<DigestCase> rows = {
      // RFC 1321, appendix A.5.
      {"Empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"A", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"Abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"MessageDigest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"Alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"Alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"Digits80",
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"WithNul", std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  // Around the padding boundaries: the length still fits the last block
  // (55), just does not (56 to 63), or the message fills whole blocks.
  const std::pair<int, const char*> as[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"}, {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const auto& a : as) rows.push_back({"As" + std::to_string(a.first), std::string(a.first, 'a'), a.second});
  return rows;
}

class Md5Digest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5Digest, SameDigestHoweverFed) {
  const DigestCase& c = GetParam();
  EXPECT_EQ(MD5(c.input).toString(), c.hex) << "as std::string";
  EXPECT_EQ(MD5(c.input.data(), c.input.size()).toString(), c.hex) << "as memory";

  MD5 bytewise;
  for (char ch : c.input) bytewise.update(&ch, 1);
  EXPECT_EQ(bytewise.toString(), c.hex) << "one byte at a time";

  MD5 pieces;
  for (size_t at = 0; at < c.input.size(); at += 7) pieces.update(c.input.substr(at, 7));
  EXPECT_EQ(pieces.toString(), c.hex) << "in pieces of 7";

  // The 16 bytes and their hex text agree, and asking twice changes nothing.
  MD5 twice(c.input);
  const unsigned char* raw = twice.digest();
  std::string hex;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(two, sizeof two, "%02x", raw[i]);
    hex += two;
  }
  EXPECT_EQ(hex, c.hex);
  EXPECT_EQ(twice.toString(), c.hex);
}

// A digest taken part-way leaves the running state as it was: the final
// digest is that of the whole input, wherever the first one was taken,
// including with 56 to 63 bytes waiting, where the padding takes a block of
// its own.
TEST_P(Md5Digest, UpdateAfterToString) {
  const DigestCase& c = GetParam();
  for (size_t split = 0; split <= c.input.size(); ++split) {
    MD5 md5(c.input.substr(0, split));
    md5.toString();
    md5.update(c.input.substr(split));
    ASSERT_EQ(md5.toString(), c.hex) << "digest taken after " << split << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, Md5Digest, ::testing::ValuesIn(digest_table()),
                         [](const ::testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

TEST(Md5, ResetStartsOver) {
  MD5 md5("something else");
  md5.toString();
  md5.reset();
  md5.update(std::string("abc"));
  EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
}

class Md5File : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "md5_test_" + std::to_string(getpid()) + ".bin";
    // 2500 bytes: two whole 1024-byte reads and a short one.
    std::string data;
    for (int i = 0; i < 2500; ++i) data.push_back(static_cast<char>((i * 31 + 1) & 0xff));
    std::ofstream(path_, std::ios::binary) << data;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(Md5File, ReadsWholeStreamAndClosesIt) {
  std::ifstream in(path_, std::ios::binary);
  ASSERT_TRUE(in.is_open());
  MD5 md5(in);
  EXPECT_EQ(md5.toString(), "0d9ec6e4398c8b4b6c9e352979d13f06");
  EXPECT_FALSE(in.is_open());
}

TEST_F(Md5File, RestOfStreamAfterEarlierInput) {
  std::ifstream in(path_, std::ios::binary);
  char first[100];
  in.read(first, sizeof first);
  MD5 md5(first, sizeof first);
  md5.update(in);
  EXPECT_EQ(md5.toString(), "0d9ec6e4398c8b4b6c9e352979d13f06");
}

TEST_F(Md5File, FailedStreamIsLeftAlone) {
  std::ifstream in(path_, std::ios::binary);
  in.setstate(std::ios::failbit);
  MD5 md5(in);
  EXPECT_EQ(md5.toString(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(in.is_open());
}

// More than 4 GiB of zeros in one contiguous range of address space, made
// of one small zero-filled memory file mapped over and over, so that it
// costs little memory.
class RepeatedZeros {
 public:
  explicit RepeatedZeros(size_t length) : length_(length) {
    const size_t slots = (length + kSlot - 1) / kSlot;
    span_ = slots * kSlot;
    void* base = mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(base);
    const int fd = memfd_create("md5_zeros", 0);
    if (fd < 0 || ftruncate(fd, kSlot) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    bool ok = true;
    for (size_t i = 0; i < slots && ok; ++i) {
      ok = mmap(base_ + i * kSlot, kSlot, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED;
    }
    close(fd);
    ready_ = ok;
  }
  ~RepeatedZeros() {
    if (base_ != nullptr) munmap(base_, span_);
  }
  bool ready() const { return ready_; }
  const unsigned char* data() const { return base_; }
  size_t size() const { return length_; }

 private:
  static constexpr size_t kSlot = size_t{2} << 20;
  size_t length_;
  size_t span_ = 0;
  unsigned char* base_ = nullptr;
  bool ready_ = false;
};

// One update of more than 4 GiB: the bit count must take the length's high
// bits too, not only its low 32.
TEST(Md5, SingleUpdateOverFourGiB) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "4 GiB through an unoptimised, instrumented build nears the test time-out; the plain build runs it";
#endif
  RepeatedZeros zeros((size_t{1} << 32) + 5);
  if (!zeros.ready()) GTEST_SKIP() << "cannot map 4 GiB of address space";
  MD5 md5;
  md5.update(zeros.data(), zeros.size());
  EXPECT_EQ(md5.toString(), "968a8809aa0886d87f385d88733a98d2");
}

}  // namespace
