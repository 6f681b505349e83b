/*
 * Builds an installer media tree inside a temporary root, signs it with test keys, runs the real
 * executable there and reads back what it logged. A test adds its files first, then calls Sign,
 * then Run, since files added to the bundle later are not covered by the signature. Results come
 * back in two ways: the ChildResult of the process, and the NXInstaller.log files that are
 * searched for below the root. The constructor already writes a service host list, which
 * SetServiceHost replaces as a whole. Separate functions fill an install database and sign content
 * with a test key.
 */
#include "app/installer_sandbox_testutil.h"

// Has to stand before md5.h: Crypto++ keeps MD5 in a namespace for weak algorithms and expects
// this macro from code that uses it on purpose.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/codesign/code_signature.h"
#include "foundation/codesign/crypt_utils.h"
#include "testing/temp_dir.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace velna::app::testing {
namespace {

// A file that is missing or cannot be opened gives an empty string and no error, so a wrong test
// data path shows up later, for instance as a failed signature.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the parent folders first and replaces an existing file. The path must contain a slash,
// because the part before the last one is taken as the folder.
void Write(const std::string& path, const std::string& content) {
  velna::testing::MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Every file named NXInstaller.log below `folder`.
void FindLogs(const std::string& folder, std::vector<std::string>& out) {
  // Errors go into this variable instead of being thrown. A folder may vanish during the walk, as
  // WaitForLogCount searches while the program is still running.
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename() == "NXInstaller.log") out.push_back(it->path().string());
  }
}

}  // namespace

// The helper object creates the database and is destroyed before SQLite opens the file, so the
// tables exist and the two do not overlap. It is not told a root, so the caller must pass the one
// already in effect. A failed ASSERT leaves this function but not the calling test.
void MakeInstallDatabase(const std::string& root, const std::string& inserts) {
  { NXRUVDBHelper create(1, false); }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((root + "/var/lib/Velna/caps/nxruv.db").c_str(), &db));
  // Runs all statements in the string and stops at the first that fails. EXPECT is used so that
  // the database is closed either way.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, inserts.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

std::string TestData(const std::string& name) {
  return std::string(VELNA_APP_TESTDATA) + "/" + name;
}

namespace {

// Returns its argument so that the folder can be made inside the constructor's initialiser list,
// before the layout is built in it.
std::string MakeFolder(const std::string& path) {
  velna::testing::MakeDirs(path);
  return path;
}

}  // namespace

InstallerSandbox::InstallerSandbox()
    : layout_(MakeFolder(sandbox_.Path("media")), VELNA_INSTALL_EXECUTABLE) {
  // A loopback port of the sandbox's own: nothing listens there.
  SetServiceHost(closed_.HostPort());
}

// Rewrites the whole file, with 18 host lines followed by extraLines, so a second call drops what
// the first one set. It has to be called before the run it is meant for.
void InstallerSandbox::SetServiceHost(const std::string& host, const std::string& extraLines) {
  std::string text;
  for (const char* kind : {"production", "stage", "qe"}) {
    text += std::string("feature-service.") + kind + " = " + host + "\n";
    text += std::string("product-cdn.") + kind + " = " + host + "\n";
  }
  for (const char* name : {"production", "stage", "dev1", "dev2", "qa1", "qa2"}) {
    text += std::string("identity.") + name + " = " + host + "\n";
  }
  for (const char* name : {"development", "qa", "stage", "production"}) {
    text += std::string("event-service.") + name + " = " + host + "\n";
  }
  // The package-download and admin-console lists stay the built-in ones:
  // they only say which addresses a package description may name.
  text += "installer-pages = " + host + "\nnetwork-check = " + host + "\n" + extraLines;
  const std::string path = sandbox_.Path("etc/velna/service-hosts.conf");
  Write(path, text);
  // Sets the mode explicitly, so it does not depend on the umask of the test process.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// The line is logged with whatever exit code the run had, so true means the workflow ran, not that
// it succeeded.
bool InstallerSandbox::ReachedTheWorkflow() const {
  return LogText().find("The run ended with exit code") != std::string::npos;
}

void InstallerSandbox::AddFile(const std::string& relative, const std::string& content) {
  Write(media() + "/" + relative, content);
}

void InstallerSandbox::AddProductMedia(const std::string& driverName) {
  AddFile("products/" + driverName, Slurp(TestData("driver.xml")));
  AddFile("packages/ApplicationInfo.xml", "<ApplicationInfo/>\n");
  // The stand-in product-install-manager library, which installs the
  // desktop application from the media.
  AddFile("resources/VelnaRUV.dylib", Slurp(VELNA_RUV_LIBRARY));
}

// Call it after all files are in place. A failing ASSERT returns from here alone: the root
// certificate is then not written, while the calling test goes on with the failure recorded.
void InstallerSandbox::Sign() {
  std::string key = Slurp(TestData("codesign_test_signer_key.pem"));
  std::string cert = Slurp(TestData("codesign_test_signer.pem"));
  std::string error;
  ASSERT_TRUE(velna::codesign::SignPath(bundle(), key, cert, "", error)) << error;
  std::string library = media() + "/resources/VelnaRUV.dylib";
  if (std::filesystem::exists(library)) {
    ASSERT_TRUE(velna::codesign::SignPath(library, key, cert, "", error)) << error;
  }
  Write(Path("etc/velna/codesign-roots.pem"), Slurp(TestData("codesign_test_root.pem")));
}

// Signs one more path with the same test signer. It does not write the root certificate, which
// Sign does.
void InstallerSandbox::SignPath(const std::string& path) const {
  std::string error;
  ASSERT_TRUE(velna::codesign::SignPath(path, Slurp(TestData("codesign_test_signer_key.pem")),
                                        Slurp(TestData("codesign_test_signer.pem")), "", error))
      << error;
}

velna::testing::ChildResult InstallerSandbox::Run(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env,
                                                  int timeoutMillis) {
  velna::testing::ChildOptions options;
  options.env = env;
  // Fills in a default only when the caller gave no LANG, so the locale test keeps its own values.
  if (!options.env.contains("LANG")) options.env["LANG"] = "en_US.UTF-8";
  return velna::testing::RunProgram(executable(), args, options, timeoutMillis);
}

// Lines of several logs are joined in the order the folders are walked, which is unspecified.
// First and last line mean something only when there is a single log.
std::vector<std::string> InstallerSandbox::LogLines() const {
  std::vector<std::string> logs;
  FindLogs(root(), logs);
  std::vector<std::string> lines;
  for (const std::string& log : logs) {
    std::istringstream text(Slurp(log));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

std::string InstallerSandbox::LogText() const {
  std::string text;
  for (const std::string& line : LogLines()) text += line + "\n";
  return text;
}

// Counts lines, so a line holding the text twice counts once. The logs are read again every 100
// ms, and with a timeout of 0 the result is false without a look at them.
bool InstallerSandbox::WaitForLogCount(const std::string& text, int count,
                                       int timeoutMillis) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    int found = 0;
    for (const std::string& line : LogLines()) {
      if (line.find(text) != std::string::npos) ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string SignD3Adizar(const std::string& content) {
  using namespace CryptoPP;
  std::string pem = Slurp(TestData("d3adizar_test_private_key.pem"));
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    // Drops the BEGIN and END lines of the PEM file and joins the rest into one Base64 text.
    if (line.rfind("-----", 0) != 0) body += line;
  }
  std::string der;
  StringSource(body, true, new Base64Decoder(new StringSink(der)));
  RSA::PrivateKey key;
  StringSource source(der, true);
  key.Load(source);

  byte digest[Weak1::MD5::DIGESTSIZE];
  // The digest covers the sampled content, not the whole of it, so both sides must sample in the
  // same way.
  const std::string sampled = VORERaruz::CryptUtils::SampledContent(content);
  Weak1::MD5().CalculateDigest(digest, reinterpret_cast<const byte*>(sampled.data()),
                               sampled.size());
  // Signs the raw digest bytes in a scheme that lets a verifier recover them from the signature.
  // The salt is random, so two calls with the same content give different texts.
  RSASS<PSSR, SHA1>::Signer signer(key);
  AutoSeededRandomPool random;
  SecByteBlock signature(signer.MaxSignatureLength(sizeof digest));
  size_t length =
      signer.SignMessageWithRecovery(random, digest, sizeof digest, nullptr, 0, signature);
  std::string text;
  // The last argument turns line breaks off, so the result is one line of Base64. Only the length
  // actually produced is encoded, not the whole buffer.
  StringSource(signature.data(), length, true, new Base64Encoder(new StringSink(text), false));
  return text;
}

}  // namespace velna::app::testing
