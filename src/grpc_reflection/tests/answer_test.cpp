// The answers to reflection requests from a pool of schemas made for the
// test: extensions (which no schema of the server declares) and files that
// several files import.
#include "grpc_reflection/answer.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include <string>
#include <utility>
#include <vector>

#include "grpc_reflection/tests/versions.h"

namespace corvane::grpc_reflection {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorProto;

// ext/top.proto imports left.proto and right.proto, which both import
// base.proto and shared.proto; left and right extend ext.Base, right from
// inside a message.
const char* const kFiles[] = {
    R"(name: "ext/base.proto" package: "ext"
       message_type { name: "Base" extension_range { start: 100 end: 200 } }
       message_type { name: "Plain" })",
    R"(name: "ext/shared.proto" package: "ext" message_type { name: "Shared" })",
    R"(name: "ext/left.proto" package: "ext" dependency: "ext/base.proto" dependency: "ext/shared.proto"
       extension { name: "left" number: 150 label: LABEL_OPTIONAL type: TYPE_INT32 extendee: ".ext.Base" })",
    R"(name: "ext/right.proto" package: "ext" dependency: "ext/shared.proto" dependency: "ext/base.proto"
       extension { name: "right" number: 100 label: LABEL_OPTIONAL type: TYPE_STRING extendee: ".ext.Base" }
       message_type { name: "Holder"
         extension { name: "held" number: 120 label: LABEL_OPTIONAL type: TYPE_BOOL extendee: ".ext.Base" } })",
    R"(name: "ext/top.proto" package: "ext" dependency: "ext/left.proto" dependency: "ext/right.proto"
       service { name: "Top" })",
};

// Every test runs once per protocol version V, each time with a fresh pool of its own.
template <typename V>
class AnswerTest : public ::testing::Test {
 protected:
  // Builds the files in the order of kFiles. A pool without a database behind it resolves imports
  // only among files it already holds, so a new entry must come after all the files it imports.
  AnswerTest() {
    for (const char* text : kFiles) {
      FileDescriptorProto file;
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &file)) << text;
      EXPECT_NE(pool_.BuildFile(file), nullptr) << file.name();
    }
  }

  // Checks the summary of the answer to each request (text form) on a server
  // whose services are `services`, and that every answer echoes its request.
  void expectAnswers(const std::vector<std::pair<std::string, std::string>>& cases,
                     const std::vector<std::string>& services = {}) {
    // Each case is a separate call to answer, so a file named in one answer is expected again in
    // the next.
    for (const auto& [text, expected] : cases) {
      const typename V::Request sent = request<V>(text);
      const auto response = answer<typename V::Request, typename V::Response>(sent, pool_, services);
      // The summary gets the same pool, since it looks up each file there and marks it "(differs)"
      // when the bytes are not equal; the default pool does not hold these files.
      EXPECT_EQ(summary(response, pool_), expected) << text;
      EXPECT_EQ(response.valid_host(), sent.host()) << text;
      // Comparing serialized bytes also covers fields that the schema does not know.
      EXPECT_EQ(response.original_request().SerializeAsString(), sent.SerializeAsString()) << text;
    }
  }

  DescriptorPool pool_;
};

TYPED_TEST_SUITE(AnswerTest, Versions, VersionNames);

// The file asked for comes first, then its imports depth first in the order they are declared. For
// top.proto, left.proto brings base and shared, so right.proto later adds only itself. Asked for
// alone, right.proto lists shared before base, because it declares them that way round.
TYPED_TEST(AnswerTest, AnswersAFileWithEachOfItsImportsOnce) {
  this->expectAnswers({
      {R"(file_by_filename: "ext/top.proto")",
       "files: ext/top.proto, ext/left.proto, ext/base.proto, ext/shared.proto, ext/right.proto"},
      {R"(file_by_filename: "ext/right.proto")", "files: ext/right.proto, ext/shared.proto, ext/base.proto"},
      {R"(host: "h" file_containing_symbol: "ext.Top")",
       "files: ext/top.proto, ext/left.proto, ext/base.proto, ext/shared.proto, ext/right.proto"},
      {R"(file_by_filename: "ext/base.proto")", "files: ext/base.proto"},
      {R"(file_by_filename: "ext/none.proto")", "error 5: file not found: ext/none.proto"},
  });
}

// Numbers are expected in ascending order, although left.proto with 150 is built before
// right.proto with 100 and 120. The number 120 is declared inside the message Holder and still
// counts. 101 lies in the range that Base opens but no extension uses it, and ext.left is a symbol
// but not a message type, so both give error 5.
TYPED_TEST(AnswerTest, AnswersExtensions) {
  this->expectAnswers({
      {R"(all_extension_numbers_of_type: "ext.Base")", "extensions of ext.Base: 100, 120, 150"},
      {R"(all_extension_numbers_of_type: "ext.Plain")", "extensions of ext.Plain:"},
      {R"(all_extension_numbers_of_type: "ext.None")", "error 5: message type not found: ext.None"},
      {R"(all_extension_numbers_of_type: "ext.left")", "error 5: message type not found: ext.left"},
      {R"(file_containing_extension { containing_type: "ext.Base" extension_number: 150 })",
       "files: ext/left.proto, ext/base.proto, ext/shared.proto"},
      {R"(file_containing_extension { containing_type: "ext.Base" extension_number: 120 })",
       "files: ext/right.proto, ext/shared.proto, ext/base.proto"},
      {R"(file_containing_extension { containing_type: "ext.Base" extension_number: 101 })",
       "error 5: extension not found: ext.Base has no extension 101"},
      {R"(file_containing_extension { containing_type: "ext.Plain" extension_number: 100 })",
       "error 5: extension not found: ext.Plain has no extension 100"},
      {R"(file_containing_extension { containing_type: "ext.None" extension_number: 100 })",
       "error 5: message type not found: ext.None"},
      {R"(file_containing_symbol: "ext.left")", "files: ext/left.proto, ext/base.proto, ext/shared.proto"},
      {R"(file_containing_symbol: "ext.Holder.held")", "files: ext/right.proto, ext/shared.proto, ext/base.proto"},
  });
}

// A repeated name keeps its first position: b, a, b, c, a becomes b, a, c, with no sorting.
TYPED_TEST(AnswerTest, ListsEachServiceOnceInTheServersOrder) {
  const std::string listing = R"(host: "h" list_services: "*")";
  const std::vector<std::string> noServices;
  // "services:" with nothing after it means a list answer that is present but empty; a response
  // with no answer set would read "nothing".
  this->expectAnswers({{listing, "services:"}}, noServices);
  this->expectAnswers({{listing, "services: b.Second, a.First"}}, {"b.Second", "a.First"});
  this->expectAnswers({{listing, "services: b.Second, a.First, c.Third"}},
                      {"b.Second", "a.First", "b.Second", "c.Third", "a.First"});
}

TYPED_TEST(AnswerTest, RefusesARequestForNothingItKnows) {
  const std::string refusal = "error 12: empty request, or of a kind this server does not know";
  // Both requests leave the oneof unset, one with no field at all and one with only the host.
  this->expectAnswers({{"", refusal}, {R"(host: "h")", refusal}});

  // A request of a kind added to the protocol later: field 8, which this
  // schema does not know, and which the echo keeps.
  typename TypeParam::Request later;
  // The bytes are field 1 (tag 0x0a) with length 1 and "h", then field 8 (tag 0x42, which is 8 * 8
  // + 2) with length 3 and "new": eight bytes in all.
  ASSERT_TRUE(later.ParseFromString(std::string("\x0a\x01h\x42\x03new", 8)));
  // Checks the premise: an unknown kind parses without error and looks just like a request with no
  // kind set, hence the same refusal.
  ASSERT_EQ(later.message_request_case(), TypeParam::Request::MESSAGE_REQUEST_NOT_SET);
  const auto response =
      answer<typename TypeParam::Request, typename TypeParam::Response>(later, this->pool_, std::vector<std::string>{});
  EXPECT_EQ(summary(response, this->pool_), refusal);
  EXPECT_EQ(response.valid_host(), "h");
  // The unknown field has to survive both the parse and the copy into the response for the bytes
  // to match.
  EXPECT_EQ(response.original_request().SerializeAsString(), std::string("\x0a\x01h\x42\x03new", 8));
}

}  // namespace
}  // namespace corvane::grpc_reflection
