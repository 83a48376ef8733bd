#pragma once

// What the front counts: client connections, streams, resets, h2c upgrades,
// and what its guards end or refuse. The front calls these from its
// connections' threads, at any time; whoever shows the counts implements
// them (the server's metrics do) and hands the front a pointer through
// FrontOptions::stats. A null pointer counts nothing.

#include <string_view>
#include <vector>

namespace corvane::http2_front {

class FrontStats {
 public:
  virtual ~FrontStats() = default;

  // A client connection accepted and served, and its end.
  virtual void clientConnectionOpened() = 0;
  virtual void clientConnectionClosed() = 0;
  // A client's stream (an h2c upgrade's stream 1 among them).
  virtual void streamOpened() = 0;
  // A RST_STREAM from a client.
  virtual void resetReceived() = 0;
  // A client connection ended, or refused when accepted, by one of the
  // front's guards, by its short name ("rapid_reset", "connection_cap", ...).
  virtual void closedByGuard(std::string_view guard) = 0;
  // A client's stream refused by one of the guards, its connection kept.
  virtual void refusedByGuard(std::string_view guard) = 0;
  // Every guard that may end a connection and every one that may refuse a
  // stream, named once when the front starts, before any is counted.
  virtual void guardsKnown(const std::vector<std::string_view>& closing,
                           const std::vector<std::string_view>& refusing) = 0;
  // An HTTP/1.1 connection switched to HTTP/2 by the h2c upgrade.
  virtual void h2cUpgraded() = 0;

 protected:
  FrontStats() = default;
  FrontStats(const FrontStats&) = default;
  FrontStats& operator=(const FrontStats&) = default;
};

}  // namespace corvane::http2_front
