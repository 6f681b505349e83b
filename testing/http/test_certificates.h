#pragma once

// Certificates for TLS tests, made at test time with the OpenSSL API: a test
// certificate authority and server identities issued by it (valid, expired,
// for another name). Keys are EC P-256, so making them is fast.
//
//   TestCertificateAuthority ca;
//   TestHttpServer server(MakeTlsStreamFactory(ca.ValidServer()));
//   ScopedEnv caFile("VELNA_CA_FILE", ca.WriteCertificate(dir.Path("ca.pem")));
//   ... an https request to server.Url("/x") now verifies ...
//
// A second TestCertificateAuthority plays an unknown CA.
#include <memory>
#include <string>
#include <vector>

namespace velna::testing {

// A server's certificate and private key, both PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

class TestCertificateAuthority {
 public:
  enum class Validity { kValid, kExpired, kNotYetValid };

  explicit TestCertificateAuthority(const std::string& commonName = "Velna Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate, PEM.
  const std::string& certificatePem() const { return certificatePem_; }

  // Writes the CA certificate to `path` (0644, replacing a file there) and
  // returns the path.
  std::string WriteCertificate(const std::string& path) const;

  // A server identity for `subjectAltNames` ("IP:127.0.0.1", "DNS:localhost",
  // ...). kExpired ended yesterday, kNotYetValid starts tomorrow.
  TlsIdentity Issue(const std::string& commonName,
                    const std::vector<std::string>& subjectAltNames,
                    Validity validity = Validity::kValid) const;

  // For 127.0.0.1 and localhost.
  TlsIdentity ValidServer() const;
  // For 127.0.0.1 and localhost, expired.
  TlsIdentity ExpiredServer() const;
  // Valid, but for "wrong-name.invalid" only.
  TlsIdentity WrongNameServer() const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;  // the CA's key and certificate
  std::string certificatePem_;
};

}  // namespace velna::testing
