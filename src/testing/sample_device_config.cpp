/*
 * Builds DeviceConfig messages in memory as test input, with no randomness or clock, so equal
 * calls give equal content. One builder makes a small fixed message whose values are awkward to
 * encode: quotes, line breaks, markup characters, non-ASCII text, and fields present with empty or
 * zero values. The other makes a message whose size the caller sets through four counts, with ids
 * that refer to each other across its lists. Tests may rely on these exact values, so a change
 * here can alter what they expect.
 */
#include "testing/sample_device_config.h"

#include <string>

namespace corvane::testing {

using corvane::device::v1::DeviceConfig;

DeviceConfig fullDeviceConfig() {
  // Long on purpose: one listing of every field set, read top to bottom where
  // a reader checks whether a field is covered; split, it would be scattered
  // over a function per message.
  DeviceConfig config;
  config.set_id("cfg-1");
  config.set_agent_id("agent-1");
  config.set_chassis_id("ch-1");
  config.set_chassis_type_id("");  // present, empty
  auto* subscription = config.add_subscriptions();
  subscription->set_id("c1l3s8en8s3p9tqkiotg");
  // Holds <, > and &, which some JSON encoders write as escapes and others leave as they are.
  subscription->set_metric_family_regex("^node_(cpu|mem)<&>$");
  subscription->set_capture_interval_ms(15000);
  config.set_hat_id("hat-1");
  config.set_hat_type_id("hat-type-1");
  config.add_file_ids("f-1");
  config.add_file_ids("f-2");

  // The metadata keys are added neither in byte order (Beta, alpha, zone) nor in an order that a
  // protobuf map would keep, so output that must be stable has to sort them. The values carry a
  // line break, a quote, a backslash and a three-byte UTF-8 character. A hex escape takes in every
  // hex digit that follows, so the text after one must not begin with 0-9 or a-f.
  auto* instance = config.add_service_instances();
  instance->set_id("si-1");
  instance->set_service_id("svc-1");
  instance->set_plan_id("plan-1");
  (*instance->mutable_metadata())["zone"] = "eu\n1";
  (*instance->mutable_metadata())["alpha"] = "a\"b\\c";
  (*instance->mutable_metadata())["Beta"] = "\xe2\x80\xa8sep";
  instance->set_dashboard_url("https://dash.example/?a=1&b=2");

  auto* bundle = config.add_bundles();
  bundle->set_name("web");
  bundle->add_package_dependencies("nginx");
  // "f-2" is added before "f-1", again against sorted order; operator[] creates the entry.
  auto& deployB = (*bundle->mutable_file_deploys())["f-2"];
  deployB.set_dest_path("/srv/b.tgz");
  // Octal, so a number printed in decimal reads 420.
  deployB.set_unix_file_mode(0644);
  deployB.set_unarchive(true);
  deployB.add_exclude_dirs("tmp");
  deployB.set_size(42);
  deployB.set_unarchive_strip_components(0);  // present with its zero value
  // Sets the path alone, so this entry shows the other fields unset beside the fuller "f-2".
  auto& deployA = (*bundle->mutable_file_deploys())["f-1"];
  deployA.set_dest_path("/etc/a.conf");

  auto* unit = config.add_systemd_services();
  unit->set_name("agent.service");
  unit->set_service_file_id("f-1");
  unit->set_started(true);
  // A second unit with nothing but a name, next to one that has its file and started flag set.
  config.add_systemd_services()->set_name("plain.service");

  auto* lambda = config.add_lambdas();
  lambda->set_id("l-1");
  lambda->set_script_file_id("f-3");
  lambda->set_script_content_type("text/x-lua");
  lambda->set_trigger_type_id("tt-1");
  auto* module = lambda->add_lua_modules();
  module->set_module("inspect");
  module->set_script_file_id("f-4");

  config.add_tags("tag-a");

  auto* trigger = config.add_lambda_trigger_types();
  trigger->set_id("tt-1");
  trigger->set_script_file_id("f-5");
  trigger->set_script_content_type("text/x-lua");

  config.set_device_type_id("dt-1");
  config.add_apt_key_file_ids("f-6");
  auto* apt = config.add_apt_sources();
  apt->set_archive_type("deb");
  apt->set_repository_url("http://deb.debian.org/debian");
  apt->set_distribution("bookworm");
  apt->add_components("main");
  apt->add_components("contrib");

  auto* info = config.add_file_infos();
  info->set_id("f-1");
  // Needs seven significant digits; a float format with six would print 1e+06.
  info->set_size(1000001);
  info->set_filename("inspect.lua");
  info->mutable_created_at()->set_seconds(1797306926);
  // Half a second, so the timestamp has a fractional part that must survive conversion.
  info->mutable_created_at()->set_nanos(500000000);
  auto* info2 = config.add_file_infos();
  info2->set_id("f-2");
  // The accented letter takes two bytes in UTF-8. Size and creation time stay unset here, unlike
  // in the first entry.
  info2->set_filename("caf\xc3\xa9.lua");

  auto* top = config.add_lua_modules();
  top->set_module("redis");
  top->set_script_file_id("f-7");

  // Three endpoints use tcp, udp and uds in turn, and a fourth sets none of them, which covers the
  // case of a missing type.
  auto* tcp = config.add_endpoints();
  tcp->set_id("ep-1");
  tcp->set_name("http");
  tcp->set_description("Web <UI>");
  tcp->set_owner_service_instance_id("si-1");
  tcp->mutable_tcp()->set_port(8080);
  tcp->set_device_id("dev-1");
  tcp->set_service_instance_id("si-1");
  tcp->add_supported_protocol_schemes("http");
  auto* udp = config.add_endpoints();
  udp->set_id("ep-2");
  udp->set_name("dns");
  udp->mutable_udp()->set_port(53);
  auto* uds = config.add_endpoints();
  uds->set_id("ep-3");
  uds->set_name("sock");
  uds->mutable_uds()->set_path("/run/app.sock");
  auto* none = config.add_endpoints();
  none->set_id("ep-4");
  none->set_name("typeless");
  return config;
}

// A count of zero leaves its list empty. `files` must be at least 1 when there are lambdas,
// because each lambda picks its script by a remainder of that count. The config id is left unset.
DeviceConfig realisticDeviceConfig(int lambdas, int serviceInstances, int files, int endpoints) {
  DeviceConfig config;
  config.set_agent_id("agent-c6hq1gvnq2n3k1rtqf70");
  config.set_chassis_id("chassis-c6hq1gvnq2n3k1rtqf7g");
  config.set_chassis_type_id("chassis-type-raspberry-pi-4");
  config.set_hat_id("hat-c6hq1gvnq2n3k1rtqf80");
  config.set_hat_type_id("hat-type-sense");
  config.set_device_type_id("device-type-arm64");
  auto* subscription = config.add_subscriptions();
  subscription->set_id("c1l3s8en8s3p9tqkiotg");
  subscription->set_metric_family_regex("^(node_cpu_seconds_total|node_memory_.*|node_network_.*_bytes_total)$");
  subscription->set_capture_interval_ms(60000);
  for (int i = 0; i < files; ++i) {
    // Counting from 1000 keeps the ids equally long for up to 9000 files.
    const std::string id = "file-c6hq1gvnq2n3k1rt" + std::to_string(1000 + i);
    config.add_file_ids(id);
    auto* info = config.add_file_infos();
    info->set_id(id);
    info->set_size(static_cast<std::uint32_t>(1000 + 37 * i));
    info->set_filename("script-" + std::to_string(i) + ".lambda.lua");
  }
  for (int i = 0; i < serviceInstances; ++i) {
    auto* instance = config.add_service_instances();
    instance->set_id("si-c6hq1gvnq2n3k1rt" + std::to_string(100 + i));
    instance->set_service_id("service-grafana");
    instance->set_plan_id("plan-standard");
    auto& metadata = *instance->mutable_metadata();
    metadata["region"] = "eu-central";
    metadata["owner"] = "team-" + std::to_string(i);
    metadata["port"] = std::to_string(3000 + i);
    metadata["url"] = "https://grafana.example.com/d/" + std::to_string(i) + "?orgId=1&refresh=5s";
    // Every second instance has a dashboard: of five, those with index 0, 2 and 4.
    if (i % 2 == 0) instance->set_dashboard_url("https://dash.example.com/" + std::to_string(i));
  }
  for (int i = 0; i < lambdas; ++i) {
    auto* lambda = config.add_lambdas();
    lambda->set_id("lambda-c6hq1gvnq2n3k1rt" + std::to_string(100 + i));
    // Wraps around the file ids made above, so the script is always one of them: with 3 files,
    // lambda 4 uses the id ending in 1001.
    lambda->set_script_file_id("file-c6hq1gvnq2n3k1rt" + std::to_string(1000 + (i % files)));
    lambda->set_script_content_type("text/x-lua");
    // The 3 must match the number of trigger types added below, or some lambdas would name a type
    // that is not in the message.
    lambda->set_trigger_type_id("trigger-" + std::to_string(i % 3));
    auto* inspect = lambda->add_lua_modules();
    inspect->set_module("inspect");
    inspect->set_script_file_id("file-inspect");
    // Lambdas with an even index carry two modules and the others one, so the nested lists differ
    // in length.
    if (i % 2 == 0) {
      auto* redis = lambda->add_lua_modules();
      redis->set_module("redis");
      redis->set_script_file_id("file-redis");
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto* trigger = config.add_lambda_trigger_types();
    trigger->set_id("trigger-" + std::to_string(i));
    trigger->set_script_file_id("file-trigger-" + std::to_string(i));
    trigger->set_script_content_type("text/x-lua");
  }
  // Uses the same module names and file ids as the lambdas above.
  for (const char* name : {"inspect", "redis"}) {
    auto* module = config.add_lua_modules();
    module->set_module(name);
    module->set_script_file_id(std::string("file-") + name);
  }
  for (int i = 0; i < endpoints; ++i) {
    auto* endpoint = config.add_endpoints();
    endpoint->set_id("ep-c6hq1gvnq2n3k1rt" + std::to_string(100 + i));
    endpoint->set_name("endpoint-" + std::to_string(i));
    endpoint->set_description("Published by the reconfiguration lambda");
    // Refers to the first service instance, whose number is 100 + 0, so it resolves only when at
    // least one instance was requested.
    endpoint->set_owner_service_instance_id("si-c6hq1gvnq2n3k1rt100");
    // Ports count up from 8000 and stay within the TCP range for up to 57536 endpoints.
    endpoint->mutable_tcp()->set_port(static_cast<std::uint32_t>(8000 + i));
    endpoint->set_device_id("device-c6hq1gvnq2n3k1rtqf6g");
    endpoint->set_service_instance_id("si-c6hq1gvnq2n3k1rt100");
    endpoint->add_supported_protocol_schemes("http");
    endpoint->add_supported_protocol_schemes("https");
  }
  return config;
}

}  // namespace corvane::testing
