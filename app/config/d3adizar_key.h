#pragma once

#include <vector>

// The public key that signs the signed configuration file (D3Adizar.xml):
// an RSA modulus of 384 bytes and a one-byte exponent, both big-endian. The
// key is chosen at build time (VELNA_D3ADIZAR_KEY_FILE); the default build
// carries the test key of app/testdata.
struct D3AdizarKey {
  std::vector<unsigned char> modulus;
  std::vector<unsigned char> exponent;
};

const D3AdizarKey& BuiltInD3AdizarKey();
