#pragma once

// Calls that want the same file at the same time share one look-up and one
// upload.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "peer_call/call_context.h"
#include "peer_call/task.h"
#include "peer_call/wake_up.h"
#include "corvane/store/v1/file_info.pb.h"
#include "errors/error.h"
#include "store_client/file_upload.h"

namespace corvane::storeclient {

// The flights of files being made sure of, one per name, MD5 digest and
// length. The first call that wants a file (the leader) does the work; a call
// that wants the same file while the leader is at it (a follower) waits for
// the leader's result instead of looking up and uploading the file again.
//
// - A follower waits within its own deadline and cancellation: when its
//   deadline passes it fails with DEADLINE_EXCEEDED (CANCELLED when its
//   caller went away) and the leader goes on.
// - A follower shares the leader's result, failures included, except a
//   failure that came from the leader's own deadline or cancellation: then
//   the follower tries again itself (it leads a new flight or follows one).
// - Nothing is kept once a flight ends: a failed upload is tried again by
//   the next call, and what is held is bounded by the calls in flight.
class SharedUploads {
 public:
  using Work = std::function<Task<Result<corvane::store::v1::FileInfo>>()>;

  // How a call was served: it did the work, it had the leader's result, or
  // its own deadline or cancellation ended its wait.
  enum class Role { Led, Followed, StoppedWaiting };

  SharedUploads() = default;
  SharedUploads(const SharedUploads&) = delete;
  SharedUploads& operator=(const SharedUploads&) = delete;

  // Runs `work` as the leader of `file`'s flight, or waits for the flight
  // under way (holding no thread: the leader wakes its followers). `role`,
  // when given, says which it was.
  Task<Result<corvane::store::v1::FileInfo>> run(const CallContext& context, const GeneratedFile& file, const Work& work,
                                           Role* role = nullptr);

  // The flights under way, and the calls waiting for one of them.
  std::size_t inFlight() const;
  std::size_t followers() const;

 private:
  using Key = std::tuple<std::string, std::string, std::size_t>;  // name, MD5 digest, length
  struct Flight {
    std::vector<std::shared_ptr<WakeUp>> waiting;  // the followers' waits, woken when the flight ends
    std::optional<Result<corvane::store::v1::FileInfo>> result;  // set once, when the flight ends
    bool leaderGaveUp = false;  // the leader's own deadline or cancellation ended its work
  };

  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<Flight>> flights_;
  std::size_t followers_ = 0;
};

}  // namespace corvane::storeclient
