#pragma once

#include <string>

// The tokens of the identity stand-ins. A token has the shape of a signed
// web token: base64url(header) "." base64url(JSON claims) "." base64url(16
// random bytes). The stand-ins do not verify signatures; the claims say
// whom and what the token is for.
namespace velna::standins {

struct TokenClaims {
  std::string kind;    // "device" or "access"
  std::string userId;  // "sub"
  std::string email;
  std::string name;
  std::string deviceId;  // "device_id"
  std::string clientId;  // "client_id"
};

// A new token carrying the claims.
std::string MakeToken(const TokenClaims& claims);

// The profile JSON the identity stand-ins answer for a user: "userId",
// "email", "displayName", a fresh access token ("access_token", made from
// `claims` with kind "access") and "token_type".
std::string MakeProfileJson(const TokenClaims& claims);

// The claims of a token made by MakeToken; false for anything else.
bool ReadToken(const std::string& token, TokenClaims& claims);

// `text` with & < > " ' written as entities, for XML and HTML text and
// attribute values.
std::string EscapeMarkup(const std::string& text);

// URL-safe Base64 without padding, and back (false for bad input).
std::string Base64UrlEncode(const std::string& bytes);
bool Base64UrlDecode(const std::string& text, std::string& bytes);

// `count` random bytes from the kernel.
std::string RandomBytes(size_t count);

}  // namespace velna::standins
