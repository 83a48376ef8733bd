/*
 * Registers the server's flags with their types, defaults, usage texts and, for three of them, how
 * the listing masks the value; it has to run before parseCommandLine, which refuses undeclared
 * names.
 */
#include "settings/flags.h"

namespace corvane::settings {

void Configure(Settings& settings) {
  settings.declare({"debug", FlagType::Boolean, "false", "debug logging"});
  settings.declare({"email-domain", FlagType::Text, "", "Email domain"});
  // Defaults are parsed at read time by parseUint16Flag, so a text it refuses would read as 0.
  settings.declare({"port", FlagType::Uint16, "3000", "http endpoint listener port"});
  settings.declare({"sendgrid-password", FlagType::Text, "", "SendGrid password", Secrecy::Secret});
  settings.declare({"sendgrid-username", FlagType::Text, "", "SendGrid username"});
  settings.declare({"smtp-url", FlagType::Text, "", "SMTP URL", Secrecy::Url});
  settings.declare({"store-url", FlagType::Text, "", "Store gRPC service URL", Secrecy::Url});
  settings.declare({"systemd", FlagType::Boolean, "false", "are we running under systemd?"});
  settings.declare({"trace", FlagType::Boolean, "false", "trace logging"});
}

}  // namespace corvane::settings
