#pragma once

#include <string>

// Certificates and keys made at test time for the code-signature tests:
// a root authority, intermediates and code-signing leaves, all PEM.
namespace velna::testing {

struct TestIdentity {
  std::string keyPem;   // private key (EC P-256)
  std::string certPem;  // certificate
};

// A self-signed root certificate authority.
TestIdentity MakeRootCa(const std::string& commonName);

// A certificate issued by `issuer`: a certificate authority, or a leaf with
// the code-signing extended key usage (or, with `emailOnly`, e-mail
// protection only).
TestIdentity MakeIssued(const TestIdentity& issuer, const std::string& commonName, bool isCa,
                        bool emailOnly = false);

}  // namespace velna::testing
