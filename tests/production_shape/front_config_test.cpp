// The shipped nginx configuration as the production shape test rewrites it:
// every address it runs with is the shipped file's own, replaced, and a
// shipped file that no longer holds one of them stops the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "production_shape/nginx_front.h"

namespace corvane::productionshape {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string shipped() {
  std::ifstream in(NGINX_CONFIG);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrontConfig, ReplacesEachReplicaAddressAndTheListenPortOfTheShippedFile) {
  const std::string original = shipped();
  const std::string rewritten = rewriteFrontConfig(original, {41001, 41002, 41003}, 41000);

  for (const char* line : {"    server 127.0.0.1:41001 max_fails=1 fail_timeout=10s;\n",
                           "    server 127.0.0.1:41002 max_fails=1 fail_timeout=10s;\n",
                           "    server 127.0.0.1:41003 max_fails=1 fail_timeout=10s;\n",
                           "    listen 127.0.0.1:41000 http2;\n"}) {
    EXPECT_THAT(rewritten, HasSubstr(line));
  }
  for (const char* gone : {"127.0.0.1:3101", "127.0.0.1:3102", "127.0.0.1:3103", "listen 3000"}) {
    EXPECT_THAT(rewritten, Not(HasSubstr(gone)));
  }
  // Nothing else changed: the lengths differ by the rewritten text alone (each port one digit longer, and the
  // listen line's "3000" now "127.0.0.1:41000").
  EXPECT_EQ(rewritten.size(), original.size() + 3 * 1 + 11);
}

TEST(FrontConfig, RefusesAShippedFileThatNoLongerHoldsWhatItReplaces) {
  std::string drifted = shipped();
  drifted.replace(drifted.find("server 127.0.0.1:3102 "), 22, "server 127.0.0.1:3202 ");
  try {
    rewriteFrontConfig(drifted, {41001, 41002, 41003}, 41000);
    FAIL() << "a drifted file was rewritten";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "deploy/nginx/corvane.conf no longer holds \"server 127.0.0.1:3102 \" exactly once");
  }

  std::string twice = shipped() + "server { listen 3000 http2; }\n";
  EXPECT_THROW(rewriteFrontConfig(twice, {41001, 41002, 41003}, 41000), std::runtime_error);
}

}  // namespace
}  // namespace corvane::productionshape
