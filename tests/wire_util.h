// Small helpers shared by the wire-format tests: the row types of their
// tables and the one check each kind of row gets.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vexotest {

inline std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

inline std::string unhex(const std::string& text) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
    if (++digits == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// The tag of a length-delimited field with this number, as hex.
inline std::string tag_hex(int number) {
  std::string out;
  for (uint32_t v = static_cast<uint32_t>(number) << 3 | 2;; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      break;
    }
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  return hex(out);
}

using MessageMaker = std::function<std::unique_ptr<google::protobuf::Message>()>;

template <typename T, typename F>
MessageMaker make(F fill) {
  return [fill]() {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// An empty message of type T, for rows that read bytes into it.
template <typename T>
MessageMaker blank() {
  return make<T>([](T&) {});
}

// Captures what the protobuf runtime reports through its log while alive.
class ProtobufLogCapture {
 public:
  ProtobufLogCapture() { previous_ = google::protobuf::SetLogHandler(&ProtobufLogCapture::handle); lines().clear(); }
  ~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  bool saw(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static void handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    lines().push_back(message);
  }
  google::protobuf::LogHandler* previous_;
};

// The runtime's UTF-8 report quotes the field's full name; matching the quotes
// keeps "X.symbol" from passing on a report about "X.symbols".
inline std::string quoted(const std::string& field) { return "'" + field + "'"; }

// ---------------------------------------------------------------------------
// Writing: one row of a wire table is how to build the message and the bytes
// it must serialize to (upper-case hex, space separated; "" for no bytes).
// Rows print by name, so INSTANTIATE_TEST_SUITE_P can take
// ::testing::PrintToStringParamName().

struct WireCase {
  const char* name;
  MessageMaker build;
  const char* expected_hex;
};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The row's message writes its bytes, and what we write we read back to the
// same bytes: empty list elements, present-but-empty sub-messages and zero
// timestamps are restored, not dropped, and raw bytes fields pass unchecked.
inline void expect_wire_bytes(const WireCase& c) {
  auto m = c.build();
  const std::string bytes = m->SerializeAsString();
  EXPECT_EQ(hex(bytes), c.expected_hex);
  std::unique_ptr<google::protobuf::Message> back(m->New());
  ASSERT_TRUE(back->ParseFromString(bytes));
  EXPECT_EQ(hex(back->SerializeAsString()), c.expected_hex);
}

// ---------------------------------------------------------------------------
// Reading: bytes as a peer sends them, read into an empty message, and what
// we write after reading them (what the parse kept, in canonical form).

struct ReadCase {
  const char* name;
  MessageMaker blank;
  const char* input_hex;
  const char* written_hex;
};

inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

inline void expect_reads_back(const ReadCase& c) {
  auto m = c.blank();
  ASSERT_TRUE(m->ParseFromString(unhex(c.input_hex)));
  EXPECT_EQ(hex(m->SerializeAsString()), c.written_hex);
}

// Input that must not parse; where a text is to blame, the runtime's report
// names it.
struct RefusedCase {
  const char* name;
  MessageMaker blank;
  const char* input_hex;
  const char* reported_field;  // full name; nullptr: nothing to name
};

inline void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

inline void expect_refused(const RefusedCase& c) {
  ProtobufLogCapture log;
  auto m = c.blank();
  EXPECT_FALSE(m->ParseFromString(unhex(c.input_hex))) << c.name;
  if (c.reported_field != nullptr)
    EXPECT_TRUE(log.saw(quoted(c.reported_field))) << c.name << ": no report naming " << c.reported_field;
}

// ---------------------------------------------------------------------------
// Text fields holding bytes that are not UTF-8: written unchanged with a
// report naming the field, and the whole parse of those bytes fails with the
// same report.

inline void expect_bad_text_rejected(const google::protobuf::Message& bad, const std::string& expected_hex,
                                     const std::string& field) {
  ProtobufLogCapture log;
  const std::string bytes = bad.SerializeAsString();
  EXPECT_EQ(hex(bytes), expected_hex);
  EXPECT_TRUE(log.saw(quoted(field))) << "no report when writing";
  log.lines().clear();
  std::unique_ptr<google::protobuf::Message> back(bad.New());
  EXPECT_FALSE(back->ParseFromString(bytes));
  EXPECT_TRUE(log.saw(quoted(field))) << "no report when reading";
}

// A built message that carries a bad text somewhere inside it: a map key or
// value, or a text inside a list element or sub-message spoils the message
// that holds it.
struct BadTextCase {
  const char* field;  // full name of the field the report must name
  WireCase wire;
};

inline void PrintTo(const BadTextCase& c, std::ostream* os) { *os << c.wire.name; }

inline void expect_bad_text_rejected(const BadTextCase& c) {
  expect_bad_text_rejected(*c.wire.build(), c.wire.expected_hex, c.field);
}

// A fresh message of the type that declares `field`, holding `value` in it
// (as its one element, for a list).
inline std::unique_ptr<google::protobuf::Message> message_with_text(const google::protobuf::FieldDescriptor& field,
                                                                    const std::string& value) {
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(field.containing_type())->New());
  if (field.is_repeated())
    m->GetReflection()->AddString(m.get(), &field, value);
  else
    m->GetReflection()->SetString(m.get(), &field, value);
  return m;
}

// The text field called `full_name` is a checked text: holding `bad` (short,
// not UTF-8) it writes its tag, the length and `bad` itself, and is rejected
// as above.
inline void expect_text_field_checked(const std::string& full_name, const std::string& bad) {
  SCOPED_TRACE(full_name);
  const auto* field = google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(full_name);
  ASSERT_NE(field, nullptr);
  ASSERT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
  expect_bad_text_rejected(*message_with_text(*field, bad),
                           tag_hex(field->number()) + " " + hex(std::string(1, static_cast<char>(bad.size())) + bad),
                           full_name);
}

// Full names of every field declared as text (not bytes) in these schema
// files, nested messages and map entries included.
inline std::set<std::string> declared_text_fields(const std::vector<std::string>& files) {
  std::set<std::string> declared;
  std::function<void(const google::protobuf::Descriptor*)> collect = [&](const google::protobuf::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i)
      if (d->field(i)->type() == google::protobuf::FieldDescriptor::TYPE_STRING)
        declared.insert(d->field(i)->full_name());
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  };
  for (const auto& name : files) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) {
      ADD_FAILURE() << "no schema file " << name;
      continue;
    }
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
  }
  return declared;
}

// ---------------------------------------------------------------------------
// Enums: which numbers IsValid accepts, since undeclared ones still travel.

struct EnumValidity {
  bool (*is_valid)(int);
  const char* name;
  std::vector<int> valid;
  std::vector<int> invalid;
};

inline void expect_enum_validity(const std::vector<EnumValidity>& rows) {
  for (const auto& row : rows) {
    for (int v : row.valid) EXPECT_TRUE(row.is_valid(v)) << row.name << " " << v;
    for (int v : row.invalid) EXPECT_FALSE(row.is_valid(v)) << row.name << " " << v;
  }
}

}  // namespace vexotest
