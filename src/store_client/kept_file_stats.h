#pragma once

namespace corvane::storeclient {

// What the Store's client counts of the files configurations refer to (see
// StoreGateway::keepFile and GenerateFileFromContents). The application
// gives the client an implementation; it may be called from any thread.
class KeptFileStats {
 public:
  virtual ~KeptFileStats() = default;

  // A file kept by the Store: uploaded, or found there again (also when
  // shared with a call that uploaded or found it at the same moment).
  virtual void fileKept(bool uploaded) = 0;
};

}  // namespace corvane::storeclient
