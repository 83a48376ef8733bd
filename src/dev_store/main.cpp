// corvane-dev-store: the Store service of a development platform on one
// machine, keeping its records in a SQLite file.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dev_peer/dev_peer.h"
#include "dev_store/agents.h"
#include "dev_store/dev_store_service.h"
#include "dev_store/record_store.h"
#include "dev_store/seed.h"
#include "logging/logger.h"
#include "redis/options.h"
#include "settings/settings.h"

namespace {

constexpr std::string_view kCommand = "corvane-dev-store";
// Given to runCommand together with the command name, the description and the two functions below;
// nothing else in this program uses it.
constexpr std::string_view kEnvironmentPrefix = "CORVANE_DEV_STORE_";
constexpr std::string_view kDescription =
    "Serves the Store service (gRPC over cleartext HTTP/2 on 127.0.0.1) for development, keeping its\n"
    "records in a SQLite file so that they survive a restart. --seed loads records from a JSON file\n"
    "(see src/dev_store/README.md); records with the same id are replaced, the others kept.\n"
    "With --redis, the devices' agents are played here: each configuration announced on a device's\n"
    "channel d:tunnelOutbox:<device> becomes that device's current one, unless its agent is silent\n"
    "(\"agentSilent\": true in the seed; at run time \"silence <device>\" or \"resume <device>\" published\n"
    "on the channel corvane-dev-store:agents).\n"
    "Prints \"listening on 127.0.0.1:<port>\" as its first line of output; stops on SIGINT or SIGTERM.";

// run() reads each value back by the name declared here and with the accessor for its type:
// boolean("debug"), uint16("port") and text() for the others. A flag renamed or retyped here has
// to change there too. Defaults are written as text whatever the type.
void declareFlags(corvane::settings::Settings& settings) {
  using corvane::settings::FlagType;
  settings.declare({"port", FlagType::Uint16, "3001", "port to listen on at 127.0.0.1; 0 picks a free one"});
  settings.declare({"db", FlagType::Text, "corvane-dev-store.db", "SQLite database file, created when missing"});
  // The empty default stands for no seed: run() tests for it and then neither reads nor applies
  // one.
  settings.declare({"seed", FlagType::Text, "", "JSON file of records to load at start"});
  settings.declare({"redis", FlagType::Text, "",
                    "Redis URL of the announcements the devices' agents apply; empty: no agents run"});
  settings.declare({"debug", FlagType::Boolean, "false", "log every call"});
}

// Gives 1 when a step before listening fails, with the reason reported first, and otherwise
// whatever serveUntilStopped gives.
int run(const corvane::settings::Settings& settings) {
  using namespace corvane;
  logging::Logger& logger = logging::standardLogger();
  if (settings.boolean("debug")) logger.setLevel(logging::Level::Debug);
  const auto log = logger.component("dev-store");

  // Parsed before the seed is read and the database opened, so a bad URL ends the program without
  // creating a database file. An empty optional means that no agents run.
  std::optional<redis::RedisOptions> redisOptions;
  if (const std::string url = settings.text("redis"); !url.empty()) {
    auto parsed = redis::parseRedisUrl(url);
    if (!parsed) {
      devpeer::reportFailure(kCommand, "--redis: " + parsed.error().message());
      return 1;
    }
    redisOptions = std::move(*parsed);
  }

  // The seed is read before the database is touched, so that a bad seed file leaves nothing behind.
  std::optional<devstore::Seed> seed;
  if (const std::string seedPath = settings.text("seed"); !seedPath.empty()) {
    auto read = devstore::readSeedFile(seedPath);
    if (!read) {
      devpeer::reportFailure(kCommand, read.error().message());
      return 1;
    }
    seed = std::move(*read);
  }
  auto records = devstore::RecordStore::open(settings.text("db"));
  if (!records) {
    devpeer::reportFailure(kCommand, records.error().message());
    return 1;
  }
  // Applied before the service and the agents exist, so neither can see the database without the
  // seed's records.
  if (seed) {
    if (auto status = devstore::applySeed(**records, *seed); !status) {
      devpeer::reportFailure(kCommand, "seed file " + settings.text("seed") + ": " + status.error().message());
      return 1;
    }
    log.withField("file", settings.text("seed")).withField("records", seed->records.size()).info("Seeded");
  }

  // The service keeps a reference to the store. Locals are destroyed in reverse order, so agents
  // and service go before records does; declaring records after them would break that.
  devstore::DevStoreService service(**records, logger);
  std::optional<devstore::Agents> agents;
  if (redisOptions) {
    // The list of silent agents comes from this start's seed alone; without a seed it is empty.
    // redisOptions is moved from here and must not be read afterwards.
    agents.emplace(**records, logger, std::move(*redisOptions), redis::ClientOptions{}, devstore::AgentBackoff{},
                   seed ? seed->silentAgents : std::vector<std::string>{});
  } else {
    log.info("No agents run (no --redis): configurations are kept, never applied");
  }
  // The listener gets the address of a local service, so that object has to stay in place until
  // serveUntilStopped returns.
  auto listener = devpeer::listen({&service}, settings.uint16("port"), log.withField("db", settings.text("db")));
  return devpeer::serveUntilStopped(std::move(listener), kCommand, log);
}

}  // namespace

int main(int argc, char** argv) {
  return corvane::devpeer::runCommand(argc, argv, {kCommand, kDescription, kEnvironmentPrefix, declareFlags, run});
}
