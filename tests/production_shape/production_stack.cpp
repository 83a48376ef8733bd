/*
 * Brings up a whole deployment as local processes, in dependency order: Redis and its Sentinel,
 * then the Store, the Lambda service, the servers and last nginx, each given the addresses of
 * those before it. Ports are mostly read back from what a process logs, and readiness is judged
 * from log lines or Sentinel answers, with an exception when a wait runs out. Once running, the
 * stack is steered through Redis and Sentinel commands and observed through the Store's log, its
 * gRPC interface and the servers' metrics. After a failover the master is no longer the Redis it
 * started with, so publishing asks the Sentinel for the current one each time.
 */
#include "production_shape/production_stack.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>

#include "testing/dev_peer_port.h"

namespace corvane::productionshape {
namespace {

using namespace std::chrono_literals;
namespace storepb = corvane::store::v1;

// Bounds each single wait, not the start as a whole.
constexpr auto kPatience = 60s;

// The first number `pattern` captures in a process's standard error.
int loggedNumber(testing::ChildProcess& process, const std::string& line, const std::string& pattern) {
  // The wait comes first because the search below sees just the output read so far.
  if (!process.waitForStderr(line, kPatience)) throw std::runtime_error("no \"" + line + "\" line");
  std::smatch match;
  const std::string err = process.stderrSoFar();
  if (!std::regex_search(err, match, std::regex(pattern))) throw std::runtime_error("no match of " + pattern);
  return std::stoi(match[1].str());
}

// A started development peer's address (it logs the port it picked).
std::string peerAddress(testing::ChildProcess& process, const std::string& name) {
  const auto port = devpeer::testing::waitForPort(process);
  if (!port) throw std::runtime_error(name + " did not start: " + process.stderrSoFar());
  return "127.0.0.1:" + std::to_string(*port);
}

// The fields of the entry of SENTINEL REPLICAS whose port is `port` (empty when not listed).
std::map<std::string, std::string> sentinelReplica(const testing::RespValue& replicas, std::uint16_t port) {
  for (const auto& entry : replicas.elements) {
    std::map<std::string, std::string> fields;
    // Each entry is a flat list of names and values: "port", "6380", "flags", "slave" becomes
    // port=6380 and flags=slave. The i + 1 bound leaves out a last name that has no value.
    for (std::size_t i = 0; i + 1 < entry.elements.size(); i += 2) {
      fields[entry.elements[i].text] = entry.elements[i + 1].text;
    }
    if (fields["port"] == std::to_string(port)) return fields;
  }
  return {};
}

}  // namespace

// Members are initialised in the order the class declares them, so master_ must stay declared
// before replica_ and sentinel_, which both need its port.
ProductionStack::ProductionStack(const std::string& seedJson)
    : replica_(testing::RedisServerOptions{.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master_.port())}}),
      sentinel_(kMasterName, master_.port()) {
  // The Sentinel finds the replica in the master's INFO; a failover needs it known, linked and in sync.
  const bool sentinelKnowsReplica = testing::eventually(
      [&] {
        auto fields = sentinelReplica(sentinel_.connect().command({"SENTINEL", "REPLICAS", kMasterName}),
                                      replica_.port());
        // A replica not listed yet gives an empty map, so both comparisons fail and polling goes
        // on. The flags must be exactly "slave": a replica the Sentinel also marks as down or
        // disconnected carries further flags and does not pass.
        return fields["flags"] == "slave" && fields["master-link-status"] == "ok";
      },
      kPatience);
  if (!sentinelKnowsReplica) throw std::runtime_error("the Sentinel did not find the replica:\n" + sentinel_.log());

  // The agents find the master through the Sentinel, as the servers do, so that they follow a failover.
  store_ = std::make_unique<testing::ChildProcess>(
      DEV_STORE_BINARY, std::vector<std::string>{"--port", "0", "--db", dir_.file("store.db"), "--seed",
                                                 dir_.write("seed.json", seedJson), "--redis", sentinel_.url()});
  const std::string storeAddress = peerAddress(*store_, "the Store");
  // Redis keeps no published messages for later subscribers, so an announcement made before this
  // line would be lost to the agents.
  if (!store_->waitForStderr(R"(msg="Agents subscribed")", kPatience)) {
    throw std::runtime_error("the agents did not subscribe: " + store_->stderrSoFar());
  }
  storeStub_ = storepb::Store::NewStub(grpc::CreateChannel(storeAddress, grpc::InsecureChannelCredentials()));

  lambda_ = std::make_unique<testing::ChildProcess>(
      DEV_LAMBDA_BINARY, std::vector<std::string>{"--port", "0", "--store", storeAddress});
  const std::string lambdaAddress = peerAddress(*lambda_, "the Lambda service");

  // The replicas start side by side (each returns once it has started).
  const std::map<std::string, std::string> env{{"STORE_URL", "http://" + storeAddress},
                                               {"LAMBDA_URL", "http://" + lambdaAddress},
                                               {"REDIS_URL", sentinel_.url()},
                                               {"METRICS_PORT", "0"},
                                               // As deploy/systemd's example: a stop lets calls under way finish.
                                               {"DRAIN_TIMEOUT", "20"},
                                               {"TZ", "UTC"}};
  // The tasks hold env by reference. It is declared before this vector, and the futures of
  // std::async wait for their tasks when destroyed, so env outlives them even if a get() below
  // throws.
  std::vector<std::future<std::unique_ptr<testing::RunningServer>>> starting;
  for (std::size_t i = 0; i < kReplicas; ++i) {
    starting.push_back(
        std::async(std::launch::async, [&env] { return std::make_unique<testing::RunningServer>(env); }));
  }
  std::vector<std::uint16_t> serverPorts;
  // Collecting in launch order, whichever server is ready first, keeps index i the same server in
  // servers_, metricsPorts_ and nginx's list of replicas. get() rethrows a failed start.
  for (auto& started : starting) {
    servers_.push_back(started.get());
    serverPorts.push_back(static_cast<std::uint16_t>(servers_.back()->port()));
    metricsPorts_.push_back(loggedNumber(servers_.back()->process(),
                                         "Serving metrics, health and readiness over HTTP on port ",
                                         "Serving metrics, health and readiness over HTTP on port (\\d+)"));
  }
  // nginx comes last because its configuration needs the port of every server.
  front_ = std::make_unique<NginxFront>(NGINX_CONFIG, serverPorts);
}

// Members go in reverse order of declaration: nginx before the servers, these before the Lambda
// service and the Store, and the Redis processes and the folder after them.
ProductionStack::~ProductionStack() = default;

std::string ProductionStack::startFailover() {
  const auto answer = sentinel_.connect().command({"SENTINEL", "FAILOVER", kMasterName});
  // A status reply means the Sentinel accepted the request, not that the failover is over;
  // failoverSettled() tells that.
  return answer.kind == testing::RespValue::Kind::Status ? "" : answer.text;
}

std::uint16_t ProductionStack::currentMasterPort() {
  const auto address = sentinel_.connect().command({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", kMasterName});
  // The answer is a host and a port; a Sentinel that does not know the name sends no such pair.
  if (address.elements.size() != 2) throw std::runtime_error("the Sentinel names no master");
  return static_cast<std::uint16_t>(std::stoi(address.elements[1].text));
}

bool ProductionStack::failoverSettled() {
  // master_ and replica_ keep the names of their first roles, so this expects one failover, from
  // master_ to replica_.
  if (currentMasterPort() != replica_.port()) return false;
  const std::string info = master_.connect().command({"INFO", "replication"}).text;
  // The old master must have turned replica, point at the new master's port and have its link up;
  // while it still connects or synchronises, the link reads "down".
  return testing::infoField(info, "role") == "slave" &&
         testing::infoField(info, "master_port") == std::to_string(replica_.port()) &&
         testing::infoField(info, "master_link_status") == "up";
}

void ProductionStack::syncAgents() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Not an announcement: the agents log it as ignored, naming the channel's device.
    const std::string marker = "sync-" + std::to_string(++markers_);
    // The master is looked up again on each pass, as a marker published while the agents are
    // subscribing again reaches none of them.
    testing::RedisConnection::tcp(currentMasterPort()).command({"PUBLISH", "d:tunnelOutbox:" + marker, "sync"});
    // markers_ keeps counting across calls, so a line logged for an earlier marker cannot end this
    // wait. The trailing space keeps "sync-1" from matching "sync-10".
    if (store_->waitForStderr("device=" + marker + " ", 500ms)) return;
  }
  throw std::runtime_error("the agents logged none of the markers:\n" + store_->stderrSoFar());
}

void ProductionStack::resumeAgent(const std::string& deviceId) {
  // Published just once, so the agents must be subscribed at the time of the call.
  testing::RedisConnection::tcp(currentMasterPort())
      .command({"PUBLISH", "corvane-dev-store:agents", "resume " + deviceId});
  if (!store_->waitForStderr("msg=\"Agent resumed\" component=dev-store device=" + deviceId, kPatience)) {
    throw std::runtime_error("the agent of " + deviceId + " did not come back:\n" + store_->stderrSoFar());
  }
}

std::string ProductionStack::currentConfig(const std::string& deviceId) {
  grpc::ClientContext context;
  // With a deadline, a Store that does not answer ends in an exception instead of a hang.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  storepb::FindDeviceRequest request;
  request.set_id(deviceId);
  storepb::FindDeviceResponse response;
  const auto status = storeStub_->FindDevice(&context, request, &response);
  if (!status.ok()) throw std::runtime_error("FindDevice " + deviceId + ": " + status.error_message());
  // An unset id gives the empty string; a failed call has thrown above, so it cannot pass for a
  // device without configuration.
  return response.device().has_config_id() ? response.device().config_id() : "";
}

std::string ProductionStack::metrics(std::size_t i) {
  // -s hides the progress meter and -S still prints errors, which end up in the exception below.
  // The server must be running, so its figures have to be fetched before it is stopped.
  const auto scraped = testing::runProcess(
      "curl", {"-s", "-S", "--max-time", "20", "http://127.0.0.1:" + std::to_string(metricsPorts_.at(i)) + "/metrics"});
  if (scraped.exitCode != 0) throw std::runtime_error("scraping server " + std::to_string(i) + ": " + scraped.err);
  return scraped.out;
}

// The text is not expected to come; waiting for it for 10 milliseconds is what reads the pending
// output.
void ProductionStack::drainLogs() { store_->waitForStderr("\n\x01", std::chrono::milliseconds(10)); }

}  // namespace corvane::productionshape
