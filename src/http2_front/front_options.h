#pragma once

// The bounds of the HTTP/2 front, in one place. Every limit the front applies
// to what a client may send or make it hold is declared here, with what it
// bounds and why it has the value it has; protocol_guards.h turns them into
// checks and into nghttp2 settings. The defaults are the production values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "http2_front/front_stats.h"

namespace corvane::http2_front {

// Every HTTP/2 setting not named here stays at nghttp2's default (among them
// the 64 KiB stream and connection windows, which bound the request and
// response bytes the front buffers per connection, since windows are only
// reopened for bytes the other side has taken).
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
  // servers announce: far above what a well-behaved client multiplexes, low
  // enough to keep one client from occupying the server.
  uint32_t maxConcurrentStreams = 250;

  // SETTINGS_MAX_HEADER_LIST_SIZE: the decoded size of a request's header
  // list (each field counts its name, its value and 32), and separately of
  // its trailers; a larger request is answered 431 and not passed on. Also
  // the bound on an HTTP/1.1 request's header block (request line to the
  // blank line), and on an upstream's answer (its final headers and trailers
  // counted together; a larger one resets the stream both ways).
  // 16 KiB: gRPC's own metadata limit, set to the same number on the gRPC
  // server behind the front (app/grpc_server.h), so that what the front
  // passes on, gRPC takes; real requests carry a few hundred bytes of metadata. HPACK lets a client make
  // a header list of this size from a few bytes, so the number also bounds
  // what a stream's header block makes the front decode. The front keeps a
  // request's fields only until they are passed on, and none of a request it
  // answers itself (the route is looked up as soon as :path arrives), so a
  // connection holds at most one header block being decoded plus the
  // trailers of its open streams: maxConcurrentStreams of these at most.
  uint32_t maxHeaderListBytes = 16 << 10;

  // A header block from a client that decodes to more than this ends the
  // connection with GOAWAY ENHANCE_YOUR_CALM as soon as it has, mid-block.
  // A list over maxHeaderListBytes is answered 431 and its fields dropped,
  // but HPACK makes every field of a block cost the front some work to
  // decode and check, and lets a client make each field large for a byte: a
  // 60 KB block can decode to 240 MB, and a few connections sending such
  // blocks kept both cores busy. Four times the header-list bound still
  // answers an honest request that is somewhat too large with 431; a block
  // past it is no mistake.
  std::size_t maxDecodedHeaderBlockBytes = 64 << 10;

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

  // Request body bytes passed on to upstreams for calls that have not
  // finished: every byte counts, from the first, until the call is
  // forgotten. A call whose next bytes would take its client address or the
  // server over a bound is reset both ways (ENHANCE_YOUR_CALM, which gRPC
  // clients report as RESOURCE_EXHAUSTED). The upstream holds a request
  // message until it is whole and the call is answered: gRPC takes messages
  // of up to 100 MiB and opens its flow-control window to a message's
  // announced size, so without these bounds clients that start many large
  // messages and never finish them make the server hold what they send
  // (25,000 streams holding 60,000 bytes each took the process to 2.2 GB).
  //
  // maxHeldRequestBytes, over all connections: 128 MiB lets one message of
  // the largest size through, with room to spare; the callers' requests are
  // a few hundred bytes, and gRPC holds a request in about twice its size
  // while it arrives, so the bound keeps what unfinished requests cost the
  // process near what one legitimate message of the largest size costs it.
  std::size_t maxHeldRequestBytes = std::size_t{128} << 20;
  // maxHeldRequestBytesPerAddress, over the connections of one client
  // address: one message of the largest size (100 MiB and its 5-byte
  // prefix) with a little room, so that a caller may send one, while one
  // address (one host, however many connections it opens) cannot take the
  // whole of maxHeldRequestBytes: 24 MiB stay for the others.
  std::size_t maxHeldRequestBytesPerAddress = std::size_t{104} << 20;
  // The first requestBytesReservedPerCall of each call are its guaranteed
  // share: they count against reserves of their own (per address and in
  // all) instead of the bounds above, so that a small call from a client
  // that holds little passes however much the large ones hold. The shares
  // are bounded per address (maxReservedRequestBytesPerAddress) and in all
  // (maxReservedRequestBytes); a call that finds its address's reserve or
  // the whole reserve taken counts every byte against the bounds above.
  // 4 KiB covers the callers' requests (a few hundred bytes; a Noop is 5);
  // 128 KiB per address is 32 calls' shares in flight at once from one
  // host, far above what a caller has; 32 MiB in all keeps the reserve for
  // 256 addresses that fill theirs, so the bytes of unfinished calls stay
  // within maxHeldRequestBytes + maxReservedRequestBytes (160 MiB).
  std::size_t requestBytesReservedPerCall = 4 << 10;
  std::size_t maxReservedRequestBytesPerAddress = 128 << 10;
  std::size_t maxReservedRequestBytes = std::size_t{32} << 20;

  // Calls whose request is still arriving, over all connections and from
  // one client address: a stream that would go upstream past either bound
  // is refused (RST_STREAM REFUSED_STREAM, which spends the connection's
  // reset budget) and never reaches a handler. The bounds above count a
  // call's bytes; this counts the call: each one open in the gRPC server
  // holds its call state, its stream on the loopback connection and the
  // front's own, about 16 KiB whatever its bytes (25,000 streams from one
  // address, their bytes bounded, still took the process to 530 MiB). A
  // unary caller's request leaves it in one write, so such a call counts
  // here for the moment between its headers and its message; a streaming
  // call (a reflection stream, a health watch) counts for as long as it is
  // open. 2,560 per address is ten connections' full stream allowance, room
  // for a balancer that carries every caller from one address and for
  // long-lived streams besides; 8,192 in all keeps what such calls hold
  // near 128 MiB, so that with the bytes bounded above the process stays
  // well under 512 MiB.
  std::size_t maxUnfinishedRequests = 8192;
  std::size_t maxUnfinishedRequestsPerAddress = 2560;

  // A call whose request is not yet ended is reset both ways (CANCEL,
  // which gRPC clients report as CANCELLED) when nothing of it has moved for
  // this long: no request bytes from the client and no answer bytes to it,
  // while the front holds none of its request waiting for the upstream. A
  // client that opens calls and stalls them holds the upstream's state for
  // each (and its share of the bounds above) for this long, not for ever.
  // nginx's client_body_timeout is 60 s, for clients on any network; the
  // callers here are platform services whose requests leave in one write of
  // a few hundred bytes, so 30 s is half of it and still outlasts TCP's
  // retransmission backoff over several lost segments (about 25 s for six).
  // Zero is off.
  std::chrono::milliseconds requestProgressTimeout{std::chrono::seconds(30)};

  // ---- what one connection may make the front hold, and for how long ----
  // A time-out of zero is off.

  // The answers to HTTP/1.1 requests queued for a client that is not reading
  // them: past this many bytes the front parses no further request and reads
  // nothing more from the connection until the client has taken them, so a
  // client that pipelines requests without reading the answers makes the
  // front hold this much (and the sockets' buffers), not an answer for every
  // request it sends. The front's HTTP/1.1 answers are a few hundred bytes
  // each: 16 KiB keeps a pipelining client that does read its answers
  // served without waits.
  std::size_t maxHttp1QueuedAnswerBytes = 16 << 10;

  // A connection with nothing to do is closed after this long: an HTTP/2
  // connection with no stream open (after GOAWAY NO_ERROR, on which gRPC
  // clients reconnect by themselves at their next call), an HTTP/1.1 one
  // between requests, or one that has sent nothing yet. PINGs do not count
  // as something to do. The callers are platform services that keep a few
  // connections and call now and then; two minutes keeps a caller's
  // connection through the pauses of ordinary use and gives back within
  // minutes what vanished hosts and idle connection floods hold.
  std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};

  // A header block must arrive whole within this long of its first byte: on
  // HTTP/2 from the HEADERS frame to its END_HEADERS (GOAWAY
  // ENHANCE_YOUR_CALM), on HTTP/1.1 from a request's first byte to its blank
  // line (answered 408), and from the first byte of a connection to the end
  // of its HTTP/2 preface. A service's request headers leave it in one write
  // of a few hundred bytes; ten seconds covers any retransmission on a
  // congested network, while a client that trickles its header blocks
  // (slowloris) holds its connection for ten seconds, not for ever.
  std::chrono::milliseconds headerReadTimeout{std::chrono::seconds(10)};

  // A connection whose client takes none of the bytes queued for it for
  // this long is closed at once (a GOAWAY would wait behind the bytes the
  // client does not read). Flow control bounds what is queued; this bounds
  // for how long. A client's transport reads its socket whatever its
  // application does with the answers (HTTP/2 windows hold back the rest),
  // so only a vanished or hostile client stops; thirty seconds rides out a
  // network that drops packets for a while.
  std::chrono::milliseconds writeStallTimeout{std::chrono::seconds(30)};

  // Client connections open at once, over all addresses and from any one
  // address; a connection over either cap is closed as soon as it is
  // accepted. Each open connection holds up to three descriptors (the
  // client's socket and both ends of its loopback connection to the gRPC
  // server) and, busy, up to a few hundred KiB (a window each way, the
  // HPACK tables): 1000 keeps that within a few hundred MiB and 3000
  // descriptors, far above what a fleet of platform services keeps open.
  // 100 per address leaves room for a balancer or a busy host, whose
  // connections all come from one address, while one misbehaving client
  // cannot take the whole of the global cap.
  std::size_t maxConnections = 1000;
  std::size_t maxConnectionsPerAddress = 100;

  // Refused connections are reported in one warning line per this long at
  // most, with how many were refused since the last line: a flood is one
  // line every few seconds, not one per connection.
  std::chrono::milliseconds refusalReportInterval{std::chrono::seconds(5)};

  // ---- giving memory back ----

  // Every memoryTrimInterval the front looks at the most request bytes held
  // at once since it last looked; when that was at least memoryTrimAfterBytes
  // and half or more of it has been given back, it has the allocator return
  // its free pages to the system (glibc's malloc_trim), then and once more
  // an interval later (the upstream frees its calls' memory a little after
  // the front). glibc keeps what a burst of calls freed in its arenas, one
  // per thread, and gives little of it back by itself: 20 s after the
  // held-calls probe (25,000 streams holding 60,000 bytes each) the process
  // was still at 514 MiB; with this, at 31 MiB (idle: 21 MiB). jemalloc and
  // tcmalloc, measured the same way, kept 170 and 547 MiB. Trimming walks
  // the arenas, so it is done only after bursts: 16 MiB is far above what
  // the callers' requests hold, and a 5 s interval brings the memory back
  // within seconds of the burst's end. Zero is off.
  std::chrono::milliseconds memoryTrimInterval{std::chrono::seconds(5)};
  std::size_t memoryTrimAfterBytes = 16 << 20;

  // Where the front's warnings go (refused connections); none when empty.
  std::function<void(const std::string&)> warn;

  // Where the front counts client connections, streams, resets, h2c
  // upgrades and what its guards end or refuse; nothing is counted when
  // null. Must outlive the server.
  FrontStats* stats = nullptr;
};

}  // namespace corvane::http2_front
