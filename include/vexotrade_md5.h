/*
 * MD5 message digest (RFC 1321) of libvexotrade (C++ interface).
 *
 *   MD5 md5("abc");
 *   std::string hex = md5.toString();  // 900150983cd24fb0d6963f7d28e17f72
 *
 * Input may be added in any number of update() calls; digest() and
 * toString() give the digest of everything added since the last reset() and
 * leave the running state as it was, so more input may follow.
 */
#ifndef VEXOTRADE_MD5_H
#define VEXOTRADE_MD5_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

class MD5 {
 public:
  MD5();
  MD5(const void* input, size_t length);
  explicit MD5(const std::string& text);
  explicit MD5(std::ifstream& in);

  void reset();
  void update(const unsigned char* input, size_t length);
  void update(const void* input, size_t length);
  // The bytes of `text`, NULs included.
  void update(const std::string& text);
  // The rest of the stream, which is closed afterwards; a stream that has
  // already failed is left alone.
  void update(std::ifstream& in);

  // The 16 digest bytes, owned by this object and rewritten by the next call.
  const unsigned char* digest();
  // The digest as 32 lower-case hexadecimal characters.
  std::string toString();

  static const unsigned char PADDING[64];
  static const char HEX[16];

 private:
  void final();
  void transform(const unsigned char block[64]);
  static void encode(const uint32_t* input, unsigned char* output, size_t length);
  static void decode(const unsigned char* input, uint32_t* output, size_t length);
  static std::string bytesToHexString(const unsigned char* input, size_t length);

  uint32_t state_[4];
  uint32_t count_[2];  // bits added, modulo 2^64, low word first
  unsigned char buffer_[64];
  unsigned char digest_[16];
  bool finished_;
};

#endif /* VEXOTRADE_MD5_H */
