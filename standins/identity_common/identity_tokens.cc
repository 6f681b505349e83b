#include "standins/identity_common/identity_tokens.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/random.h>

#include <memory>

namespace velna::standins {
namespace {

// A character's position is its 6-bit value, for encoding and decoding alike, so the order must
// not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

// Each input character is looked at once and the output is not scanned again, so the ampersands
// added here stay as they are. Text that is already escaped gets escaped a second time.
std::string EscapeMarkup(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Base64UrlEncode(const std::string& bytes) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : bytes) {
    value = (value << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 0x3F];
    }
  }
  // Leftover bits are filled up with zeros and no "=" is added: the byte "M" (0x4D) gives 19 and
  // then 16, so "TQ".
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 0x3F];
  return out;
}

bool Base64UrlDecode(const std::string& text, std::string& bytes) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    // The length 64 leaves out the terminating zero, so a zero character in the text is refused,
    // as "=" is.
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!at) return false;
    value = (value << 6) | static_cast<unsigned>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  // Reached only when every character was valid; on failure `bytes` keeps its old value. Bits
  // short of a whole byte are dropped: "TQ" gives "M" and four unused bits.
  bytes = std::move(out);
  return true;
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    // An interrupted call is tried again, and a short one continues behind the bytes already
    // received.
    if (n <= 0) continue;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

std::string MakeToken(const TokenClaims& claims) {
  Json::Value header(Json::objectValue);
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  Json::Value body(Json::objectValue);
  body["kind"] = claims.kind;
  body["sub"] = claims.userId;
  body["email"] = claims.email;
  body["name"] = claims.name;
  body["device_id"] = claims.deviceId;
  body["client_id"] = claims.clientId;
  return Base64UrlEncode(Compact(header)) + "." + Base64UrlEncode(Compact(body)) + "." +
         Base64UrlEncode(RandomBytes(16));
}

std::string MakeProfileJson(const TokenClaims& claims) {
  // Works on a copy so that the token's kind is "access" whatever kind the caller's claims have.
  TokenClaims access = claims;
  access.kind = "access";
  Json::Value profile(Json::objectValue);
  profile["userId"] = claims.userId;
  profile["email"] = claims.email;
  profile["displayName"] = claims.name;
  profile["access_token"] = MakeToken(access);
  profile["token_type"] = "bearer";
  return Compact(profile);
}

bool ReadToken(const std::string& token, TokenClaims& claims) {
  const size_t first = token.find('.');
  const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. For "a.b.c" they are at 1 and 3, and the middle part is the one
  // character from 2.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return false;
  }
  std::string json;
  if (!Base64UrlDecode(token.substr(first + 1, second - first - 1), json)) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value body;
  try {
    if (!reader->parse(json.data(), json.data() + json.size(), &body, nullptr) ||
        !body.isObject()) {
      return false;
    }
  } catch (const Json::Exception&) {
    return false;  // nested past the reader's stack limit
  }
  // A claim that is missing or not a string reads as empty.
  auto text = [&](const char* name) {
    const Json::Value& value = body[name];
    return value.isString() ? value.asString() : std::string();
  };
  claims.kind = text("kind");
  claims.userId = text("sub");
  claims.email = text("email");
  claims.name = text("name");
  claims.deviceId = text("device_id");
  claims.clientId = text("client_id");
  // Only the user id is required. `claims` is already overwritten when this returns false, and the
  // kind is left for the caller to compare.
  return !claims.userId.empty();
}

}  // namespace velna::standins
