/*
 * Turns a protobuf message into JSON text by walking its descriptor and appending to one string.
 * Writer::message writes the fields in descriptor order and hands each to map, list or singular;
 * nested messages come back to message, so recursion follows the nesting of the data. The free
 * functions at the top format numbers and bytes, while appendJsonString escapes text and checks
 * its UTF-8. Failures travel up as a Status, and text already appended stays in the output.
 * writeJson shields its caller from that by working on a string of its own.
 */
#include "device_json/json_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <vector>

#include "device_json/well_known.h"

namespace corvane::devicejson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

// Writes four hex digits, highest first, so the value must fit in 16 bits. 0x2028 gives the digits
// 2, 0, 2, 8.
void appendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

template <typename T>
void appendNumber(std::string& out, T value) {
  // The longest 64-bit integers take 20 characters, so the conversion cannot run out of room and
  // `ec` needs no test.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

// Floating-point numbers: NaN and the infinities as strings, otherwise the
// shortest text that reads back the same, in exponent form only for very
// small or very large magnitudes.
template <typename T>
void appendFloating(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  const T magnitude = std::fabs(value);
  // Zero is excluded explicitly because it is below 1e-6 and would otherwise get an exponent.
  // 0.000001 stays in fixed form, while 1e21 is written as 1e+21.
  const bool scientific = magnitude != 0 && (magnitude < T(1e-6) || magnitude >= T(1e21));
  char buffer[64];
  // Converting in type T matters: the float 0.1 is written as 0.1, whereas widening it to double
  // first would print many more digits. Within the fixed range the text stays far below 64
  // characters.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 scientific ? std::chars_format::scientific : std::chars_format::fixed);
  out.append(buffer, end);
}

// Writes quoted base64 with padding. Three bytes make four characters; a tail of one or two bytes
// is padded with "==" or "=". Empty input gives an empty quoted string.
void appendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // The missing bytes count as zero bits. A lone "M" (0x4D) gives the indexes 19 and 16, hence
    // "TQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// Appends the JSON of one message tree to a borrowed string, which must outlive the Writer. Text
// already in the string is left as it is.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Status message(const Message& message) {
    const Descriptor* descriptor = message.GetDescriptor();
    // Tested first because a Timestamp is written as a string and not as an object, at the root as
    // well as in a field.
    if (isTimestamp(descriptor)) return timestamp(message);
    const Reflection* reflection = message.GetReflection();
    out_ += '{';
    bool first = true;
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      // Fields that track presence are left out when unset. The rest are written whatever they
      // hold, so a plain proto3 number appears as 0 and an empty list as [].
      if (!field->is_repeated() && field->has_presence() && !reflection->HasField(message, field)) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += '"';
      out_ += field->json_name();
      out_ += "\":";
      Status status = field->is_map()        ? map(message, field)
                      : field->is_repeated() ? list(message, field)
                                             : singular(message, field);
      if (!status.ok()) return status;
    }
    out_ += '}';
    return {};
  }

 private:
  Status list(const Message& message, const FieldDescriptor* field) {
    const Reflection* reflection = message.GetReflection();
    const int size = reflection->FieldSize(message, field);
    out_ += '[';
    for (int i = 0; i < size; ++i) {
      if (i > 0) out_ += ',';
      if (Status status = element(message, field, i); !status.ok()) return status;
    }
    out_ += ']';
    return {};
  }

  // Writes the entries as an object sorted by key, so that equal maps give equal text whatever
  // order the entries are stored in.
  Status map(const Message& message, const FieldDescriptor* field) {
    const Reflection* reflection = message.GetReflection();
    const int size = reflection->FieldSize(message, field);
    const FieldDescriptor* keyField = field->message_type()->map_key();
    const FieldDescriptor* valueField = field->message_type()->map_value();
    struct Item {
      std::string key;
      // Points into the message being written, which must stay unchanged until the loop below is
      // done.
      const Message* entry;
    };
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
      const Message& entry = reflection->GetRepeatedMessage(message, field, i);
      items.push_back({mapKeyText(entry, keyField), &entry});
    }
    // Integer keys need their own order, since as plain text "10" would sort before "9".
    const bool numericKeys = keyField->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
                             keyField->cpp_type() != FieldDescriptor::CPPTYPE_BOOL;
    std::sort(items.begin(), items.end(), [numericKeys](const Item& a, const Item& b) {
      if (numericKeys) {
        const bool aNegative = a.key[0] == '-';
        const bool bNegative = b.key[0] == '-';
        if (aNegative != bNegative) return aNegative;
        // The keys have no leading zeros, so a longer one has the larger magnitude. Negatives run
        // the other way: -10, -2, 9 and 10 come out in that order.
        if (a.key.size() != b.key.size()) return aNegative ? a.key.size() > b.key.size() : a.key.size() < b.key.size();
        return aNegative ? a.key > b.key : a.key < b.key;
      }
      return a.key < b.key;
    });
    out_ += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      if (!appendJsonString(items[i].key, out_)) return invalidUtf8(keyField);
      out_ += ':';
      // A map entry is itself a message, so its value is written like an ordinary field. There is
      // no presence test, and an unset value is written as its default.
      if (Status status = singular(*items[i].entry, valueField); !status.ok()) return status;
    }
    out_ += '}';
    return {};
  }

  // Gives the key's text without quotes or escapes; map() adds them. Protobuf allows just string,
  // bool and integer keys, which the cases cover.
  static std::string mapKeyText(const Message& entry, const FieldDescriptor* keyField) {
    const Reflection* r = entry.GetReflection();
    std::string text;
    switch (keyField->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: return r->GetString(entry, keyField);
      case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, keyField) ? "true" : "false";
      case FieldDescriptor::CPPTYPE_INT32: appendNumber(text, r->GetInt32(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_INT64: appendNumber(text, r->GetInt64(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_UINT32: appendNumber(text, r->GetUInt32(entry, keyField)); break;
      case FieldDescriptor::CPPTYPE_UINT64: appendNumber(text, r->GetUInt64(entry, keyField)); break;
      default: break;
    }
    return text;
  }

  // Writes the value of a field that is not repeated. The caller decides whether the field is
  // written at all.
  Status singular(const Message& message, const FieldDescriptor* field) {
    const Reflection* r = message.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: appendNumber(out_, r->GetInt32(message, field)); break;
      case FieldDescriptor::CPPTYPE_UINT32: appendNumber(out_, r->GetUInt32(message, field)); break;
      case FieldDescriptor::CPPTYPE_INT64:
        // 64-bit integers are quoted, as in the protobuf JSON mapping, because readers that hold
        // numbers as doubles lose precision beyond 2^53. The comma operator runs the three steps
        // from left to right.
        out_ += '"', appendNumber(out_, r->GetInt64(message, field)), out_ += '"';
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += '"', appendNumber(out_, r->GetUInt64(message, field)), out_ += '"';
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE: appendFloating(out_, r->GetDouble(message, field)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: appendFloating(out_, r->GetFloat(message, field)); break;
      case FieldDescriptor::CPPTYPE_BOOL: out_ += r->GetBool(message, field) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_ENUM: enumValue(field, r->GetEnumValue(message, field)); break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // The returned reference may point to this string when the field is not stored as a
        // std::string, so it has to live as long as `text`.
        std::string scratch;
        const std::string& text = r->GetStringReference(message, field, &scratch);
        if (field->type() == FieldDescriptor::TYPE_BYTES) {
          appendBase64(out_, text);
        } else if (!appendJsonString(text, out_)) {
          return invalidUtf8(field);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: return this->message(r->GetMessage(message, field));
    }
    return {};
  }

  // Counterpart of singular for one list element. Reflection has separate accessors for repeated
  // fields, so a change to how a type is written must be made in both methods.
  Status element(const Message& message, const FieldDescriptor* field, int index) {
    const Reflection* r = message.GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: appendNumber(out_, r->GetRepeatedInt32(message, field, index)); break;
      case FieldDescriptor::CPPTYPE_UINT32: appendNumber(out_, r->GetRepeatedUInt32(message, field, index)); break;
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += '"', appendNumber(out_, r->GetRepeatedInt64(message, field, index)), out_ += '"';
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += '"', appendNumber(out_, r->GetRepeatedUInt64(message, field, index)), out_ += '"';
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE: appendFloating(out_, r->GetRepeatedDouble(message, field, index)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: appendFloating(out_, r->GetRepeatedFloat(message, field, index)); break;
      case FieldDescriptor::CPPTYPE_BOOL: out_ += r->GetRepeatedBool(message, field, index) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_ENUM: enumValue(field, r->GetRepeatedEnumValue(message, field, index)); break;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& text = r->GetRepeatedStringReference(message, field, index, &scratch);
        if (field->type() == FieldDescriptor::TYPE_BYTES) {
          appendBase64(out_, text);
        } else if (!appendJsonString(text, out_)) {
          return invalidUtf8(field);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: return this->message(r->GetRepeatedMessage(message, field, index));
    }
    return {};
  }

  // Writes the value's name, or the bare number when the enum does not define it, so an unknown
  // value is not lost. Names are identifiers and need no escaping.
  void enumValue(const FieldDescriptor* field, int number) {
    if (const auto* value = field->enum_type()->FindValueByNumber(number)) {
      out_ += '"';
      out_ += value->name();
      out_ += '"';
    } else {
      appendNumber(out_, number);
    }
  }

  Status timestamp(const Message& message) {
    const Reflection* r = message.GetReflection();
    const Descriptor* d = message.GetDescriptor();
    const std::int64_t seconds = r->GetInt64(message, d->FindFieldByNumber(1));
    const std::int32_t nanos = r->GetInt32(message, d->FindFieldByNumber(2));
    auto text = formatTimestamp(seconds, nanos);
    // formatTimestamp gives nothing for values it cannot express, which fails the whole write.
    if (!text) return Error::local("device JSON: google.protobuf.Timestamp: seconds and nanos out of range");
    out_ += '"';
    out_ += *text;
    out_ += '"';
    return {};
  }

  static Error invalidUtf8(const FieldDescriptor* field) {
    return Error::local("device JSON: field " + field->full_name() + " contains invalid UTF-8");
  }

  std::string& out_;
};

}  // namespace

// Appends `text` as a quoted JSON string. Bytes that need no escape are copied in runs, with
// runStart marking the first byte not yet copied. On invalid UTF-8 it returns false, leaving the
// opening quote and any earlier runs in `out`.
bool appendJsonString(std::string_view text, std::string& out) {
  out += '"';
  std::size_t runStart = 0;
  auto flush = [&](std::size_t upTo) { out.append(text.data() + runStart, upTo - runStart); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      // The pending run must go out before the escape to keep the order. For a"b, this appends a,
      // then the escaped quote, and b follows in the final flush.
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c); break;
      }
      runStart = ++i;
      continue;
    }
    // Multi-byte UTF-8: validate; escape the line and paragraph separators.
    std::size_t length = 0;
    unsigned codePoint = 0;
    // The lead byte's high bits give the sequence length and its low bits start the code point. A
    // stray continuation byte (0x80 to 0xBF) matches no pattern and is refused.
    if ((c & 0xE0) == 0xC0) {
      length = 2, codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, codePoint = c & 0x07;
    } else {
      return false;
    }
    // Checked before the loop so that a sequence cut off at the end of the text is not read past
    // it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
      codePoint = (codePoint << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that length. C0 80 decodes to
    // 0, below 0x80, and is refused as overlong; surrogates and values above 0x10FFFF fail too.
    static constexpr unsigned kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    // Other multi-byte characters stay in the current run and are copied unchanged.
    if (codePoint == 0x2028 || codePoint == 0x2029) {
      flush(i);
      appendUnicodeEscape(out, codePoint);
      runStart = i + length;
    }
    i += length;
  }
  flush(text.size());
  out += '"';
  return true;
}

Status appendJson(const Message& message, std::string& out) { return Writer(out).message(message); }

Result<std::string> writeJson(const Message& message) {
  std::string out;
  // A starting capacity to save early reallocations, not a limit.
  out.reserve(1024);
  // On failure the partial text is dropped with the local string, and the caller gets the error
  // alone.
  if (Status status = appendJson(message, out); !status.ok()) return status.error();
  return out;
}

}  // namespace corvane::devicejson
