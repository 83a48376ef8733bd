// Every field of either configuration form is copied by the conversions, or
// named below as dropped on purpose with the reason. A field added to a form
// and forgotten in copy_fields.h fails here with its full name, rather than
// vanishing from every configuration that passes through the lambdas.
//
// The check works from the descriptors alone: it fills every field of a
// configuration by reflection (nested messages, lists and maps too, each
// member of a oneof in turn), converts it, and compares the result field by
// field with the source, matching fields by name as the conversions do.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device_serde/device_serde.h"

namespace corvane::device_serde {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The fields the conversions leave out on purpose, by full name, and why.
const std::map<std::string, std::string>& droppedOnPurpose() {
  static const std::map<std::string, std::string> dropped = {
      {"corvane.store.v1.DeviceConfig.tags",
       "the tags are the Store's own record of the configuration; devices and lambdas never see them"},
      {"corvane.device.v1.DeviceConfig.tags", "a lambda cannot tag the configuration it revises"},
      {"corvane.store.v1.DeviceConfig.indicator_led",
       "the device form has no such field; the server never sets it, so nothing is lost"},
      {"corvane.store.v1.FileInfo.created_at",
       "the Store's creation time of a file says nothing about a configuration, and would make equal ones differ"},
      {"corvane.device.v1.FileInfo.created_at", "a file record's creation time is the Store's, not a lambda's"},
      {"corvane.device.v1.DeviceConfig.Endpoint.device_id",
       "the store form keeps endpoints under their configuration, which names the device already"},
      {"corvane.device.v1.DeviceConfig.Endpoint.service_instance_id",
       "the store form names an endpoint's service instance as its owner (owner_service_instance_id)"},
  };
  return dropped;
}

// How a filling sets the fields: each to a value of its own (so that a copy
// into the wrong field shows), or each that has presence to its zero value
// (so that a copy losing the presence of an empty value shows).
enum class Values { Distinct, ZeroesPresent };

// Fills every field of a message by reflection. In filling number `variant`,
// each oneof holds its member number `variant` (modulo its size), so that the
// fillings 0 .. largest oneof - 1 set every member once.
class Filler {
 public:
  Filler(int variant, Values values) : variant_(variant), values_(values) {}

  void fill(Message& message, int depth = 0) {
    if (depth > kMaxDepth) return;
    const Descriptor& type = *message.GetDescriptor();
    const Reflection& r = *message.GetReflection();
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor* field = type.field(i);
      if (const auto* oneof = field->real_containing_oneof();
          oneof != nullptr && oneof->field(variant_ % oneof->field_count()) != field) {
        continue;
      }
      if (field->is_map()) {
        for (int n = 0; n < kElements; ++n) {
          Message& entry = *r.AddMessage(&message, field);
          const auto* entryType = entry.GetDescriptor();
          setScalar(entry, entryType->map_key(), /*distinct=*/true);
          const FieldDescriptor* value = entryType->map_value();
          if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            fill(*entry.GetReflection()->MutableMessage(&entry, value), depth + 1);
          } else {
            setScalar(entry, value, values_ == Values::Distinct);
          }
        }
      } else if (field->is_repeated()) {
        for (int n = 0; n < kElements; ++n) {
          if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            fill(*r.AddMessage(&message, field), depth + 1);
          } else {
            addScalar(message, field);
          }
        }
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        fill(*r.MutableMessage(&message, field), depth + 1);
      } else if (values_ == Values::Distinct || field->has_presence()) {
        setScalar(message, field, values_ == Values::Distinct);
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 16;  // the forms nest far less; a recursive message stops here
  static constexpr int kElements = 2;   // of every list and map

  void setScalar(Message& message, const FieldDescriptor* field, bool distinct) {
    const Reflection& r = *message.GetReflection();
    const int n = distinct ? ++counter_ : 0;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: r.SetString(&message, field, distinct ? text(n) : ""); break;
      case FieldDescriptor::CPPTYPE_INT32: r.SetInt32(&message, field, n); break;
      case FieldDescriptor::CPPTYPE_INT64: r.SetInt64(&message, field, n); break;
      case FieldDescriptor::CPPTYPE_UINT32: r.SetUInt32(&message, field, static_cast<std::uint32_t>(n)); break;
      case FieldDescriptor::CPPTYPE_UINT64: r.SetUInt64(&message, field, static_cast<std::uint64_t>(n)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r.SetDouble(&message, field, n + 0.5 * distinct); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r.SetFloat(&message, field, static_cast<float>(n + 0.5 * distinct)); break;
      case FieldDescriptor::CPPTYPE_BOOL: r.SetBool(&message, field, distinct); break;
      case FieldDescriptor::CPPTYPE_ENUM: r.SetEnum(&message, field, enumValue(field, distinct)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  void addScalar(Message& message, const FieldDescriptor* field) {
    const Reflection& r = *message.GetReflection();
    const int n = ++counter_;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: r.AddString(&message, field, text(n)); break;
      case FieldDescriptor::CPPTYPE_INT32: r.AddInt32(&message, field, n); break;
      case FieldDescriptor::CPPTYPE_INT64: r.AddInt64(&message, field, n); break;
      case FieldDescriptor::CPPTYPE_UINT32: r.AddUInt32(&message, field, static_cast<std::uint32_t>(n)); break;
      case FieldDescriptor::CPPTYPE_UINT64: r.AddUInt64(&message, field, static_cast<std::uint64_t>(n)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: r.AddDouble(&message, field, n + 0.5); break;
      case FieldDescriptor::CPPTYPE_FLOAT: r.AddFloat(&message, field, static_cast<float>(n + 0.5)); break;
      case FieldDescriptor::CPPTYPE_BOOL: r.AddBool(&message, field, n % 2 == 0); break;
      case FieldDescriptor::CPPTYPE_ENUM: r.AddEnum(&message, field, enumValue(field, true)); break;
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  static std::string text(int n) { return "value-" + std::to_string(n); }
  // The last value of the enum when distinct (not its zero), else its first.
  static const google::protobuf::EnumValueDescriptor* enumValue(const FieldDescriptor* field, bool distinct) {
    const auto* type = field->enum_type();
    return type->value(distinct ? type->value_count() - 1 : 0);
  }

  int variant_;
  Values values_;
  int counter_ = 0;
};

// The largest oneof among the messages a form holds: how many fillings set every member once.
int largestOneof(const Descriptor& type, std::set<const Descriptor*>& seen) {
  if (!seen.insert(&type).second) return 1;
  int largest = 1;
  for (int i = 0; i < type.real_oneof_decl_count(); ++i) largest = std::max(largest, type.oneof_decl(i)->field_count());
  for (int i = 0; i < type.field_count(); ++i) {
    if (const auto* nested = type.field(i)->message_type()) largest = std::max(largest, largestOneof(*nested, seen));
  }
  return largest;
}

// A scalar field's value (element `index` of a list, or -1 for a single one) as text.
std::string scalarText(const Message& message, const FieldDescriptor* field, int index) {
  const Reflection& r = *message.GetReflection();
  const bool one = index < 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return one ? r.GetString(message, field) : r.GetRepeatedString(message, field, index);
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(one ? r.GetInt32(message, field) : r.GetRepeatedInt32(message, field, index));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(one ? r.GetInt64(message, field) : r.GetRepeatedInt64(message, field, index));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(one ? r.GetUInt32(message, field) : r.GetRepeatedUInt32(message, field, index));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(one ? r.GetUInt64(message, field) : r.GetRepeatedUInt64(message, field, index));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(one ? r.GetDouble(message, field) : r.GetRepeatedDouble(message, field, index));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(one ? r.GetFloat(message, field) : r.GetRepeatedFloat(message, field, index));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (one ? r.GetBool(message, field) : r.GetRepeatedBool(message, field, index)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return std::to_string(one ? r.GetEnumValue(message, field) : r.GetRepeatedEnumValue(message, field, index));
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
  return "";
}

bool isSet(const Message& message, const FieldDescriptor* field) {
  const Reflection& r = *message.GetReflection();
  return field->is_repeated() ? r.FieldSize(message, field) > 0 : r.HasField(message, field);
}

// Compares a conversion's result with its source, field by field and by
// name; gives what is wrong, one line per field, each naming the source's
// field by its full name.
class Comparison {
 public:
  explicit Comparison(const std::map<std::string, std::string>& dropped) : dropped_(dropped) {}

  void messages(const Message& from, const Message& to) {
    const Descriptor& type = *from.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) field(from, type.field(i), to);
  }

  const std::set<std::string>& problems() const { return problems_; }

 private:
  void field(const Message& from, const FieldDescriptor* f, const Message& to) {
    const std::string& name = f->full_name();
    const FieldDescriptor* g = to.GetDescriptor()->FindFieldByName(f->name());
    if (dropped_.contains(name)) {
      if (g != nullptr && isSet(to, g)) problems_.insert(name + " is listed as dropped on purpose, yet it is copied");
      return;
    }
    if (!isSet(from, f)) return;  // nothing to carry in this filling
    if (g == nullptr) {
      problems_.insert(name + " has no namesake in " + to.GetDescriptor()->full_name() +
                       " and is not listed as dropped on purpose");
      return;
    }
    if (f->is_map() != g->is_map() || f->is_repeated() != g->is_repeated() || f->cpp_type() != g->cpp_type()) {
      problems_.insert(name + " is of another kind than " + g->full_name());
      return;
    }
    if (!isSet(to, g)) {
      problems_.insert(name + " is not copied and is not listed as dropped on purpose");
      return;
    }
    const Reflection& rf = *from.GetReflection();
    const Reflection& rt = *to.GetReflection();
    if (f->is_map()) {
      maps(from, f, to, g);
    } else if (f->is_repeated()) {
      const int size = rf.FieldSize(from, f);
      if (size != rt.FieldSize(to, g)) {
        problems_.insert(name + " is copied with another number of elements");
        return;
      }
      for (int i = 0; i < size; ++i) {
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          messages(rf.GetRepeatedMessage(from, f, i), rt.GetRepeatedMessage(to, g, i));
        } else if (scalarText(from, f, i) != scalarText(to, g, i)) {
          problems_.insert(name + " is copied with other elements");
        }
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      messages(rf.GetMessage(from, f), rt.GetMessage(to, g));
    } else if (scalarText(from, f, -1) != scalarText(to, g, -1)) {
      problems_.insert(name + " is copied with another value");
    }
  }

  // Map entries are matched by key, whatever their order.
  void maps(const Message& from, const FieldDescriptor* f, const Message& to, const FieldDescriptor* g) {
    const auto byKey = [](const Message& message, const FieldDescriptor* field) {
      std::map<std::string, const Message*> entries;
      const Reflection& r = *message.GetReflection();
      for (int i = 0; i < r.FieldSize(message, field); ++i) {
        const Message& entry = r.GetRepeatedMessage(message, field, i);
        entries[scalarText(entry, entry.GetDescriptor()->map_key(), -1)] = &entry;
      }
      return entries;
    };
    const auto source = byKey(from, f);
    const auto result = byKey(to, g);
    if (source.size() != result.size()) problems_.insert(f->full_name() + " is copied with another number of entries");
    for (const auto& [key, entry] : source) {
      const auto found = result.find(key);
      if (found == result.end()) {
        problems_.insert(f->full_name() + " is copied without some of its keys");
      } else {
        messages(*entry, *found->second);
      }
    }
  }

  const std::map<std::string, std::string>& dropped_;
  std::set<std::string> problems_;
};

// Fills `From` every way, converts each filling with `convert`, and gives what the comparisons found.
template <typename From, typename To>
std::set<std::string> problemsOf(const std::function<To(const From&)>& convert,
                                 const std::map<std::string, std::string>& dropped = droppedOnPurpose()) {
  std::set<const Descriptor*> seen;
  const int variants = largestOneof(*From::descriptor(), seen);
  Comparison comparison(dropped);
  for (const Values values : {Values::Distinct, Values::ZeroesPresent}) {
    for (int variant = 0; variant < variants; ++variant) {
      From source;
      Filler(variant, values).fill(source);
      comparison.messages(source, convert(source));
    }
  }
  return comparison.problems();
}

std::string lines(const std::set<std::string>& problems) {
  std::string text;
  for (const auto& problem : problems) text += "  " + problem + "\n";
  return text;
}

TEST(CopyCompletenessTest, EveryStoreFormFieldIsCopiedToTheDeviceFormOrDroppedOnPurpose) {
  const auto problems = problemsOf<StoreForm, DeviceForm>(&ConfigFromStorePB);
  EXPECT_TRUE(problems.empty()) << "ConfigFromStorePB:\n" << lines(problems);
}

TEST(CopyCompletenessTest, EveryDeviceFormFieldIsCopiedToTheStoreFormOrDroppedOnPurpose) {
  const auto problems = problemsOf<DeviceForm, StoreForm>(&ConfigToStorePB);
  EXPECT_TRUE(problems.empty()) << "ConfigToStorePB:\n" << lines(problems);
}

TEST(CopyCompletenessTest, EveryFieldDroppedOnPurposeExistsAndHasItsReason) {
  for (const auto& [name, reason] : droppedOnPurpose()) {
    SCOPED_TRACE(name);
    const auto* field = google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(name);
    EXPECT_NE(field, nullptr) << "no such field: the list names a field that was renamed or removed";
    EXPECT_FALSE(reason.empty());
  }
}

// The check itself: a copy that leaves fields out, or gives them other
// values, is told by the fields' full names.
TEST(CopyCompletenessTest, AFieldLeftOutOrChangedIsNamedInFull) {
  struct Case {
    std::string name;
    std::function<void(StoreForm&)> spoil;  // of a correct conversion's result, back in the store form
    std::set<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"an optional text left out", [](StoreForm& c) { c.clear_hat_type_id(); },
       {"corvane.device.v1.DeviceConfig.hat_type_id is not copied and is not listed as dropped on purpose"}},
      {"the presence of an empty optional text lost",
       [](StoreForm& c) {
         if (c.chassis_type_id().empty()) c.clear_chassis_type_id();
       },
       {"corvane.device.v1.DeviceConfig.chassis_type_id is not copied and is not listed as dropped on purpose"}},
      {"a field of a nested list's elements left out",
       [](StoreForm& c) {
         for (auto& endpoint : *c.mutable_endpoints()) endpoint.clear_description();
       },
       {"corvane.device.v1.DeviceConfig.Endpoint.description is not copied and is not listed as dropped on purpose"}},
      {"a map value's field changed",
       [](StoreForm& c) {
         for (auto& bundle : *c.mutable_bundles()) {
           for (auto& [key, deploy] : *bundle.mutable_file_deploys()) deploy.set_size(deploy.size() + 1);
         }
       },
       {"corvane.device.v1.DeviceConfig.FileDeploy.size is copied with another value"}},
      {"a map entry lost",
       [](StoreForm& c) {
         for (auto& instance : *c.mutable_service_instances()) {
           instance.mutable_metadata()->erase(instance.metadata().begin()->first);
         }
       },
       {"corvane.device.v1.DeviceConfig.ServiceInstance.metadata is copied with another number of entries",
        "corvane.device.v1.DeviceConfig.ServiceInstance.metadata is copied without some of its keys"}},
      {"one oneof member left out",
       [](StoreForm& c) {
         for (auto& endpoint : *c.mutable_endpoints()) {
           if (endpoint.has_udp()) endpoint.clear_type();
         }
       },
       {"corvane.device.v1.DeviceConfig.Endpoint.udp is not copied and is not listed as dropped on purpose"}},
      {"a list's element lost", [](StoreForm& c) { c.mutable_apt_key_file_ids()->RemoveLast(); },
       {"corvane.device.v1.DeviceConfig.apt_key_file_ids is copied with another number of elements"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Device form to store form and back, spoiled on the way.
    const std::function<DeviceForm(const DeviceForm&)> spoiled = [&](const DeviceForm& source) {
      StoreForm stored = ConfigToStorePB(source);
      c.spoil(stored);
      return ConfigFromStorePB(stored);
    };
    const auto problems = problemsOf<DeviceForm, DeviceForm>(spoiled);
    EXPECT_EQ(problems, c.problems) << lines(problems);
  }

  // A listed field that the copy does carry is told too, so that the list cannot go stale.
  auto dropped = droppedOnPurpose();
  dropped["corvane.store.v1.DeviceConfig.agent_id"] = "stale";
  const std::set<std::string> stale = {
      "corvane.store.v1.DeviceConfig.agent_id is listed as dropped on purpose, yet it is copied"};
  const auto problems = problemsOf<StoreForm, DeviceForm>(&ConfigFromStorePB, dropped);
  EXPECT_EQ(problems, stale) << lines(problems);
}

}  // namespace
}  // namespace corvane::device_serde
