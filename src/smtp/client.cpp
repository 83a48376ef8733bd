#include "smtp/client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "net/resolution.h"
#include "smtp/reply.h"

namespace corvane::smtp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::string_view kHeloName = "localhost";

std::string milliseconds(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }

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
  Transaction(const Envelope& envelope, const Options& options, ssl::context& tls)
      : envelope_(envelope), options_(options), stream_(io_, tls) {}

  std::optional<Error> run(const HostPort& server) {
    if (auto failure = connect(server)) return failure;
    if (auto failure = readReply("greeting", 220)) return failure;

    bool extended = false;
    if (auto failure = hello(extended)) return failure;
    if (extended && extensions_.contains("STARTTLS")) {
      if (auto failure = startTls(server.host)) return failure;
    }

    if (extended) {
      if (!extensions_.contains("AUTH")) return quitWith(Error("smtp: server doesn't support AUTH"));
      if (auto failure = authenticate(server.host)) return failure;
    }

    std::string mail = "MAIL FROM:<" + envelope_.from + ">";
    if (extensions_.contains("8BITMIME")) mail += " BODY=8BITMIME";
    if (auto failure = command("MAIL FROM", mail, 250)) return quitWith(std::move(*failure));
    if (auto failure = command("RCPT TO", "RCPT TO:<" + envelope_.to + ">", 25)) return quitWith(std::move(*failure));
    if (auto failure = command("DATA", "DATA", 354)) return quitWith(std::move(*failure));
    {
      const auto deadline = Clock::now() + options_.ioTimeout;
      if (auto failure = write("message text", encodeData(envelope_.message), deadline)) return failure;
      if (auto failure = readReply("message text", 250, deadline)) return quitWith(std::move(*failure));
    }
    return command("QUIT", "QUIT", 221);
  }

 private:
  std::optional<Error> connect(const HostPort& server) {
    const auto deadline = Clock::now() + options_.connectTimeout;
    const std::string dial = "smtp: cannot connect to " + envelope_.address + ": ";
    const auto timedOut = [&] { return Error(dial + "timed out after " + milliseconds(options_.connectTimeout)); };

    const auto resolution = net::Resolution::start(server.host, server.port);
    if (!resolution->waitUntil(deadline)) return timedOut();
    if (resolution->error()) return Error(dial + resolution->error().message());
    const std::vector<tcp::endpoint> endpoints = resolution->endpoints();

    error_code error = asio::error::would_block;
    asio::async_connect(socket(), endpoints, [&](const error_code& e, const tcp::endpoint&) { error = e; });
    if (!await(deadline)) return timedOut();
    if (error) return Error(dial + error.message());
    return std::nullopt;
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
    if (host.empty()) return Error("smtp: no server name to verify the TLS certificate against");

    SSL* ssl = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        return Error("smtp: cannot verify the TLS certificate for " + host);
      }
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1 ||
          SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) !=
              1) {
        return Error("smtp: cannot verify the TLS certificate for " + host);
      }
    }

    error_code error = asio::error::would_block;
    stream_.async_handshake(ssl::stream_base::client, [&](const error_code& e) { error = e; });
    const std::string step = "smtp: TLS handshake with " + host + ": ";
    if (!await(Clock::now() + options_.ioTimeout)) {
      return Error(step + "timed out after " + milliseconds(options_.ioTimeout));
    }
    if (error) {
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK) {
        return Error(step + "certificate verify failed: " + X509_verify_cert_error_string(verified));
      }
      return Error(step + error.message());
    }
    tls_ = true;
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
    if (!tls_ && !isLocalhost(dialled)) {
      return quitWith(Error("smtp: unencrypted connection to " + dialled +
                            ": credentials are sent only over TLS or to localhost"));
    }
    if (dialled != auth.host) {
      return quitWith(Error("smtp: wrong host name: connected to " + dialled + ", credentials are for " + auth.host));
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
        return Error("smtp: AUTH: the server's reply is withheld: it may quote the credentials");
      }
      return failure;
    }
    if (reply.code == 235) return std::nullopt;
    if (reply.code == 334) {
      // PLAIN has nothing more to say: cancel the exchange.
      Reply ignored;
      (void)exchange("AUTH", "*", ignored);
      return quitWith(Error("smtp: AUTH: unexpected server challenge"));
    }
    if (quotesCredentials(reply.text())) {
      return quitWith(Error("smtp: AUTH: " + std::to_string(reply.code) +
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
    const auto deadline = Clock::now() + options_.ioTimeout;
    if (auto failure = write(step, line + "\r\n", deadline)) return failure;
    return read(step, reply, deadline);
  }

  std::optional<Error> readReply(std::string_view step, int expected) {
    return readReply(step, expected, Clock::now() + options_.ioTimeout);
  }

  std::optional<Error> readReply(std::string_view step, int expected, Clock::time_point deadline) {
    Reply reply;
    if (auto failure = read(step, reply, deadline)) return failure;
    if (!matches(reply.code, expected)) return refused(step, reply);
    return std::nullopt;
  }

  static Error refused(std::string_view step, const Reply& reply) {
    std::string message = "smtp: " + std::string(step) + ": " + std::to_string(reply.code);
    if (const std::string text = reply.text(); !text.empty()) message += " " + text;
    return Error(message);
  }

  // Reads one reply (see parseReply), receiving until the bytes hold it.
  std::optional<Error> read(std::string_view step, Reply& reply, Clock::time_point deadline) {
    reply = Reply{};
    for (;;) {
      ReplyParse parsed = parseReply(input_);
      switch (parsed.status) {
        case ReplyParse::Status::Complete:
          reply = std::move(parsed.reply);
          input_.erase(0, parsed.consumed);
          return std::nullopt;
        case ReplyParse::Status::Malformed: return Error("smtp: " + std::string(step) + ": " + parsed.error);
        case ReplyParse::Status::Incomplete: break;
      }
      if (auto failure = receive(step, deadline)) return failure;
    }
  }

  // Appends what the server sent next to input_.
  std::optional<Error> receive(std::string_view step, Clock::time_point deadline) {
    char chunk[kMaxLine];
    error_code error = asio::error::would_block;
    std::size_t size = 0;
    const auto done = [&](const error_code& e, std::size_t n) {
      error = e;
      size = n;
    };
    if (tls_) {
      stream_.async_read_some(asio::buffer(chunk), done);
    } else {
      socket().async_read_some(asio::buffer(chunk), done);
    }
    if (!await(deadline)) return timedOut(step);
    if (error) return Error("smtp: " + std::string(step) + ": " + error.message());
    input_.append(chunk, size);
    return std::nullopt;
  }

  std::optional<Error> write(std::string_view step, const std::string& bytes, Clock::time_point deadline) {
    error_code error = asio::error::would_block;
    const auto done = [&](const error_code& e, std::size_t) { error = e; };
    if (tls_) {
      asio::async_write(stream_, asio::buffer(bytes), done);
    } else {
      asio::async_write(socket(), asio::buffer(bytes), done);
    }
    if (!await(deadline)) return timedOut(step);
    if (error) return Error("smtp: " + std::string(step) + ": " + error.message());
    return std::nullopt;
  }

  Error timedOut(std::string_view step) const {
    return Error("smtp: " + std::string(step) + ": timed out after " + milliseconds(options_.ioTimeout));
  }

  // Ends the session politely after the server refused something or the
  // client gave up on its own, then gives `failure`.
  Error quitWith(Error failure) {
    if (open_) {
      Reply ignored;
      (void)exchange("QUIT", "QUIT", ignored);
    }
    return failure;
  }

  // Runs the started operation until it finishes or `deadline` passes; a late
  // operation is ended by closing the connection, which stays closed.
  bool await(Clock::time_point deadline) {
    io_.restart();
    io_.run_until(deadline);
    if (io_.stopped()) return true;
    error_code ignored;
    socket().close(ignored);
    open_ = false;
    io_.run();
    return false;
  }

  tcp::socket& socket() { return stream_.next_layer(); }

  const Envelope& envelope_;
  const Options& options_;
  asio::io_context io_;
  ssl::stream<tcp::socket> stream_;
  bool tls_ = false;
  bool open_ = true;
  std::string input_;
  std::map<std::string, std::string, std::less<>> extensions_;
};

std::optional<Error> transact(const Envelope& envelope, const Options& options) {
  if (envelope.from.find_first_of("\r\n") != std::string::npos) {
    return Error("smtp: sender address must not contain CR or LF");
  }
  if (envelope.to.find_first_of("\r\n") != std::string::npos) {
    return Error("smtp: recipient address must not contain CR or LF");
  }
  std::string reason;
  const auto server = splitHostPort(envelope.address, &reason);
  if (!server) return Error("smtp: the server address " + reason);

  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_peer);
  error_code error;
  if (options.caFile.empty()) {
    tls.set_default_verify_paths(error);
  } else {
    tls.load_verify_file(options.caFile, error);
  }
  if (error) return Error("smtp: loading trusted certificates: " + error.message());

  Transaction transaction(envelope, options, tls);
  return transaction.run(*server);
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view address, std::string* reason) {
  const auto fail = [&](std::string_view why) -> std::optional<HostPort> {
    if (reason) *reason = "\"" + std::string(address) + "\" " + std::string(why);
    return std::nullopt;
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("names no port");
  std::string_view host;
  std::size_t hostEnd = 0;  // where "]" may no longer appear before
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("lacks the ']' closing its IPv6 literal");
    if (close + 1 == address.size()) return fail("names no port");
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "has too many colons (write [host]:port)" : "names no port");
    }
    host = address.substr(1, close - 1);
    hostEnd = close + 1;
    if (address.find('[', 1) != std::string_view::npos) return fail("has a '[' that does not open an IPv6 literal");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("has too many colons (write [host]:port)");
    if (address.find('[') != std::string_view::npos) return fail("has a '[' that does not open an IPv6 literal");
  }
  if (address.find(']', hostEnd) != std::string_view::npos) return fail("has a ']' that does not close an IPv6 literal");
  const std::string_view port = address.substr(colon + 1);
  if (port.empty()) return fail("names no port");
  return HostPort{std::string(host), std::string(port)};
}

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
    result = Error(std::string("smtp: ") + failure.what());
  } catch (...) {
    result = Error("smtp: unexpected failure");
  }
  return result;
}

}  // namespace corvane::smtp
