/*
 * Signs files and folders in a scratch directory with certificates made for the run, then reads
 * the chain back through CryptUtils, so signing, manifest building, verification and the name
 * check are tested as one path. The certificates are built once and shared by the whole suite,
 * while each test has its own directory and a trust bundle that holds a single root. The trust
 * bundle path is process-wide state, so it is set before each test and reset after it. Chain
 * returns an empty string for every kind of refusal; a test that needs the reason calls VerifyPath
 * itself.
 */
#include "foundation/codesign/code_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/codesign/crypt_utils.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace velna::codesign {
namespace {

using velna::testing::MakeIssued;
using velna::testing::MakeRootCa;
using velna::testing::TempDir;
using velna::testing::TestIdentity;

// GoogleTest builds a new fixture object for each test, so dir_ and trust_ start fresh, while the
// static pki_ lives for the whole suite.
class CodeSignatureTest : public ::testing::Test {
 protected:
  // Issuers must exist before what they issue, so the order is root, intermediate, leaves. Three
  // leaves share the intermediate and differ in name or purpose; the foreign pair forms a separate
  // tree that no trust bundle here includes.
  static void SetUpTestSuite() {
    pki_ = new Pki();
    pki_->root = MakeRootCa("Velna Test Root CA");
    pki_->intermediate = MakeIssued(pki_->root, "Velna Code Signing CA", true);
    pki_->leaf = MakeIssued(pki_->intermediate, "Velna Systems, Inc. Code Signing", false);
    pki_->otherCompany = MakeIssued(pki_->intermediate, "Other Corp Code Signing", false);
    pki_->emailOnly = MakeIssued(pki_->intermediate, "Velna Inc Mail", false, true);
    pki_->foreignRoot = MakeRootCa("Foreign Root CA");
    pki_->foreignLeaf = MakeIssued(pki_->foreignRoot, "Velna Inc", false);
  }
  static void TearDownTestSuite() { delete pki_; }

  // Only the main root is trusted. The intermediate has to come out of the signature itself, which
  // is why Sign embeds it.
  void SetUp() override {
    trust_ = dir_.WriteFile("trust/roots.pem", pki_->root.certPem);
    VORERaruz::CryptUtils::SetTrustBundlePath(trust_);
  }
  // The configured path outlives the fixture. Without the reset, it would go on naming a file in
  // this test's directory; an empty path selects the default bundle again.
  void TearDown() override { VORERaruz::CryptUtils::SetTrustBundlePath(""); }

  // Signing the same path again replaces the earlier signature, which lets one test try several
  // signers. A failed ASSERT_TRUE leaves only this helper; the calling test carries on.
  void Sign(const std::string& path, const TestIdentity& who) {
    std::string error;
    ASSERT_TRUE(SignPath(path, who.keyPem, who.certPem, pki_->intermediate.certPem, error))
        << error;
  }

  // The non-empty start value shows that the call clears old text even when it finds no chain. The
  // return code must agree with the text: 1 with an empty chain, 0 otherwise.
  std::string Chain(const std::string& path) {
    std::string chain = "stale";
    int result = VORERaruz::CryptUtils::GetFileDSCANameChain(path, chain);
    EXPECT_EQ(chain.empty() ? 1 : 0, result);
    return chain;
  }

  std::string MakeBundle() {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the E of ELF would become part of the escape.
    dir_.WriteFile("media/Install.app/Contents/MacOS/Install",
                   "\x7f"
                   "ELF binary");
    dir_.WriteFile("media/Install.app/Contents/Resources/config.xml", "<Config/>");
    velna::testing::MakeDirs(dir_.Path("media/Install.app/Contents/Empty"));
    // The target is relative to Contents. The manifest covers this text, not the file it leads to.
    EXPECT_EQ(0, symlink("MacOS/Install", dir_.Path("media/Install.app/Contents/run").c_str()));
    return dir_.Path("media/Install.app");
  }

  struct Pki {
    TestIdentity root, intermediate, leaf, otherCompany, emailOnly, foreignRoot, foreignLeaf;
  };
  // Set in SetUpTestSuite and deleted in TearDownTestSuite; tests only read it.
  static Pki* pki_;
  TempDir dir_;
  std::string trust_;
};

CodeSignatureTest::Pki* CodeSignatureTest::pki_ = nullptr;

// Leaf first, root last, joined as GetCANameChain joins them.
constexpr char kExpectedChain[] =
    "Velna Systems, Inc. Code Signing{|}Velna Code Signing CA{|}Velna Test Root CA";

TEST_F(CodeSignatureTest, SignedFileVerifiesUntilABytechanges) {
  std::string path = dir_.WriteFile("media/lib.so", "library bytes");
  EXPECT_EQ("", Chain(path));  // no signature yet
  Sign(path, pki_->leaf);
  // The signature is written to a temporary file and renamed, so this checks that the final file
  // can be read by everyone. The mask drops the file type bits, and the zeroed struct makes a
  // failed stat yield 0, which fails the comparison.
  EXPECT_EQ(0644u, [&] {
    struct stat info {};
    stat(SignaturePathFor(path).c_str(), &info);
    return info.st_mode & 07777;
  }());
  std::string chain = Chain(path);
  EXPECT_EQ(kExpectedChain, chain);
  EXPECT_TRUE(VORERaruz::CryptUtils::VerifyVelnaChainCertificate(chain));

  // GetCANameChain appends to what the caller holds.
  std::string appended = "before";
  VORERaruz::CryptUtils::GetCANameChain(path, appended);
  EXPECT_EQ(std::string("before{|}") + kExpectedChain, appended);

  // The new text has the same 13 bytes in length, so only the hash can reveal the change; the old
  // signature file stays in place.
  dir_.WriteFile("media/lib.so", "library bytez");
  EXPECT_EQ("", Chain(path));
  EXPECT_EQ("", Chain(dir_.Path("media/missing.so")));
}

TEST_F(CodeSignatureTest, SignedBundleDetectsEveryChange) {
  std::string bundle = MakeBundle();
  // The web view module beside the executable is covered as the executable is.
  const std::string module = dir_.WriteFile("media/Install.app/Contents/MacOS/VelnaWebView.so",
                                            "\x7f"
                                            "ELF module");
  // The module must be written before this call, as an entry added later breaks the signature. The
  // signature itself lands beside the folder, in Install.app.p7s, and so is not an entry of its
  // own manifest.
  Sign(bundle, pki_->leaf);
  EXPECT_EQ(kExpectedChain, Chain(bundle));
  // SignaturePathFor drops the trailing slash, so both spellings find the same signature.
  EXPECT_EQ(kExpectedChain, Chain(bundle + "/"));

  // The lambdas capture the test's local strings by reference, so the list must not outlive them.
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::function<void()> undo;
  };
  std::string exe = bundle + "/Contents/MacOS/Install";
  std::string link = bundle + "/Contents/run";
  std::vector<Change> changes = {
      {"one byte changed",
       [&] {
         dir_.WriteFile("media/Install.app/Contents/MacOS/Install",
                        "\x7f"
                        "ELF binarz");
       },
       [&] {
         dir_.WriteFile("media/Install.app/Contents/MacOS/Install",
                        "\x7f"
                        "ELF binary");
       }},
      {"the web view module changed",
       [&] {
         dir_.WriteFile("media/Install.app/Contents/MacOS/VelnaWebView.so",
                        "\x7f"
                        "ELF modulz");
       },
       [&] {
         dir_.WriteFile("media/Install.app/Contents/MacOS/VelnaWebView.so",
                        "\x7f"
                        "ELF module");
       }},
      {"the web view module removed", [&] { rename(module.c_str(), (module + "~").c_str()); },
       [&] { rename((module + "~").c_str(), module.c_str()); }},
      {"one file added",
       [&] { dir_.WriteFile("media/Install.app/Contents/Resources/extra.dylib", "x"); },
       [&] { unlink((bundle + "/Contents/Resources/extra.dylib").c_str()); }},
      {"a file renamed", [&] { rename(exe.c_str(), (exe + "2").c_str()); },
       [&] { rename((exe + "2").c_str(), exe.c_str()); }},
      {"a link retargeted",
       [&] {
         // symlink fails when the name already exists, so the old link has to go first. Only the
         // target text counts, whatever lies at that target.
         unlink(link.c_str());
         symlink("/bin/sh", link.c_str());
       },
       [&] {
         unlink(link.c_str());
         symlink("MacOS/Install", link.c_str());
       }},
      {"an empty folder removed", [&] { rmdir((bundle + "/Contents/Empty").c_str()); },
       [&] { mkdir((bundle + "/Contents/Empty").c_str(), 0755); }},
  };
  // Checking again after each undo proves that the bundle is back in its signed state, so the next
  // refusal can only come from the next change.
  for (const Change& change : changes) {
    change.apply();
    EXPECT_EQ("", Chain(bundle)) << change.what;
    change.undo();
    EXPECT_EQ(kExpectedChain, Chain(bundle)) << "after undoing " << change.what;
  }
}

TEST_F(CodeSignatureTest, UntrustedOrWrongSigners) {
  std::string path = dir_.WriteFile("media/tool", "tool");

  // This leaf's name would pass the company check; it is refused only because its root is missing
  // from the trust bundle.
  Sign(path, pki_->foreignLeaf);  // a signature from another CA
  EXPECT_EQ("", Chain(path));

  // This chain does reach the trusted root, so the refusal rests on the certificate's usage alone.
  Sign(path, pki_->emailOnly);  // a certificate not meant for code
  EXPECT_EQ("", Chain(path));

  // A chain says only that the signature holds and ends at a trusted root. Who signed is a second
  // question, so a caller needs VerifyVelnaChainCertificate as well.
  Sign(path, pki_->otherCompany);  // valid chain, leaf names another company
  std::string chain = Chain(path);
  EXPECT_EQ("Other Corp Code Signing{|}Velna Code Signing CA{|}Velna Test Root CA", chain);
  EXPECT_FALSE(VORERaruz::CryptUtils::VerifyVelnaChainCertificate(chain));

  // A garbage signature file and a missing trust bundle give no chain.
  dir_.WriteFile("media/tool.p7s", "not a signature");
  EXPECT_EQ("", Chain(path));
  // A good signature is put back first, so that the missing bundle is the only cause left for the
  // empty chain.
  Sign(path, pki_->leaf);
  VORERaruz::CryptUtils::SetTrustBundlePath(dir_.Path("trust/missing.pem"));
  EXPECT_EQ("", Chain(path));
}

// A signature naming a digest algorithm that does not exist is refused.
// A signature naming a digest algorithm that does not exist is refused (and
// nothing leaks on the way), whether the signed data's list of digests or
// the signer's information names it.
TEST_F(CodeSignatureTest, UnknownDigestAlgorithmIsRefused) {
  // Each case patches a copy of one valid signature, so nothing differs but the chosen byte or
  // bytes.
  std::string path = dir_.WriteFile("media/tool", "tool");
  Sign(path, pki_->leaf);
  // The DER of SHA-256's identifier, first in the list of digests, then in
  // the signer's information; its last arc becomes one nobody gave.
  const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  const std::string good = velna::testing::ReadFile(SignaturePathFor(path));
  // The pattern is a tag byte, a length byte of 9 and nine content bytes, so index 10 is the last
  // one. Replacing a single byte keeps every DER length right, and the structure still parses.
  const size_t inList = good.find(sha256);
  ASSERT_NE(std::string::npos, inList);
  const size_t inSigner = good.find(sha256, inList + 1);
  ASSERT_NE(std::string::npos, inSigner);
  // A bad entry in the list decides the message, even when the signer's entry is bad too.
  struct Case {
    bool list, signer;
    const char* error;
  } cases[] = {
      {true, false, "names a digest algorithm that cannot be computed"},
      {false, true, "does not match the content"},
      {true, true, "names a digest algorithm that cannot be computed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.list) + std::to_string(c.signer));
    std::string signature = good;
    if (c.list) signature[inList + 10] = '\x7f';
    if (c.signer) signature[inSigner + 10] = '\x7f';
    dir_.WriteFile("media/tool.p7s", signature);
    std::vector<std::string> chain;
    std::string error;
    // VerifyPath is called directly because CryptUtils discards the error text.
    EXPECT_FALSE(VerifyPath(path, trust_, chain, error));
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    EXPECT_EQ("", Chain(path));
  }
  // The untouched signature still verifies.
  dir_.WriteFile("media/tool.p7s", good);
  EXPECT_EQ(kExpectedChain, Chain(path));
}

TEST_F(CodeSignatureTest, DefaultTrustBundleLiesBelowTheSandboxRoot) {
  // Undoes the path set in SetUp, so that the default location applies.
  VORERaruz::CryptUtils::SetTrustBundlePath("");
  velna::testing::ScopedSandboxRoot sandbox;
  EXPECT_EQ(sandbox.root() + "/etc/velna/codesign-roots.pem",
            VORERaruz::CryptUtils::TrustBundlePath());
  std::string path = dir_.WriteFile("media/tool", "tool");
  Sign(path, pki_->leaf);
  // The signature is good, but no bundle exists below the sandbox root yet. Once the bundle is
  // written, the same signature verifies without signing again, since the bundle is looked up at
  // each check.
  EXPECT_EQ("", Chain(path));
  sandbox.dir().WriteFile("etc/velna/codesign-roots.pem", pki_->root.certPem);
  EXPECT_EQ(kExpectedChain, Chain(path));
}

// Computes the expected digests apart from the code under test, in the lower-case hex that the
// manifest uses, high half of each byte first.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

TEST_F(CodeSignatureTest, ManifestFormat) {
  std::string bundle = MakeBundle();
  // Space, percent sign and newline must come out as %20, %25 and %0A; otherwise such a name could
  // split a field or start a line of its own.
  dir_.WriteFile("media/Install.app/Contents/Resources/a b%\n", "odd name");
  std::string manifest;
  std::string error;
  ASSERT_TRUE(BuildManifest(bundle, manifest, error)) << error;
  // Paths sort by byte value, so upper case precedes lower case: Contents/Resources and its files
  // come before Contents/run.
  EXPECT_EQ(
      "velna-codesign-manifest 1\n"
      "dir Contents\n"
      "dir Contents/Empty\n"
      "dir Contents/MacOS\n"
      "file " +
          Sha256Hex("\x7f"
                    "ELF binary") +
          " Contents/MacOS/Install\n"
          "dir Contents/Resources\n"
          "file " +
          Sha256Hex("odd name") +
          " Contents/Resources/a%20b%25%0A\n"
          "file " +
          Sha256Hex("<Config/>") +
          " Contents/Resources/config.xml\n"
          "link " +
          Sha256Hex("MacOS/Install") + " Contents/run\n",
      manifest);

  // A single file is recorded as ".", so its own name is not part of what is signed.
  std::string file = dir_.WriteFile("single", "abc");
  ASSERT_TRUE(BuildManifest(file, manifest, error)) << error;
  EXPECT_EQ("velna-codesign-manifest 1\nfile " + Sha256Hex("abc") + " .\n", manifest);

  // A fifo is neither file, folder nor link. The whole manifest must fail rather than leave the
  // entry out unnoticed.
  ASSERT_EQ(0, mkfifo(dir_.Path("media/Install.app/Contents/fifo").c_str(), 0600));
  EXPECT_FALSE(BuildManifest(bundle, manifest, error));
  EXPECT_NE(std::string::npos, error.find("unsupported entry Contents/fifo")) << error;
}

}  // namespace
}  // namespace velna::codesign
