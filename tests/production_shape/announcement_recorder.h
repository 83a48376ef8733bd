#pragma once

// Hears every configuration announcement (d:tunnelOutbox:<device>) published
// on a Redis master or its replica, across a Sentinel failover.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::productionshape {

// One subscriber thread per server (PSUBSCRIBE d:tunnelOutbox:*), each
// connecting again at once when its connection ends. Redis replicates a
// PUBLISH on the master to its replicas' subscribers, but not the other way,
// and Sentinel ends every subscriber's connection on each server it
// reconfigures: during a failover the old master keeps taking publications
// for a while (until Sentinel turns it into a replica) and the new master
// takes them from the moment it is promoted, so only listening to both hears
// every announcement. The same message heard twice is kept once: what is kept
// is which configurations were announced to each device.
class AnnouncementRecorder {
 public:
  // Returns once every subscription was confirmed.
  explicit AnnouncementRecorder(const std::vector<std::uint16_t>& ports);
  ~AnnouncementRecorder();
  AnnouncementRecorder(const AnnouncementRecorder&) = delete;
  AnnouncementRecorder& operator=(const AnnouncementRecorder&) = delete;

  // Device id -> the configuration ids announced to it so far.
  std::map<std::string, std::set<std::string>> announced() const;
  // Messages on the channels that were not config-changed announcements.
  std::vector<std::string> strays() const;
  // How often a subscription was made again after its connection ended.
  int resubscriptions() const { return resubscriptions_; }

 private:
  void listen(std::uint16_t port);
  void record(const std::string& channel, const std::string& payload);

  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> announced_;
  std::vector<std::string> strays_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> subscribed_ = 0;
  std::atomic<int> resubscriptions_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::productionshape
