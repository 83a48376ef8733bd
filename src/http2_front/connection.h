#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http2_front/http2_server.h"
#include "http2_front/router.h"

namespace corvane::http2_front::detail {

// Serves one accepted client connection until it ends. Every handler of the
// connection runs on the socket's executor, which must not run two of them at
// once (an io_context run by one thread). `router` and `options` must outlive
// the connection's handlers.
void serveConnection(boost::asio::ip::tcp::socket socket, const Router& router, const FrontOptions& options);

}  // namespace corvane::http2_front::detail
