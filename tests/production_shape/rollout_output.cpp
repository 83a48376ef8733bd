/*
 * Turns the text a rollout printed into checked records, and reads id lists from files.
 * rolloutResults cuts the output at each newline and hands the pieces to resultOf, which parses
 * one and takes its string fields through member. A runtime_error thrown on the way is rethrown
 * with the offending line in front, so one bad line fails the whole call.
 */
#include "production_shape/rollout_output.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace corvane::productionshape {
namespace {

std::string member(const nlohmann::json& line, const char* name) {
  // An absent field reads as empty, which resultOf rejects for deviceId and outcome alone; a field
  // present as null is not a string and throws.
  if (!line.contains(name)) return "";
  if (!line[name].is_string()) throw std::runtime_error(std::string(name) + " is not a string");
  return line[name].get<std::string>();
}

RolloutResult resultOf(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value that fails is_object, so it ends
  // in the runtime_error that rolloutResults catches.
  const auto line = nlohmann::json::parse(text, nullptr, false);
  if (!line.is_object()) throw std::runtime_error("not a JSON object");
  RolloutResult result{member(line, "deviceId"), member(line, "outcome"), member(line, "configId"),
                       member(line, "code"), member(line, "error")};
  if (line.contains("announcements")) {
    if (!line["announcements"].is_number_integer()) throw std::runtime_error("announcements is not a whole number");
    result.announcements = line["announcements"].get<int>();
  }
  result.currentConfigId = member(line, "currentConfigId");
  if (result.deviceId.empty()) throw std::runtime_error("no deviceId");
  static const std::set<std::string> outcomes{"reconfigured", "unchanged", "failed", "applied", "not_applied",
                                              "moved"};
  if (!outcomes.contains(result.outcome)) throw std::runtime_error("unknown outcome");
  return result;
}

}  // namespace

std::vector<RolloutResult> rolloutResults(const std::string& output) {
  std::vector<RolloutResult> results;
  // For "a\nb" only "a" is parsed; an empty line between two newlines is parsed too, and throws.
  for (std::size_t at = 0, end = 0; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string text = output.substr(at, end - at);
    try {
      results.push_back(resultOf(text));
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("rollout line \"" + text + "\": " + error.what());
    }
  }
  return results;
}

std::set<std::string> idsInFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::set<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.insert(line);
  }
  return ids;
}

}  // namespace corvane::productionshape
