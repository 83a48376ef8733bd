/*
 * Builds an nghttp2 session from temporary callback and option objects and takes ownership of it
 * only when creation succeeds.
 */
#include "http2_front/session_owner.h"

namespace corvane::http2_front::detail {

bool SessionOwner::start(Role role, void* userData,
                         const std::function<void(nghttp2_session_callbacks*)>& setCallbacks,
                         const std::function<void(nghttp2_option*)>& limit) {
  // Dropped first, so a failed restart leaves no session rather than the old one.
  session_.reset();
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  setCallbacks(callbacks);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Runs after the setting above, so `limit` has the last word on the options.
  limit(option);
  nghttp2_session* session = nullptr;
  const int rv = role == Role::Server ? nghttp2_session_server_new2(&session, callbacks, userData, option)
                                      : nghttp2_session_client_new2(&session, callbacks, userData, option);
  // The session keeps its own copy of what it needs from both, so they can go whether or not it
  // was made.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  session_.reset(session);
  return true;
}

}  // namespace corvane::http2_front::detail
