// MD5 message digest, RFC 1321.
#include "vexotrade_md5.h"

#include <cstring>

namespace {

// Sine-derived additive constants, one per step.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Used only with the per-step shift amounts below, which run from 4 to 23, so neither shift of x
// reaches 32.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// 0x80 followed by 63 zero bytes, because the rest of the array is zero-initialised. final() takes
// between 1 and 64 bytes of it.
const unsigned char MD5::PADDING[64] = {0x80};
// Lowercase digits, so toString() gives lowercase hex.
const char MD5::HEX[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Every constructor calls reset() first, so a digest always starts from the initial state. The
// stream constructor also closes the stream through update().
MD5::MD5() { reset(); }

MD5::MD5(const void* input, size_t length) {
  reset();
  update(input, length);
}

MD5::MD5(const std::string& text) {
  reset();
  update(text);
}

MD5::MD5(std::ifstream& in) {
  reset();
  update(in);
}

// Sets the four initial chaining words and a zero bit count, and clears the partial block and the
// last digest.
void MD5::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
  finished_ = false;
}

void MD5::update(const unsigned char* input, size_t length) {
  finished_ = false;
  // Gives the number of bytes already waiting in buffer_, which is the byte count modulo 64.
  // Example: after 70 bytes count_[0] is 560, 560 >> 3 is 70, and 70 & 0x3f is 6.
  size_t index = (count_[0] >> 3) & 0x3f;
  // The bit count is kept modulo 2^64 as the standard appends it; adding the
  // whole size_t length (not its low 32 bits) keeps a single call of 4 GiB
  // or more right.
  uint64_t bits = (static_cast<uint64_t>(count_[1]) << 32 | count_[0]) + (static_cast<uint64_t>(length) << 3);
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);

  // Example: with 6 bytes waiting, part is 58. An input of 200 bytes fills the buffer with 58 and
  // transforms it, transforms 128 more straight from input, and leaves the last 14 in the buffer.
  const size_t part = 64 - index;
  size_t i = 0;
  if (length >= part) {
    std::memcpy(buffer_ + index, input, part);
    transform(buffer_);
    // i + 63 < length holds only while a whole 64-byte block remains in input.
    for (i = part; i + 63 < length; i += 64) transform(input + i);
    index = 0;
  }
  if (length > i) std::memcpy(buffer_ + index, input + i, length - i);
}

void MD5::update(const void* input, size_t length) { update(static_cast<const unsigned char*>(input), length); }

void MD5::update(const std::string& text) {
  update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Does nothing when the stream has already failed. Otherwise it reads 1024-byte blocks until end
// of file; a short last read still reports its bytes through gcount(). A read error other than end
// of file stops the loop, and either way the stream is closed.
void MD5::update(std::ifstream& in) {
  if (in.fail()) return;
  char block[1024];
  while (!in.eof()) {
    in.read(block, sizeof block);
    const std::streamsize got = in.gcount();
    if (got > 0) update(reinterpret_cast<const unsigned char*>(block), static_cast<size_t>(got));
    if (in.fail() && !in.eof()) break;
  }
  in.close();
}

// final() works on a copy of the running state, so digest() may be called again after more
// update() calls and then covers all input so far.
const unsigned char* MD5::digest() {
  final();
  finished_ = true;
  return digest_;
}

// Always 32 characters, the 16 digest bytes in order.
std::string MD5::toString() { return bytesToHexString(digest(), 16); }

void MD5::final() {
  uint32_t saved_state[4];
  uint32_t saved_count[2];
  unsigned char saved_buffer[64];
  std::memcpy(saved_state, state_, sizeof state_);
  std::memcpy(saved_count, count_, sizeof count_);
  std::memcpy(saved_buffer, buffer_, sizeof buffer_);

  unsigned char bits[8];
  // The length is taken before padding, because the update() calls that follow raise count_.
  encode(count_, bits, 8);
  const size_t index = (count_[0] >> 3) & 0x3f;
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. Example: index 10 gives pad
  // 46, so one block closes; index 60 gives pad 60, so 60 + 60 + 8 = 128 bytes close two blocks.
  const size_t pad = index < 56 ? 56 - index : 120 - index;
  update(PADDING, pad);
  update(bits, 8);
  // After the length bytes the buffer is exactly empty, so state_ holds the finished digest words.
  encode(state_, digest_, 16);

  // Leave the running state as it was so that more input may follow.
  std::memcpy(state_, saved_state, sizeof state_);
  std::memcpy(count_, saved_count, sizeof count_);
  std::memcpy(buffer_, saved_buffer, sizeof buffer_);
}

// Reads the block as sixteen little-endian words and runs four rounds of sixteen steps on copies
// of the state. Each step shifts the roles of a, b, c and d by one.
void MD5::transform(const unsigned char block[64]) {
  uint32_t x[16];
  decode(block, x, 64);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // The 64 steps written out: a loop with a per-step round switch runs at a
  // fraction of the speed.
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// Each step adds the round function, one message word and one constant to a, rotates the sum, and
// adds b.
#define STEP(f, a, b, c, d, m, s, t) (a) = (b) + rotl((a) + f((b), (c), (d)) + (m) + (t), (s))
  // Round one takes the message words in order 0 to 15.
  STEP(F, a, b, c, d, x[0], 7, kT[0]);
  STEP(F, d, a, b, c, x[1], 12, kT[1]);
  STEP(F, c, d, a, b, x[2], 17, kT[2]);
  STEP(F, b, c, d, a, x[3], 22, kT[3]);
  STEP(F, a, b, c, d, x[4], 7, kT[4]);
  STEP(F, d, a, b, c, x[5], 12, kT[5]);
  STEP(F, c, d, a, b, x[6], 17, kT[6]);
  STEP(F, b, c, d, a, x[7], 22, kT[7]);
  STEP(F, a, b, c, d, x[8], 7, kT[8]);
  STEP(F, d, a, b, c, x[9], 12, kT[9]);
  STEP(F, c, d, a, b, x[10], 17, kT[10]);
  STEP(F, b, c, d, a, x[11], 22, kT[11]);
  STEP(F, a, b, c, d, x[12], 7, kT[12]);
  STEP(F, d, a, b, c, x[13], 12, kT[13]);
  STEP(F, c, d, a, b, x[14], 17, kT[14]);
  STEP(F, b, c, d, a, x[15], 22, kT[15]);
  // Round two takes word 1 + 5k modulo 16 at step k.
  STEP(G, a, b, c, d, x[1], 5, kT[16]);
  STEP(G, d, a, b, c, x[6], 9, kT[17]);
  STEP(G, c, d, a, b, x[11], 14, kT[18]);
  STEP(G, b, c, d, a, x[0], 20, kT[19]);
  STEP(G, a, b, c, d, x[5], 5, kT[20]);
  STEP(G, d, a, b, c, x[10], 9, kT[21]);
  STEP(G, c, d, a, b, x[15], 14, kT[22]);
  STEP(G, b, c, d, a, x[4], 20, kT[23]);
  STEP(G, a, b, c, d, x[9], 5, kT[24]);
  STEP(G, d, a, b, c, x[14], 9, kT[25]);
  STEP(G, c, d, a, b, x[3], 14, kT[26]);
  STEP(G, b, c, d, a, x[8], 20, kT[27]);
  STEP(G, a, b, c, d, x[13], 5, kT[28]);
  STEP(G, d, a, b, c, x[2], 9, kT[29]);
  STEP(G, c, d, a, b, x[7], 14, kT[30]);
  STEP(G, b, c, d, a, x[12], 20, kT[31]);
  // Round three takes word 5 + 3k modulo 16 at step k.
  STEP(H, a, b, c, d, x[5], 4, kT[32]);
  STEP(H, d, a, b, c, x[8], 11, kT[33]);
  STEP(H, c, d, a, b, x[11], 16, kT[34]);
  STEP(H, b, c, d, a, x[14], 23, kT[35]);
  STEP(H, a, b, c, d, x[1], 4, kT[36]);
  STEP(H, d, a, b, c, x[4], 11, kT[37]);
  STEP(H, c, d, a, b, x[7], 16, kT[38]);
  STEP(H, b, c, d, a, x[10], 23, kT[39]);
  STEP(H, a, b, c, d, x[13], 4, kT[40]);
  STEP(H, d, a, b, c, x[0], 11, kT[41]);
  STEP(H, c, d, a, b, x[3], 16, kT[42]);
  STEP(H, b, c, d, a, x[6], 23, kT[43]);
  STEP(H, a, b, c, d, x[9], 4, kT[44]);
  STEP(H, d, a, b, c, x[12], 11, kT[45]);
  STEP(H, c, d, a, b, x[15], 16, kT[46]);
  STEP(H, b, c, d, a, x[2], 23, kT[47]);
  // Round four takes word 7k modulo 16 at step k.
  STEP(I, a, b, c, d, x[0], 6, kT[48]);
  STEP(I, d, a, b, c, x[7], 10, kT[49]);
  STEP(I, c, d, a, b, x[14], 15, kT[50]);
  STEP(I, b, c, d, a, x[5], 21, kT[51]);
  STEP(I, a, b, c, d, x[12], 6, kT[52]);
  STEP(I, d, a, b, c, x[3], 10, kT[53]);
  STEP(I, c, d, a, b, x[10], 15, kT[54]);
  STEP(I, b, c, d, a, x[1], 21, kT[55]);
  STEP(I, a, b, c, d, x[8], 6, kT[56]);
  STEP(I, d, a, b, c, x[15], 10, kT[57]);
  STEP(I, c, d, a, b, x[6], 15, kT[58]);
  STEP(I, b, c, d, a, x[13], 21, kT[59]);
  STEP(I, a, b, c, d, x[4], 6, kT[60]);
  STEP(I, d, a, b, c, x[11], 10, kT[61]);
  STEP(I, c, d, a, b, x[2], 15, kT[62]);
  STEP(I, b, c, d, a, x[9], 21, kT[63]);
#undef STEP
#undef I
#undef H
#undef G
#undef F
  // The block's result is added to the chaining state rather than replacing it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

// Writes words least significant byte first; length counts bytes and must be a multiple of 4.
// Example: 0x67452301 becomes 01 23 45 67.
void MD5::encode(const uint32_t* input, unsigned char* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[j] = static_cast<unsigned char>(input[i] & 0xff);
    output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
  }
}

// The inverse of encode: every four bytes, low byte first, become one word.
void MD5::decode(const unsigned char* input, uint32_t* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
  }
}

// Writes the high nibble first, so the byte 0xa5 becomes "a5".
std::string MD5::bytesToHexString(const unsigned char* input, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(HEX[input[i] >> 4]);
    out.push_back(HEX[input[i] & 0x0f]);
  }
  return out;
}
