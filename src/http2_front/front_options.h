#pragma once

// The bounds of the HTTP/2 front, in one place. Every limit the front applies
// to what a client may send or make it hold is declared here, with what it
// bounds and why it has the value it has; protocol_guards.h turns them into
// checks and into nghttp2 settings. The defaults are the production values.

#include <cstddef>
#include <cstdint>

namespace corvane::http2_front {

// Every HTTP/2 setting not named here stays at nghttp2's default (among them
// the 64 KiB stream and connection windows, which bound the request and
// response bytes the front buffers per connection, since windows are only
// reopened for bytes the other side has taken), and there are no read, write
// or idle time-outs.
struct FrontOptions {
  // Threads serving connections; each connection stays on one of them. The
  // front only moves bytes between sockets, and the work of a call is done by
  // the gRPC server behind it on threads of its own, so two are enough: the
  // second is there so that one busy connection does not hold up all others.
  int threads = 2;

  // SETTINGS_MAX_CONCURRENT_STREAMS: the streams a client may have open at
  // once on one connection. nghttp2 enforces it: a stream beyond it gets
  // RST_STREAM(REFUSED_STREAM) until the client has acknowledged the
  // setting, and ends the connection with GOAWAY(PROTOCOL_ERROR) once it
  // has. Each open stream is a call running in the gRPC server, so this
  // bounds the work one connection can start. 250 is what common HTTP/2
  // servers (Go's among them) announce: far above what a well-behaved client
  // multiplexes, low enough to keep one client from occupying the server.
  uint32_t maxConcurrentStreams = 250;

  // SETTINGS_MAX_HEADER_LIST_SIZE: the decoded size of a request's header
  // list (each field counts its name, its value and 32), and separately of
  // its trailers; a larger request is answered 431 and not passed on. Also
  // the bound on an HTTP/1.1 request's header block (request line to the
  // blank line), and on an upstream's answer (its final headers and trailers
  // counted together; a larger one resets the stream both ways).
  // 1 MiB is the default of common HTTP servers (Go's net/http among them):
  // generous for real requests, whose metadata is a few KiB, while bounding
  // what a single header block makes the front hold.
  uint32_t maxHeaderListBytes = 1 << 20;

  // The bound on an HTTP/1.1 request body, which is held whole in memory
  // (the body of an h2c upgrade request becomes the body of stream 1); a
  // larger one is answered 413. HTTP/1.1 requests are either answered by the
  // front itself or are upgrades, so none needs a large body; 1 MiB matches
  // the header bound, so that one number bounds what an HTTP/1.1 request can
  // make the front hold.
  std::size_t maxHttp1BodyBytes = 1 << 20;

  // Rapid-reset guard (CVE-2023-44487): a client may reset streams whose
  // answer is not yet complete resetBurst times at once, regaining
  // resetsPerSecond per second up to resetBurst again; one more reset ends
  // the connection with GOAWAY ENHANCE_YOUR_CALM. Resetting a stream costs
  // the client one frame but starts and cancels a call in the gRPC server,
  // hence the budget. 1000 and 33 are nghttp2's own defaults for its limiter,
  // which counts every reset; nghttp2's limiter stays on as a backstop, at
  // twice these numbers.
  uint32_t resetBurst = 1000;
  double resetsPerSecond = 33;
};

}  // namespace corvane::http2_front
