#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dev_store/record_store.h"
#include "logging/logger.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/subscriber.h"

namespace corvane::devstore {

// How long the agents wait before subscribing again after a failure: `first`
// after the first failure of an outage, twice as long after each further
// one, and never longer than `last`.
struct AgentBackoff {
  std::chrono::milliseconds first = std::chrono::milliseconds(100);
  std::chrono::milliseconds last = std::chrono::seconds(5);
};

// The agents of the development platform's devices. Like real agents, they
// move a device to a new configuration only once its announcement reached
// them; an announcement lost while Redis was away leaves the device on its
// old configuration.
//
// One thread subscribes to every device's tunnel channel (the pattern
// d:tunnelOutbox:*) and reads each message in turn. A config-changed message
// on the channel of a kept device that has an agent (agent_id not empty),
// naming a kept configuration, makes that configuration the device's current
// one (config_id) and logs "Agent applied config" (info; fields config and
// device). A message naming the configuration the device is on already
// changes nothing (debug "Agent already on announced config"). Any other
// message changes nothing and is logged as the warning "Ignored
// announcement" with its reason in the field error: a channel without device
// id, text that is not a config-changed message, an unknown device, a device
// without agent, an unknown configuration.
//
// An agent may be silent, as if its device were offline: it ignores the
// announcements of its device (info "Silent agent ignored announcement";
// fields config and device) until it resumes, and applies the next one after
// that (those it ignored are not replayed, as for a real agent that was
// offline). Agents start silent as the seed file says, and are silenced or
// resumed at run time by a message on the control channel
// (kAgentControlChannel), read in turn with the announcements:
//   silence <device id>   logs "Agent silenced" (info; field device)
//   resume <device id>    logs "Agent resumed" (info; field device)
// The device need not be known. Anything else on that channel is the warning
// "Ignored agent control" with its reason in the field error.
//
// Redis may be down at start or go away at any time: the thread subscribes
// again after a back-off (AgentBackoff), logs one warning per outage ("Agents
// cannot reach Redis" or "Agents lost Redis", with the error; further failed
// attempts at debug level) and "Agents subscribed" (info, with the field
// pattern) each time the subscription is in place. Through sentinels, the
// subscription follows the master: when the sentinels promote another one,
// the thread logs "Agents moving to the new Redis master" (info) and
// subscribes there at once.
class Agents {
 public:
  // The longest one attempt to subscribe may take (the URL's time-outs bound
  // its steps as well).
  static constexpr std::chrono::seconds kSubscribeTimeout{10};

  // The channel of the run-time control. No glob character in it: the
  // agents subscribe to it as a pattern of its own beside the devices'.
  static constexpr std::string_view kAgentControlChannel = "corvane-dev-store:agents";
  // Silent agents at most: a silence beyond it is ignored (with a warning),
  // so that control messages cannot make the process hold any number of ids.
  static constexpr std::size_t kMaxSilentAgents = 100000;

  // Starts the thread and returns at once; the agents of `silentAgents`
  // (device ids) start silent.
  Agents(RecordStore& records, const logging::Logger& logger, redis::RedisOptions redis,
         redis::ClientOptions clientOptions = {}, AgentBackoff backoff = {},
         const std::vector<std::string>& silentAgents = {});
  // Stops the thread: within moments while it reads or waits, after the
  // attempt under way while it subscribes.
  ~Agents();
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

 private:
  void run();
  // Reads messages until the subscription fails (its error) or is stopped (none).
  std::optional<Error> follow(redis::Subscriber& subscriber);
  void apply(const redis::Message& message);
  // A message of the control channel.
  void control(std::string_view text);
  // Waits `time` unless stopped first; false when stopped.
  bool pause(std::chrono::milliseconds time);

  RecordStore& records_;
  logging::FieldLogger log_;
  const redis::RedisOptions redis_;
  const redis::ClientOptions clientOptions_;
  const AgentBackoff backoff_;
  std::set<std::string, std::less<>> silent_;  // read and written by the thread alone once it runs

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;                    // guarded by mutex_
  redis::Subscriber* subscriber_ = nullptr;  // the one being read, guarded by mutex_
  std::thread thread_;                       // last: started once the rest is ready
};

}  // namespace corvane::devstore
