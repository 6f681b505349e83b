/*
 * Wraps accepted sockets in server-side TLS. MakeTlsStreamFactory loads the identity into one
 * context, and the returned factory uses it to run a handshake per connection, giving a TlsStream
 * or null on failure. A bad identity aborts the process at setup, while a failed handshake only
 * costs that connection.
 */
#include "testing/http/tls_server_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velna::testing {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

class TlsStream : public ServerStream {
 public:
  // Owns the SSL object but not the descriptor, which it never closes.
  TlsStream(SslPtr ssl, int fd) : ssl_(std::move(ssl)), fd_(fd) {}
  // Sends the close notification while ssl_ is still alive, so the descriptor must still be open
  // at this point.
  ~TlsStream() override { SSL_shutdown(ssl_.get()); }

  ssize_t Read(char* buffer, size_t size) override {
    int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    if (n > 0) return n;
    // 0 means the peer closed TLS properly; any other end or error is -1.
    return SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  // Size 0 returns true without calling SSL_write, whose behavior for zero bytes is undefined.
  bool Write(const char* data, size_t size) override {
    while (size > 0) {
      int n = SSL_write(ssl_.get(), data, static_cast<int>(size));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd() const override { return fd_; }

  // Bytes OpenSSL has already taken from the socket do not show up in a poll on fd().
  bool HasBufferedInput() const override { return SSL_has_pending(ssl_.get()) == 1; }

 private:
  SslPtr ssl_;
  int fd_;
};

SslCtxPtr MakeContext(const TlsIdentity& identity) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()), SslCtxFree());
  BIO* certificateBio = BIO_new_mem_buf(identity.certificatePem.data(),
                                        static_cast<int>(identity.certificatePem.size()));
  BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(),
                                static_cast<int>(identity.privateKeyPem.size()));
  X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // Stops at the first failure, so null objects never reach the later calls. The certificate is
  // set before the key, which lets OpenSSL reject a key that does not match it.
  bool ok = context && certificate && key &&
            SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
            SSL_CTX_use_PrivateKey(context.get(), key) == 1;
  // The context holds its own references, so these can be released on success and failure alike.
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(certificateBio);
  BIO_free(keyBio);
  if (!ok) {
    ERR_print_errors_fp(stderr);
    fprintf(stderr, "MakeTlsStreamFactory: bad identity\n");
    abort();
  }
  return context;
}

}  // namespace

StreamFactory MakeTlsStreamFactory(const TlsIdentity& identity) {
  SslCtxPtr context = MakeContext(identity);
  // The captured copy keeps the context alive as long as the factory exists.
  return [context](int fd) -> std::unique_ptr<ServerStream> {
    SslPtr ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      // Errors queue up per thread; leftovers could distort a later SSL_get_error on the same
      // thread.
      ERR_clear_error();
      return nullptr;
    }
    return std::make_unique<TlsStream>(std::move(ssl), fd);
  };
}

}  // namespace velna::testing
