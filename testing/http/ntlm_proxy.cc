/*
 * Plays the proxy's side of an NTLM handshake as a route handler. Handle() decodes the
 * Proxy-Authorization header, answers a type 1 message with a fixed challenge, and passes other
 * decoded messages on a challenged connection to CheckAuthenticate(), which compares the names
 * with the constructor's values. What links the two requests is challenged_, keyed by connection
 * id alone, so one object should serve one server: the ids of two servers would collide. That map,
 * the counters and the problem list share mutex_.
 */
#include "testing/http/ntlm_proxy.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace velna::testing {
namespace {

constexpr char kSignature[] = "NTLMSSP";  // with its NUL: 8 bytes
constexpr uint32_t kFlagUnicode = 0x00000001;
constexpr uint32_t kFlagNtlm = 0x00000200;
constexpr uint32_t kFlagTargetInfo = 0x00800000;

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock() ends its text with a NUL, hence the extra byte, which the resize() below
  // drops. The 52-byte challenge needs 4 * 18 = 72 characters.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

bool FromBase64(const std::string& text, std::string& bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes.assign(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock() counts padding as decoded zero bytes, so it is taken off here: "TQ==" gives
  // 3 bytes, of which 3 - 2 = 1 stays.
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return true;
}

// Starts at the highest byte, so 01 02 00 00 reads as 0x0201. The caller checks that four bytes
// exist at `at`; the uint8_t cast keeps bytes from 0x80 up from being sign-extended.
uint32_t Little32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint16_t Little16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

void Put32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

void Put16(std::string& bytes, uint16_t value) {
  bytes += static_cast<char>(value & 0xff);
  bytes += static_cast<char>(value >> 8);
}

bool HasSignature(const std::string& message, uint32_t type) {
  // 12 bytes are the signature and the type; the size test comes first because the other two read
  // that far.
  return message.size() >= 12 && std::memcmp(message.data(), kSignature, 8) == 0 &&
         Little32(message, 8) == type;
}

// The challenge: a fixed server challenge and target information that holds
// only its end marker (so that the client answers with NTLMv2).
std::string ChallengeMessage() {
  std::string message(kSignature, 8);
  Put32(message, 2);
  Put16(message, 0);  // target name: empty, at the payload
  Put16(message, 0);
  // 48 is the size of the fixed part (8 + 4 + 8 + 4 + 8 + 8 + 8), where the payload starts. A
  // field added before the payload moves this offset and the one of the target information.
  Put32(message, 48);
  Put32(message, kFlagUnicode | kFlagNtlm | kFlagTargetInfo);
  message += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);  // server challenge
  message += std::string(8, '\0');                                // reserved
  Put16(message, 4);                                              // target information
  Put16(message, 4);
  Put32(message, 48);
  // Four zero bytes, an id and a length of 0, which match the length 4 given above.
  Put32(message, 0);  // MsvAvEOL
  return message;
}

// A security buffer's bytes; false when it points outside the message.
bool Field(const std::string& message, size_t at, std::string& out) {
  if (message.size() < at + 8) return false;
  // The buffer holds a 2-byte length, a 2-byte allocated size that is not read, and a 4-byte
  // offset.
  const uint16_t length = Little16(message, at);
  const uint32_t offset = Little32(message, at + 4);
  // Subtracting after the offset is known to fit cannot wrap. With 100 bytes and offset 90, a
  // length of 10 passes and 11 fails.
  if (offset > message.size() || length > message.size() - offset) return false;
  out = message.substr(offset, length);
  return true;
}

std::string FromUtf16(const std::string& bytes) {
  std::string text;
  // Keeps the low byte of each unit whose high byte is zero and puts "?" for others, enough to
  // compare ASCII names. An odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text += bytes[i + 1] == '\0' ? bytes[i] : '?';
  }
  return text;
}

}  // namespace

NtlmProxyHandshake::NtlmProxyHandshake(std::string domain, std::string user,
                                       HttpResponse answer)
    : domain_(std::move(domain)), user_(std::move(user)), answer_(std::move(answer)) {}

HttpHandler NtlmProxyHandshake::Handler() {
  return [this](const HttpRequestRecord& request) { return Handle(request); };
}

int NtlmProxyHandshake::CompletedHandshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

int NtlmProxyHandshake::Challenges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return challenges_;
}

std::vector<std::string> NtlmProxyHandshake::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

std::string NtlmProxyHandshake::CheckAuthenticate(const std::string& message) const {
  // 64 bytes reach past the flags at 60, so the Little32() below stays inside the message.
  if (!HasSignature(message, 3) || message.size() < 64) return "not an authenticate message";
  std::string ntResponse, domain, user;
  if (!Field(message, 20, ntResponse) || !Field(message, 28, domain) ||
      !Field(message, 36, user)) {
    return "a field lies outside the message";
  }
  const bool unicode = (Little32(message, 60) & kFlagUnicode) != 0;
  if (unicode) {
    domain = FromUtf16(domain);
    user = FromUtf16(user);
  }
  if (domain != domain_) return "domain \"" + domain + "\"";
  if (user != user_) return "user \"" + user + "\"";
  if (ntResponse.size() < 24) return "NT response of " + std::to_string(ntResponse.size());
  return "";
}

HttpResponse NtlmProxyHandshake::Handle(const HttpRequestRecord& request) {
  HttpResponse refusal;
  refusal.status = 407;
  refusal.ranges = false;
  const std::string credentials = request.Header("Proxy-Authorization");
  std::string message;
  // A missing or undecodable header just restarts the handshake and adds nothing to problems_,
  // since a client's first request normally has no credentials.
  if (credentials.rfind("NTLM ", 0) != 0 || !FromBase64(credentials.substr(5), message)) {
    refusal.Header("Proxy-Authenticate", "NTLM");
    return refusal;
  }
  // Held to the end, across CheckAuthenticate(), which therefore must not lock mutex_ itself; it
  // reads const members only.
  std::lock_guard<std::mutex> lock(mutex_);
  if (HasSignature(message, 1)) {
    challenged_[request.connectionId] = true;
    ++challenges_;
    refusal.Header("Proxy-Authenticate", "NTLM " + Base64(ChallengeMessage()));
    return refusal;
  }
  std::string problem;
  // operator[] adds a false entry for an unknown connection; the erase() below removes it again.
  if (!challenged_[request.connectionId]) {
    problem = "an authenticate message on a connection without a challenge";
  } else {
    problem = CheckAuthenticate(message);
  }
  // A challenge is good for one attempt, passed or failed: the next one needs a new type 1
  // message.
  challenged_.erase(request.connectionId);
  if (!problem.empty()) {
    problems_.push_back(problem);
    refusal.Header("Proxy-Authenticate", "NTLM");
    return refusal;
  }
  ++completed_;
  return answer_;
}

}  // namespace velna::testing
