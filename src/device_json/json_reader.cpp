/*
 * Fills a protobuf message from JSON by handling parse events one at a time. readJson drives
 * Reader from nlohmann's SAX parser and readJsonValue drives it from a value in memory, so both
 * follow one set of rules. Reader keeps a stack of frames for the open messages, lists and maps,
 * with one frame for a whole ignored subtree. key() records what the next value belongs to, and
 * the scalar or container event that follows uses that up. Scalars are converted by field type in
 * setScalar. A handler returning false ends the read, and the first error recorded is reported.
 */
#include "device_json/json_reader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "device_json/json_value_walk.h"
#include "device_json/well_known.h"

namespace corvane::devicejson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::json;

// One scalar JSON value as the parser delivers it.
struct Null {};
// Carries the number's text beside its value so that describe() can quote it in an error. The
// pointer is borrowed from whoever raises the event and must not be kept after the event returns.
struct Floating {
  double value;
  const std::string* text;
};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, Floating, std::string*>;

// A message's fields under both their schema names and their JSON names.
using FieldTable = std::unordered_map<std::string_view, const FieldDescriptor*>;

// Tables are built once per message type and kept for the life of the process.
const FieldTable& fieldTable(const Descriptor* descriptor) {
  static std::shared_mutex mutex;
  // Entries are added but not erased, and each table sits behind its own unique_ptr, so a returned
  // reference stays valid after the lock is released.
  static std::unordered_map<const Descriptor*, std::unique_ptr<FieldTable>> tables;
  {
    // A known type needs just the shared lock. The block ends before the unique lock below, since
    // asking for that while still holding this one would deadlock.
    std::shared_lock lock(mutex);
    if (auto it = tables.find(descriptor); it != tables.end()) return *it->second;
  }
  // The table is built with no lock held. If two threads build one for the same type, try_emplace
  // keeps the first and drops the other, and both callers get the same reference.
  auto table = std::make_unique<FieldTable>();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // The keys are views of strings the descriptor owns, so the descriptor must outlive the table.
    // When both names are equal, the second emplace changes nothing.
    table->emplace(field->name(), field);
    table->emplace(field->json_name(), field);
  }
  std::unique_lock lock(mutex);
  return *tables.try_emplace(descriptor, std::move(table)).first->second;
}

// Gives the text shown after the colon in a type error. A string pointer could also convert to
// bool, but the pointer overload is the closer match, so strings come out quoted.
std::string describe(const Scalar& value) {
  struct Visitor {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(const Floating& f) const { return *f.text; }
    std::string operator()(const std::string* s) const { return "\"" + *s + "\""; }
  };
  return std::visit(Visitor{}, value);
}

// An integral number in [min, max] from a JSON number or a JSON string holding one.
template <typename T>
std::optional<T> integralValue(const Scalar& value) {
  constexpr auto kMin = std::numeric_limits<T>::min();
  constexpr auto kMax = std::numeric_limits<T>::max();
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // Negative values are refused for unsigned targets first, because the casts in the next test
    // would not catch them for every T.
    if (*i < 0 && kMin == 0) return std::nullopt;
    // The upper bound is compared as unsigned because kMax of uint64_t does not fit in int64_t.
    // For int32_t, 2147483648 exceeds 2147483647 and is refused, while -2147483648 equals kMin and
    // passes.
    if (*i < static_cast<std::int64_t>(kMin) || (*i > 0 && static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(kMax))) {
      return std::nullopt;
    }
    return static_cast<T>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<T>(*u);
  }
  if (const auto* f = std::get_if<Floating>(&value)) {
    const double d = f->value;
    // A fraction or exponent in the text is fine as long as the value is whole: 1e3 gives 1000,
    // 1.5 gives nothing.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // The upper bound is exclusive. For int32_t it is 2147483648.0. For int64_t, kMax already
    // rounds up to 2^63 as a double and adding 1.0 leaves it there, so 2^63 is refused before a
    // cast that would be undefined.
    if (d < static_cast<double>(kMin) || d >= static_cast<double>(kMax) + 1.0) return std::nullopt;
    return static_cast<T>(d);
  }
  if (const auto* s = std::get_if<std::string*>(&value)) {
    // Quoted numbers are accepted as proto3 JSON allows; they must be plain JSON numbers.
    if ((*s)->empty() || (*s)->front() == ' ' || (*s)->back() == ' ') return std::nullopt;
    // With exceptions off, bad text yields a discarded value, which matches no number kind below
    // and falls through to nullopt.
    Json parsed = Json::parse(**s, nullptr, false);
    // is_number_integer() is also true for unsigned values, hence the second test. The recursion
    // goes one level deep, since the scalar passed on is a number.
    if (parsed.is_number_integer() && !parsed.is_number_unsigned()) {
      return integralValue<T>(Scalar(parsed.get<std::int64_t>()));
    }
    if (parsed.is_number_unsigned()) return integralValue<T>(Scalar(parsed.get<std::uint64_t>()));
    if (parsed.is_number_float()) {
      const std::string text = **s;
      return integralValue<T>(Scalar(Floating{parsed.get<double>(), &text}));
    }
  }
  return std::nullopt;
}

// Accepts any JSON number, a quoted number, or one of the three special names. Booleans and null
// give nothing. With `single` set, the result is also limited to the range of float.
std::optional<double> floatingValue(const Scalar& value, bool single) {
  double d = 0;
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    d = static_cast<double>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    d = static_cast<double>(*u);
  } else if (const auto* f = std::get_if<Floating>(&value)) {
    d = f->value;
  } else if (const auto* s = std::get_if<std::string*>(&value)) {
    // These names return early because the finite check below would refuse their values.
    if (**s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (**s == "Infinity") return std::numeric_limits<double>::infinity();
    if (**s == "-Infinity") return -std::numeric_limits<double>::infinity();
    Json parsed = Json::parse(**s, nullptr, false);
    if (!parsed.is_number()) return std::nullopt;
    d = parsed.get<double>();
  } else {
    return std::nullopt;
  }
  // A value built in memory can hold a NaN or infinity as a plain number; that is refused, unlike
  // the quoted names.
  if (!std::isfinite(d)) return std::nullopt;
  // Checked here so that setScalar can narrow to float without overflow: 1e39 passes for a double
  // field but not for a float field, whose maximum is about 3.4e38.
  if (single && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  return d;
}

// Decodes the standard and the URL-safe alphabet alike, with or without padding. "TWE=" supplies
// 19, 22 and 4, that is 18 bits, which give the bytes "Ma" and leave 2 bits over.
std::optional<std::string> base64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') {
      ++padding;
      continue;
    }
    // Once a '=' has been seen, another data character is an error, as is a character outside both
    // alphabets.
    if (v < 0 || padding > 0) return std::nullopt;
    // High bits shifted out of the buffer belong to bytes already written; just the low `bits`
    // bits still matter.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Six bits left over mean the last group held a single character, which cannot make a byte.
  // Groups of two or three characters leave 4 or 2 bits.
  if (padding > 2 || bits >= 6) return std::nullopt;
  return out;
}

// The event handler and its state. One Reader serves one document, because the frames, depth count
// and error are not reset. The message given to the constructor is borrowed and must outlive it.
class Reader {
 public:
  explicit Reader(Message& root) : root_(root) {}

  const std::string& error() const { return error_; }

  // --- nlohmann SAX interface ---
  bool null() { return scalar(Null{}); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) { return scalar(value); }
  bool number_unsigned(std::uint64_t value) { return scalar(value); }
  bool number_float(double value, const std::string& text) { return scalar(Floating{value, &text}); }
  // The string is passed by pointer and not const, so that setText can move its contents into the
  // message.
  bool string(std::string& value) { return scalar(&value); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }

  // Opens a frame for the object, chosen by the frame that encloses it. `top` refers into frames_,
  // which push() may reallocate, so it must not be used after push() is called.
  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (depthFrames_ == 0) {
      if (started_) return fail("unexpected object");
      started_ = true;
      return push(Frame::Kind::Message, &root_, nullptr);
    }
    Frame& top = this->top();
    switch (top.kind) {
      case Frame::Kind::Skip:
        // Containers inside an ignored subtree are counted and get no frame of their own.
        ++top.skipDepth;
        return true;
      case Frame::Kind::Message: {
        if (top.skipPending) {
          top.skipPending = false;
          return push(Frame::Kind::Skip, nullptr, nullptr);
        }
        const FieldDescriptor* field = top.pending;
        // The pending field is cleared as its value arrives; the next key() sets it again.
        top.pending = nullptr;
        // A map frame keeps the enclosing message, since entries are added to that message's
        // field. Maps are tested before the repeated check because a map field is also repeated.
        if (field->is_map()) return push(Frame::Kind::Map, top.message, field);
        // Timestamps are message fields, but their JSON form is a string, so an object is refused
        // for them.
        if (field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ||
            isTimestamp(field->message_type())) {
          return typeError(field, "object");
        }
        if (!claimOneof(top, field)) return false;
        // Creating the child here makes the field present even when the object is empty.
        Message* child = top.message->GetReflection()->MutableMessage(top.message, field);
        return push(Frame::Kind::Message, child, nullptr);
      }
      case Frame::Kind::List: {
        if (top.field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || isTimestamp(top.field->message_type())) {
          return typeError(top.field, "object");
        }
        Message* child = top.message->GetReflection()->AddMessage(top.message, top.field);
        return push(Frame::Kind::Message, child, nullptr);
      }
      case Frame::Kind::Map: {
        const FieldDescriptor* valueField = top.field->message_type()->map_value();
        if (valueField->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || isTimestamp(valueField->message_type())) {
          return typeError(valueField, "object");
        }
        // The entry is created with its key first, and the nested object then fills the value
        // inside that entry.
        Message* entry = addMapEntry(top);
        if (entry == nullptr) return false;
        Message* child = entry->GetReflection()->MutableMessage(entry, valueField);
        return push(Frame::Kind::Message, child, nullptr);
      }
    }
    return false;
  }

  // Closes the top frame. An ignored subtree's frame closes when its count reaches zero: for
  // {"a":[1]} the count goes 1, 2, 1, 0.
  bool end_object() {
    --depth_;
    Frame& top = this->top();
    if (top.kind == Frame::Kind::Skip && --top.skipDepth > 0) return true;
    --depthFrames_;
    return true;
  }

  // An array is accepted for a repeated field that is not a map, or inside an ignored subtree. A
  // list frame holds the parent message, to which the elements are added directly.
  bool start_array(std::size_t) {
    if (!enter()) return false;
    if (depthFrames_ == 0) return fail("expected a JSON object");
    Frame& top = this->top();
    switch (top.kind) {
      case Frame::Kind::Skip:
        ++top.skipDepth;
        return true;
      case Frame::Kind::Message: {
        if (top.skipPending) {
          top.skipPending = false;
          return push(Frame::Kind::Skip, nullptr, nullptr);
        }
        const FieldDescriptor* field = top.pending;
        top.pending = nullptr;
        if (!field->is_repeated() || field->is_map()) return typeError(field, "array");
        return push(Frame::Kind::List, top.message, field);
      }
      case Frame::Kind::List: return typeError(top.field, "nested array");
      case Frame::Kind::Map: return typeError(top.field->message_type()->map_value(), "array");
    }
    return false;
  }

  bool end_array() { return end_object(); }

  // Notes the target of the next value without changing the message.
  bool key(std::string& name) {
    Frame& top = this->top();
    if (top.kind == Frame::Kind::Skip) return true;
    if (top.kind == Frame::Kind::Map) {
      if (!top.seenKeys.insert(name).second) return fail("duplicate map key \"" + name + "\"");
      // The entry is not added until its value arrives, so the key is copied out of the parser's
      // string.
      top.pendingKey = name;
      return true;
    }
    const auto found = top.fields->find(name);
    if (found == top.fields->end()) {
      // The flag makes the next event discard one scalar or open a skip frame.
      top.skipPending = true;
      return true;
    }
    const FieldDescriptor* field = found->second;
    // Indexing by field makes both spellings share a slot, so giving a field once by schema name
    // and once by JSON name is a duplicate. A null value counts as a use too.
    const auto index = static_cast<std::size_t>(field->index());
    if (top.seenFields[index]) return fail("duplicate field \"" + name + "\"");
    top.seenFields[index] = true;
    top.pending = field;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception) {
    if (error_.empty()) error_ = exception.what();
    return false;
  }

 private:
  // State of one open container. Which members are meaningful depends on `kind`, because a reused
  // frame can still hold values from an earlier use.
  struct Frame {
    enum class Kind { Message, List, Map, Skip };
    Kind kind = Kind::Message;
    Message* message = nullptr;
    const FieldDescriptor* field = nullptr;    // List and Map: the field filled
    const FieldDescriptor* pending = nullptr;  // Message: the member whose value comes next
    bool skipPending = false;                  // Message: the next value belongs to an unknown member
    const FieldTable* fields = nullptr;        // Message: its fields by name
    // Indexed by FieldDescriptor::index(), not by field number.
    std::vector<bool> seenFields;
    // Indexed by the oneof's position in the message type.
    std::vector<bool> seenOneofs;
    // Map: the key waiting for its value.
    std::string pendingKey;
    std::unordered_set<std::string> seenKeys;
    // Skip: containers still open in the ignored subtree, counting its own root.
    int skipDepth = 0;
  };

  bool enter() {
    // Ignored containers count as well, so depth_ can exceed the number of frames. Level 10000 is
    // accepted and level 10001 fails.
    if (++depth_ > kMaxNestingDepth) return fail("exceeded maximum nesting depth " + std::to_string(kMaxNestingDepth));
    return true;
  }

  // Needs at least one frame in use; handlers that can run at the root test depthFrames_ first.
  Frame& top() { return frames_[depthFrames_ - 1]; }

  // Frames are reused as the document goes deeper and back, keeping their buffers.
  bool push(Frame::Kind kind, Message* message, const FieldDescriptor* field) {
    if (depthFrames_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depthFrames_++];
    frame.kind = kind;
    frame.message = message;
    frame.field = field;
    frame.pending = nullptr;
    frame.skipPending = false;
    // The container that starts the subtree counts as one, so its own end event closes the frame.
    frame.skipDepth = kind == Frame::Kind::Skip ? 1 : 0;
    if (kind == Frame::Kind::Message) {
      const Descriptor* descriptor = message->GetDescriptor();
      frame.fields = &fieldTable(descriptor);
      // assign() both sizes the flags for this type and clears those of the frame's previous use.
      frame.seenFields.assign(static_cast<std::size_t>(descriptor->field_count()), false);
      frame.seenOneofs.assign(static_cast<std::size_t>(descriptor->oneof_decl_count()), false);
    } else if (kind == Frame::Kind::Map) {
      frame.seenKeys.clear();
    }
    return true;
  }

  // Marks the field's oneof as used and fails on a second member. Without this, setting the second
  // would silently clear the first.
  bool claimOneof(Frame& frame, const FieldDescriptor* field) {
    // The synthetic oneof behind a proto3 optional field is not returned here, so such fields pass
    // freely.
    const auto* oneof = field->real_containing_oneof();
    if (oneof == nullptr) return true;
    const auto index = static_cast<std::size_t>(oneof->index());
    if (frame.seenOneofs[index]) return fail("oneof " + oneof->full_name() + " is already set");
    frame.seenOneofs[index] = true;
    return true;
  }

  // Adds an entry through the map field's repeated view and sets its key. Returns null with the
  // error recorded if the key does not fit the key type.
  Message* addMapEntry(Frame& frame) {
    Message* entry = frame.message->GetReflection()->AddMessage(frame.message, frame.field);
    const FieldDescriptor* keyField = frame.field->message_type()->map_key();
    // setText may move from the string it is given, so it gets a copy and the frame keeps its key.
    std::string keyText = frame.pendingKey;
    if (!setScalar(entry, keyField, mapKeyScalar(keyField, keyText))) return nullptr;
    return entry;
  }

  // JSON keys are strings, but setScalar takes a bool field from a real boolean, so "true" and
  // "false" are converted here. Integer keys stay text and use the quoted-number path. The result
  // may point to keyText, which must outlive it.
  Scalar mapKeyScalar(const FieldDescriptor* keyField, std::string& keyText) {
    if (keyField->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) {
      if (keyText == "true") return true;
      if (keyText == "false") return false;
    }
    return &keyText;
  }

  // Routes a scalar by the enclosing frame: dropped, set on a field, appended to a list, or stored
  // as a map value.
  bool scalar(const Scalar& value) {
    if (depthFrames_ == 0) return fail("expected a JSON object");
    Frame& top = this->top();
    switch (top.kind) {
      case Frame::Kind::Skip: return true;
      case Frame::Kind::Message: {
        if (top.skipPending) {
          top.skipPending = false;
          return true;
        }
        const FieldDescriptor* field = top.pending;
        top.pending = nullptr;
        // Null returns before claimOneof, so a null member leaves its oneof free for another
        // member.
        if (std::holds_alternative<Null>(value)) return true;
        if (field->is_repeated()) return typeError(field, describe(value));
        if (!claimOneof(top, field)) return false;
        return setScalar(top.message, field, value);
      }
      case Frame::Kind::List:
        // Unlike a null member, a null list element or map value is an error, as it has no absent
        // form.
        if (std::holds_alternative<Null>(value)) return typeError(top.field, "null");
        return setScalar(top.message, top.field, value);
      case Frame::Kind::Map: {
        const FieldDescriptor* valueField = top.field->message_type()->map_value();
        if (std::holds_alternative<Null>(value)) return typeError(valueField, "null");
        Message* entry = addMapEntry(top);
        return entry != nullptr && setScalar(entry, valueField, value);
      }
    }
    return false;
  }

  // Sets a singular field, or adds to a repeated one, from a scalar JSON value.
  bool setScalar(Message* message, const FieldDescriptor* field, const Scalar& value) {
    const Reflection* r = message->GetReflection();
    const bool repeated = field->is_repeated();
    // The conversion helpers check range and kind before the message is touched, so a refused
    // value is not stored. The repeated flag picks Add for list elements and Set otherwise.
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: return setText(message, field, value);
      case FieldDescriptor::CPPTYPE_BOOL: {
        const auto* b = std::get_if<bool>(&value);
        if (b == nullptr) return typeError(field, describe(value));
        repeated ? r->AddBool(message, field, *b) : r->SetBool(message, field, *b);
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        auto v = integralValue<std::int32_t>(value);
        if (!v) return typeError(field, describe(value));
        repeated ? r->AddInt32(message, field, *v) : r->SetInt32(message, field, *v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        auto v = integralValue<std::uint32_t>(value);
        if (!v) return typeError(field, describe(value));
        repeated ? r->AddUInt32(message, field, *v) : r->SetUInt32(message, field, *v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        auto v = integralValue<std::int64_t>(value);
        if (!v) return typeError(field, describe(value));
        repeated ? r->AddInt64(message, field, *v) : r->SetInt64(message, field, *v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        auto v = integralValue<std::uint64_t>(value);
        if (!v) return typeError(field, describe(value));
        repeated ? r->AddUInt64(message, field, *v) : r->SetUInt64(message, field, *v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        auto v = floatingValue(value, false);
        if (!v) return typeError(field, describe(value));
        repeated ? r->AddDouble(message, field, *v) : r->SetDouble(message, field, *v);
        return true;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        auto v = floatingValue(value, true);
        if (!v) return typeError(field, describe(value));
        const auto f = static_cast<float>(*v);
        repeated ? r->AddFloat(message, field, f) : r->SetFloat(message, field, f);
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: return setEnum(message, field, value);
      // Other message types also arrive here when given a scalar, and setTimestamp turns them
      // away.
      case FieldDescriptor::CPPTYPE_MESSAGE: return setTimestamp(message, field, value);
    }
    return typeError(field, describe(value));
  }

  // A string or bytes field (bytes written in base64).
  bool setText(Message* message, const FieldDescriptor* field, const Scalar& value) {
    const Reflection* r = message->GetReflection();
    const bool repeated = field->is_repeated();
    const auto* text = std::get_if<std::string*>(&value);
    if (text == nullptr) return typeError(field, describe(value));
    if (field->type() == FieldDescriptor::TYPE_BYTES) {
      auto bytes = base64Decode(**text);
      if (!bytes) return typeError(field, describe(value));
      repeated ? r->AddString(message, field, std::move(*bytes)) : r->SetString(message, field, std::move(*bytes));
    } else {
      // Moving empties the event's string, so nothing may describe `value` after this.
      repeated ? r->AddString(message, field, std::move(**text)) : r->SetString(message, field, std::move(**text));
    }
    return true;
  }

  // An enum field, by the value's name or number.
  bool setEnum(Message* message, const FieldDescriptor* field, const Scalar& value) {
    const Reflection* r = message->GetReflection();
    int number = 0;
    if (const auto* name = std::get_if<std::string*>(&value)) {
      // A string is looked up as a name with exact case, so a quoted number such as "3" is not
      // read as a number.
      const auto* enumValue = field->enum_type()->FindValueByName(**name);
      if (enumValue == nullptr) return typeError(field, describe(value));
      number = enumValue->number();
    } else if (auto n = integralValue<std::int32_t>(value)) {
      // The number is not compared with the enum's defined values here.
      number = *n;
    } else {
      return typeError(field, describe(value));
    }
    field->is_repeated() ? r->AddEnumValue(message, field, number) : r->SetEnumValue(message, field, number);
    return true;
  }

  // A message field read from a scalar: only a Timestamp, from its JSON text.
  bool setTimestamp(Message* message, const FieldDescriptor* field, const Scalar& value) {
    const Reflection* r = message->GetReflection();
    const auto* text = std::get_if<std::string*>(&value);
    if (!isTimestamp(field->message_type()) || text == nullptr) return typeError(field, describe(value));
    // Parsing comes before the child is created, so bad text does not leave an empty Timestamp
    // behind.
    auto timestamp = parseTimestamp(**text);
    if (!timestamp) return typeError(field, describe(value));
    Message* child = field->is_repeated() ? r->AddMessage(message, field) : r->MutableMessage(message, field);
    const Descriptor* d = child->GetDescriptor();
    // In google.protobuf.Timestamp, field 1 is seconds and field 2 is nanos.
    child->GetReflection()->SetInt64(child, d->FindFieldByNumber(1), timestamp->seconds);
    child->GetReflection()->SetInt32(child, d->FindFieldByNumber(2), timestamp->nanos);
    return true;
  }

  bool typeError(const FieldDescriptor* field, const std::string& got) {
    return fail("invalid value for " + std::string(field->cpp_type_name()) + " field " + field->json_name() + ": " + got);
  }

  // Returns false so that handlers can stop the parse with `return fail(...)`. An earlier message
  // is kept, as it is closest to the cause.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Message& root_;
  std::vector<Frame> frames_;
  std::size_t depthFrames_ = 0;  // frames in use
  // Open containers, ignored ones included.
  int depth_ = 0;
  bool started_ = false;
  std::string error_;
};

// The error can be empty when walkJsonValue meets a discarded value, because it then stops without
// calling the handler.
Status failed(const Reader& reader) {
  return Error::local("device JSON: " + (reader.error().empty() ? std::string("syntax error") : reader.error()));
}

}  // namespace

const FieldDescriptor* memberField(const Descriptor* descriptor, std::string_view name) {
  // Reader::key searches the same table, so the two agree on which names are known.
  const FieldTable& fields = fieldTable(descriptor);
  const auto found = fields.find(name);
  return found == fields.end() ? nullptr : found->second;
}

Status readJsonValue(const Json& value, Message& message) {
  message.Clear();
  Reader reader(message);
  if (!walkJsonValue(value, reader)) return failed(reader);
  return {};
}

Status readJson(std::string_view json, Message& message) {
  message.Clear();
  Reader reader(message);
  // The final argument makes the parser strict: text after the closing brace is an error.
  const bool ok = Json::sax_parse(json.begin(), json.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return failed(reader);
  return {};
}

}  // namespace corvane::devicejson
