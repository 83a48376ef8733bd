/*
 * Tests how a router picks an upstream for a request path. Each test registers labelled stub
 * upstreams and reads back the label a path leads to. Routes are tried in the order they were
 * added, and open() is the turning point: before it nothing matches, after it no route is taken
 * and waiting callbacks have run.
 */
#include "http2_front/router.h"

#include <gmock/gmock.h>

#include <string>

namespace corvane::http2_front {
namespace {

// Carries its label in http1Refusal(), so a test can tell upstreams apart through the base
// interface without a connection.
class NamedUpstream final : public Upstream {
 public:
  explicit NamedUpstream(std::string name) : name_(std::move(name)) {}
  Result<int> connect() override { return Error::local("not connectable"); }
  std::string http1Refusal() const override { return name_; }

 private:
  std::string name_;
};

std::string matched(const Router& router, std::string_view path) {
  const Upstream* upstream = router.match(path);
  return upstream ? upstream->http1Refusal() : "<none>";
}

TEST(RouterTest, FirstRouteWhosePrefixBeginsThePathWins) {
  Router router;
  ASSERT_TRUE(router.addRoute("/corvane.reconfig.v1.Reconfig", std::make_shared<NamedUpstream>("reconfig")));
  // Can never win, as each path that begins with this prefix also begins with the one added before
  // it; addRoute still accepts it.
  ASSERT_TRUE(router.addRoute("/corvane.reconfig.v1.Reconfig/Noop", std::make_shared<NamedUpstream>("noop")));
  ASSERT_TRUE(router.addRoute("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                              std::make_shared<NamedUpstream>("reflection")));
  router.open();

  const struct {
    std::string path;
    std::string upstream;
  } cases[] = {
      {"/corvane.reconfig.v1.Reconfig/Noop", "reconfig"},  // the earlier, shorter route wins
      {"/corvane.reconfig.v1.Reconfig/ReconfigureDevice", "reconfig"},
      {"/corvane.reconfig.v1.ReconfigX/Noop", "reconfig"},  // plain prefix, not a path segment
      {"/corvane.reconfig.v1.Reconfig", "reconfig"},
      {"/corvane.reconfig.v1.Reconfi", "<none>"},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "reflection"},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", "<none>"},
      {"/other", "<none>"},
      {"", "<none>"},
      {"*", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(router, c.path), c.upstream) << c.path;
}

TEST(RouterTest, MatchesNothingUntilOpenAndTakesNoRouteAfter) {
  Router router;
  ASSERT_TRUE(router.addRoute("/a", std::make_shared<NamedUpstream>("a")));
  EXPECT_FALSE(router.isOpen());
  EXPECT_EQ(matched(router, "/a"), "<none>");

  router.open();
  EXPECT_TRUE(router.isOpen());
  EXPECT_EQ(matched(router, "/a"), "a");

  // The refusal comes back as a Status, and the lookup below shows that the route was not kept.
  const Status late = router.addRoute("/b", std::make_shared<NamedUpstream>("b"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "route \"/b\" added after the router was opened");
  EXPECT_EQ(matched(router, "/b"), "<none>");
}

TEST(RouterTest, WhenOpenRunsEachCallbackOnceTheRouterOpens) {
  Router router;
  std::vector<std::string> ran;
  router.whenOpen([&] { ran.push_back("early " + std::to_string(router.isOpen())); });
  EXPECT_THAT(ran, ::testing::IsEmpty());
  router.open();
  // Must not run the early callback again, or ElementsAre below would see it twice.
  router.open();
  // Registered on an open router, so it has to run at once. The 1 is isOpen() as seen inside the
  // callback.
  router.whenOpen([&] { ran.push_back("late " + std::to_string(router.isOpen())); });
  EXPECT_THAT(ran, ::testing::ElementsAre("early 1", "late 1"));
}

}  // namespace
}  // namespace corvane::http2_front
