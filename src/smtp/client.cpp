#include "smtp/client.h"

#include <openssl/evp.h>

#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <map>
#include <memory>
#include <variant>

#include "net_client/client_stream.h"
#include "net_client/deadline.h"
#include "net_client/host_port.h"
#include "net_client/tls.h"
#include "smtp/reply.h"

namespace corvane::smtp {
namespace {

namespace ssl = boost::asio::ssl;

constexpr std::string_view kHeloName = "localhost";

std::string milliseconds(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

// What a failed step of the connection says: the deadline's reason, the
// certificate check's verdict, or the system's text of the error.
std::string said(const netclient::Failure& failure) {
  return failure.reason.empty() ? failure.error.message() : failure.reason;
}

bool isLocalhost(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}


// Whether `code` matches `expected`: a one-digit expectation names a class
// (2 for any 2yz), two digits a class and category (25 for 250 and 251),
// three digits the exact code.
bool matches(int code, int expected) {
  if (expected < 10) return code / 100 == expected;
  if (expected < 100) return code / 10 == expected;
  return code == expected;
}

class Transaction {
 public:
  Transaction(const Envelope& envelope, const Options& options, std::shared_ptr<ssl::context> tls)
      : envelope_(envelope), options_(options), tls_(std::move(tls)) {}

  std::optional<Error> run(const netclient::HostPort& server) {
    if (auto failure = connect(server)) return failure;
    if (auto failure = readReply("greeting", 220)) return failure;

    bool extended = false;
    if (auto failure = hello(extended)) return failure;
    if (extended && extensions_.contains("STARTTLS")) {
      if (auto failure = startTls(server.host)) return failure;
    }

    if (extended) {
      if (!extensions_.contains("AUTH")) return quitWith(Error::local("smtp: server doesn't support AUTH"));
      if (auto failure = authenticate(server.host)) return failure;
    }

    std::string mail = "MAIL FROM:<" + envelope_.from + ">";
    if (extensions_.contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (auto failure = command("MAIL FROM", mail, 250)) return quitWith(std::move(*failure));
    if (auto failure = command("RCPT TO", "RCPT TO:<" + envelope_.to + ">", 25)) return quitWith(std::move(*failure));
    if (auto failure = command("DATA", "DATA", 354)) return quitWith(std::move(*failure));
    {
      const netclient::Deadline deadline = ioDeadline();
      if (auto failure = write("message text", encodeData(envelope_.message), deadline)) return failure;
      if (auto failure = readReply("message text", 250, deadline)) return quitWith(std::move(*failure));
    }
    return command("QUIT", "QUIT", 221);
  }

 private:
  std::optional<Error> connect(const netclient::HostPort& server) {
    const netclient::Deadline deadline(options_.connectTimeout, "timed out after " + milliseconds(options_.connectTimeout));
    if (auto failed = stream_.connect(server.host, server.port, deadline)) {
      return Error::local("smtp: cannot connect to " + envelope_.address + ": " + said(*failed));
    }
    return std::nullopt;
  }

  // Bounds one step after connecting.
  netclient::Deadline ioDeadline() const {
    return netclient::Deadline(options_.ioTimeout, "timed out after " + milliseconds(options_.ioTimeout));
  }

  // EHLO, or HELO when the server refuses EHLO. `extended` tells which one
  // the server accepted.
  std::optional<Error> hello(bool& extended) {
    Reply reply;
    if (auto failure = exchange("EHLO", "EHLO " + std::string(kHeloName), reply)) return failure;
    if (reply.code == 250) {
      extended = true;
      readExtensions(reply);
      return std::nullopt;
    }
    extended = false;
    extensions_.clear();
    if (auto failure = command("HELO", "HELO " + std::string(kHeloName), 250)) return quitWith(std::move(*failure));
    return std::nullopt;
  }

  void readExtensions(const Reply& reply) {
    extensions_.clear();
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string_view line = reply.lines[i];
      const auto space = line.find(' ');
      extensions_[upper(line.substr(0, space))] = space == std::string_view::npos ? "" : line.substr(space + 1);
    }
  }

  std::optional<Error> startTls(const std::string& host) {
    if (auto failure = command("STARTTLS", "STARTTLS", 220)) return quitWith(std::move(*failure));
    if (host.empty()) return Error::local("smtp: no server name to verify the TLS certificate against");

    if (auto failed = stream_.handshake(tls_, host, ioDeadline())) {
      if (failed->kind == netclient::Failure::Kind::Unverifiable) {
        return Error::local("smtp: cannot verify the TLS certificate for " + host);
      }
      return Error::local("smtp: TLS handshake with " + host + ": " + said(*failed));
    }
    // Whatever the server sent before the handshake is not to be trusted.
    input_.clear();

    Reply reply;
    if (auto failure = exchange("EHLO", "EHLO " + std::string(kHeloName), reply)) return failure;
    if (reply.code != 250) return quitWith(refused("EHLO", reply));
    readExtensions(reply);
    return std::nullopt;
  }

  std::optional<Error> authenticate(const std::string& dialled) {
    const PlainAuth& auth = envelope_.auth;
    if (!stream_.tls() && !isLocalhost(dialled)) {
      return quitWith(Error::local("smtp: unencrypted connection to " + dialled +
                                   ": credentials are sent only over TLS or to localhost"));
    }
    if (dialled != auth.host) {
      return quitWith(
          Error::local("smtp: wrong host name: connected to " + dialled + ", credentials are for " + auth.host));
    }
    std::string identity;
    identity += '\0';
    identity += auth.username;
    identity += '\0';
    identity += auth.password;
    const std::string credentials = base64(identity);
    // The credentials are written on this one line; a server may quote the
    // line back in its reply, so no text the server sends in this exchange
    // reaches an error while it holds them.
    const auto quotesCredentials = [&](const std::string& text) {
      return text.find(credentials) != std::string::npos ||
             (!auth.password.empty() && text.find(auth.password) != std::string::npos);
    };
    Reply reply;
    if (auto failure = exchange("AUTH", "AUTH PLAIN " + credentials, reply)) {
      if (quotesCredentials(failure->message())) {
        return Error::local("smtp: AUTH: the server's reply is withheld: it may quote the credentials");
      }
      return failure;
    }
    if (reply.code == 235) return std::nullopt;
    if (reply.code == 334) {
      // PLAIN has nothing more to say: cancel the exchange.
      Reply ignored;
      (void)exchange("AUTH", "*", ignored);
      return quitWith(Error::local("smtp: AUTH: unexpected server challenge"));
    }
    if (quotesCredentials(reply.text())) {
      return quitWith(Error::local("smtp: AUTH: " + std::to_string(reply.code) +
                                   " (the server's text is withheld: it may quote the credentials)"));
    }
    return quitWith(refused("AUTH", reply));
  }

  // Sends `line` and reads the reply, which must match `expected`.
  std::optional<Error> command(std::string_view step, const std::string& line, int expected) {
    Reply reply;
    if (auto failure = exchange(step, line, reply)) return failure;
    if (!matches(reply.code, expected)) return refused(step, reply);
    return std::nullopt;
  }

  // Sends `line` and reads whatever reply comes, within one I/O time-out.
  std::optional<Error> exchange(std::string_view step, const std::string& line, Reply& reply) {
    const netclient::Deadline deadline = ioDeadline();
    if (auto failure = write(step, line + "\r\n", deadline)) return failure;
    return read(step, reply, deadline);
  }

  std::optional<Error> readReply(std::string_view step, int expected) {
    return readReply(step, expected, ioDeadline());
  }

  std::optional<Error> readReply(std::string_view step, int expected, const netclient::Deadline& deadline) {
    Reply reply;
    if (auto failure = read(step, reply, deadline)) return failure;
    if (!matches(reply.code, expected)) return refused(step, reply);
    return std::nullopt;
  }

  static Error refused(std::string_view step, const Reply& reply) {
    std::string message = "smtp: " + std::string(step) + ": " + std::to_string(reply.code);
    if (const std::string text = reply.text(); !text.empty()) message += " " + text;
    return Error::local(message);
  }

  // Reads one reply (see parseReply), receiving until the bytes hold it.
  std::optional<Error> read(std::string_view step, Reply& reply, const netclient::Deadline& deadline) {
    reply = Reply{};
    for (;;) {
      ReplyParse parsed = parseReply(input_);
      switch (parsed.status) {
        case ReplyParse::Status::Complete:
          reply = std::move(parsed.reply);
          input_.erase(0, parsed.consumed);
          return std::nullopt;
        case ReplyParse::Status::Malformed: return Error::local("smtp: " + std::string(step) + ": " + parsed.error);
        case ReplyParse::Status::Incomplete: break;
      }
      if (auto failure = receive(step, deadline)) return failure;
    }
  }

  // Appends what the server sent next to input_.
  std::optional<Error> receive(std::string_view step, const netclient::Deadline& deadline) {
    char chunk[kMaxLine];
    std::size_t size = 0;
    if (auto failed = stream_.readSome(chunk, size, deadline)) {
      return Error::local("smtp: " + std::string(step) + ": " + said(*failed));
    }
    input_.append(chunk, size);
    return std::nullopt;
  }

  std::optional<Error> write(std::string_view step, const std::string& bytes, const netclient::Deadline& deadline) {
    if (auto failed = stream_.write(bytes, deadline)) {
      return Error::local("smtp: " + std::string(step) + ": " + said(*failed));
    }
    return std::nullopt;
  }

  // Ends the session politely after the server refused something or the
  // client gave up on its own, then gives `failure`.
  Error quitWith(Error failure) {
    if (stream_.isOpen()) {
      Reply ignored;
      (void)exchange("QUIT", "QUIT", ignored);
    }
    return failure;
  }

  const Envelope& envelope_;
  const Options& options_;
  std::shared_ptr<ssl::context> tls_;
  // Closed for good once a step fails: a late step is ended by closing it.
  netclient::ClientStream stream_;
  std::string input_;
  std::map<std::string, std::string, std::less<>> extensions_;
};

std::optional<Error> transact(const Envelope& envelope, const Options& options) {
  if (envelope.from.find_first_of("\r\n") != std::string::npos) {
    return Error::local("smtp: sender address must not contain CR or LF");
  }
  if (envelope.to.find_first_of("\r\n") != std::string::npos) {
    return Error::local("smtp: recipient address must not contain CR or LF");
  }
  std::string reason;
  const auto server = netclient::splitHostPort(envelope.address, &reason);
  if (!server) return Error::local("smtp: the server address " + reason);

  auto trust = netclient::makeClientContext({.caFile = options.caFile, .systemStore = options.caFile.empty()});
  if (const auto* failed = std::get_if<netclient::TrustFailure>(&trust)) {
    return Error::local("smtp: loading trusted certificates: " + failed->reason);
  }

  Transaction transaction(envelope, options, std::get<std::shared_ptr<ssl::context>>(std::move(trust)));
  return transaction.run(*server);
}

}  // namespace

std::string encodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  bool lineStart = true;
  bool afterCr = false;
  for (const char c : message) {
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && !afterCr) out += '\r';
    out += c;
    lineStart = c == '\n';
    afterCr = c == '\r';
  }
  if (afterCr) {
    out += '\n';
  } else if (!lineStart || message.empty()) {
    out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

std::optional<Error> sendMail(const Envelope& envelope, const Options& options) {
  std::optional<Error> result;
  try {
    result = transact(envelope, options);
  } catch (const std::exception& failure) {
    result = Error::local(std::string("smtp: ") + failure.what());
  } catch (...) {
    result = Error::local("smtp: unexpected failure");
  }
  return result;
}

}  // namespace corvane::smtp
