// A reply over TLS: the direct write and the library's path put the same
// bytes on the wire, large bodies in both parts included, and the connection
// reads and writes on afterwards. The direct write is taken only when asked.
#include "status/tls_direct_write.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "socket_support.hpp"

namespace korvo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A server context with a fresh self-signed P-256 certificate.
std::shared_ptr<net::ssl::context> serverContext() {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  EXPECT_EQ(SSL_CTX_use_certificate(ctx->native_handle(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx->native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

constexpr std::size_t kSharedSize = 100 * 1024 + 7;
const std::string kOwnPart = "own part after the shared one\n";

Reply text(std::string body) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// What a TLS client reads when the server writes a large reply (a shared part
// and the reply's own after it), then a small one. `scratch` as the server
// connection left it.
struct Written {
  std::string bytes;
  std::string scratch;
};
Written overTls(bool direct) {
  net::io_context ioc;
  testing::SocketPair p = testing::connectedPair(ioc);
  const auto serverCtx = serverContext();
  net::ssl::context clientCtx(net::ssl::context::tls_client);
  TlsStream server(std::move(p.server), *serverCtx);
  net::ssl::stream<tcp::socket> client(std::move(p.client), clientCtx);
  Written out;
  std::optional<testing::Received> got;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    co_await server.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
    Reply large = text(kOwnPart);
    large.sharedBody = std::make_shared<const std::string>(kSharedSize, 's');
    large.ownBodyFollows = true;
    BodyPool pool;
    EXPECT_FALSE(co_await writeTlsReply(server, std::move(large), {11, false, true}, &pool, direct, out.scratch));
    EXPECT_FALSE(co_await writeTlsReply(server, text("small"), {11, false, false}, &pool, direct, out.scratch));
    server.next_layer().close();
  }, net::detached);
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    co_await client.async_handshake(net::ssl::stream_base::client, net::use_awaitable);
    got = co_await testing::readToEnd(client);
  }, net::detached);
  ioc.run_for(20s);
  if (got) out.bytes = got->bytes;
  return out;
}

TEST(TlsDirectWrite, SendsWhatTheLibrarysPathSendsAndLeavesTheConnectionUsable) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
  const std::string expected = head + "Content-Length: " + std::to_string(kSharedSize + kOwnPart.size()) +
                               "\r\n\r\n" + std::string(kSharedSize, 's') + kOwnPart + head +
                               "Content-Length: 5\r\nConnection: close\r\n\r\nsmall";
  const Written library = overTls(false);
  EXPECT_EQ(library.bytes, expected);
  EXPECT_TRUE(library.scratch.empty());  // the direct write was not taken

  const Written direct = overTls(true);
  EXPECT_EQ(direct.bytes, expected);
  EXPECT_EQ(direct.scratch.size(), 16u * 1024);  // the first record: the head and the body's start
}

}  // namespace
}  // namespace korvo
