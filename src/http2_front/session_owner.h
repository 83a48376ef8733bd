#pragma once

// The owner of one nghttp2 session, for both sides of the front: the server
// session toward the client (DownstreamSession) and each client session
// toward an upstream (UpstreamLink). It makes the session with what both
// sides want of it and frees it when dropped.

#include <nghttp2/nghttp2.h>

#include <functional>
#include <memory>

namespace corvane::http2_front::detail {

class SessionOwner {
 public:
  enum class Role { Server, Client };

  SessionOwner() = default;

  // Makes a session of `role` whose callbacks receive `userData`. Windows
  // are never reopened by nghttp2 itself (each side consumes only what the
  // other has taken); `setCallbacks` sets the callbacks and `limit` the
  // options, the protocol guards' limits among them. False when nghttp2
  // cannot make the session (none is held then).
  bool start(Role role, void* userData, const std::function<void(nghttp2_session_callbacks*)>& setCallbacks,
             const std::function<void(nghttp2_option*)>& limit);

  nghttp2_session* get() const { return session_.get(); }
  explicit operator bool() const { return session_ != nullptr; }
  // Frees the session now.
  void reset() { session_.reset(); }

 private:
  struct Deleter {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
  };

  std::unique_ptr<nghttp2_session, Deleter> session_;
};

}  // namespace corvane::http2_front::detail
