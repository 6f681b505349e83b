#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The machine signature: a 32-character identifier of the machine made from
// the address of its primary network interface and its platform serial
// number (see stores/common/machine_sources.h). It seeds one of the
// preferences store's value keys.

// Fills `signature` with "5000", 14 characters from the address and 14 from
// the serial number, and a NUL at [32]. A missing source contributes the
// characters derived from "EmptyValue". False, with `signature` cleared,
// when neither source is available: the caller then has no signature.
bool GenerateMachineSignature(char signature[33]);

// The address as 12 lower-case hexadecimal digits; false when there is none.
bool getPrimaryMACAddressText(char text[20]);

// The serial number without surrounding whitespace, its first 23 characters,
// ASCII only; false when absent, empty or not ASCII.
bool getPlatformSerialNumber(char text[24]);

// The program's own digest: MD5 whose message words and result words are
// read and written most significant byte first.
struct SignatureDigest {
  uint32_t state[4];
  uint32_t count;  // bytes hashed
  uint8_t buffer[64];
};
void signatureDigestInit(SignatureDigest& digest);
void signatureDigestUpdate(SignatureDigest& digest, const uint8_t* bytes, size_t length);
void signatureDigestFinal(SignatureDigest& digest, uint8_t out[16]);

// The Base64 text of the digest of `bytes`.
void digestText(const uint8_t* bytes, size_t length, std::string& out);

// RFC 4648 Base64 with "=" padding into `out` (cleared first); the length of
// the text, or -1 for a null or empty input.
int encodeBase64(const uint8_t* bytes, size_t length, std::string& out);
