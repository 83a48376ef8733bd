#pragma once

#include <functional>
#include <string>
#include <utility>

#include "errors/error.h"
#include "http2_front/router.h"

namespace corvane::http2_front {

// A server in this process as a route target: every connect() makes a new
// TCP connection on the loopback interface, hands one end to `adopt`, which
// gives it to the server to serve as a new cleartext HTTP/2 connection (the
// server then owns it), and gives the front the other. `http1Refusal` is the
// body of the 400 a plain HTTP/1.1 request routed here gets.
class LoopbackUpstream final : public Upstream {
 public:
  using Adopt = std::function<void(int fd)>;

  LoopbackUpstream(Adopt adopt, std::string http1Refusal)
      : adopt_(std::move(adopt)), http1Refusal_(std::move(http1Refusal)) {}

  Result<int> connect() override;
  std::string http1Refusal() const override { return http1Refusal_; }

 private:
  const Adopt adopt_;
  const std::string http1Refusal_;
};

}  // namespace corvane::http2_front
