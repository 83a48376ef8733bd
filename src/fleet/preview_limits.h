#pragma once

#include <cstddef>

namespace corvane::fleet {

// What one PreviewDevice answer may hold. A preview makes the server generate
// a configuration for any device a caller names, as ReconfigureDevice does
// (and under the same bounds of calls and threads); unlike ReconfigureDevice,
// whose answer is a flag and an id, its answer carries what it found, so the
// answer itself is bounded here. Past a bound a text is cut short (ending in
// "…") and a JSON value left out, each marked `cut`; changes and writes past
// their number or their share of bytes are left out and counted.
//
// With these, an answer is at most about 0.65 MiB (512 KiB of changes,
// 128 KiB of writes, and the ids), well below the 4 MiB gRPC clients accept
// by default, so that any client reads it; the 127 calls the server runs at
// once (app/grpc_server.h) hold at most about 85 MB of answers,
// twice that while gRPC serializes them, on top of the configurations they
// generate as ReconfigureDevice does. A realistic device's answer is a few KiB.

// Changes: a device's first configuration, compared with an empty one, has a
// few per record (lambdas, files, service instances, endpoints); 1,000 is more
// than any device of the example fleet or the benchmarks comes near.
inline constexpr std::size_t kMaxPreviewChanges = 1000;

// Store writes: one per new file, endpoint and changed service instance.
inline constexpr std::size_t kMaxPreviewStoreWrites = 1000;

// A path, a value's text for a reader, or a write's summary. The command line
// shows 120 bytes of each, so that nothing it prints is lost to this cut.
inline constexpr std::size_t kMaxPreviewTextBytes = 1024;

// A value's JSON: a whole record (a lambda, a service instance with its
// metadata) fits; a longer one is left out rather than cut, since cut JSON
// is no JSON.
inline constexpr std::size_t kMaxPreviewJsonBytes = 4096;

// The bytes all changes, and all writes, may take in one answer.
inline constexpr std::size_t kMaxPreviewChangeBytes = 512 << 10;
inline constexpr std::size_t kMaxPreviewStoreWriteBytes = 128 << 10;

}  // namespace corvane::fleet
