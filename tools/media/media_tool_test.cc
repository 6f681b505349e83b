/*
 * Runs the media tool in-process through RunMediaTool and checks what it made with the foundation
 * library's own readers. A small helper collects the exit code and both message streams, so a
 * failed run can print its error text. The tests build a disk image and read its package data
 * back, sign a bundle and check the name chain of its signature, and pass bad arguments to compare
 * exit codes. Inputs and outputs lie in a temporary folder made per test.
 */
#include "tools/media/media_tool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/codesign/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velna::tools {
namespace {

using velna::testing::TempDir;

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

ToolRun Media(const std::vector<std::string>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  int code = RunMediaTool(arguments, out, err);
  return {code, out.str(), err.str()};
}

TEST(MediaToolTest, BuildsAnImageWithPackageData) {
  TempDir dir;
  dir.WriteFile("media/products/Driver.xml", "<Driver/>");
  std::string data = dir.WriteFile("package.json", "{\"id\":7}");
  ToolRun run =
      Media({"build", dir.Path("media"), dir.Path("Install.dmg"), "--package-data", data});
  ASSERT_EQ(0, run.code) << run.err;
  std::string embedded;
  ASSERT_TRUE(VORERaruz::FileUtils::GetEmbeddedDataFromDMG(dir.Path("Install.dmg"), embedded));
  // The package data sits in the image as base64: the 8 bytes of {"id":7} become 12 characters,
  // the last one a pad.
  EXPECT_NE(std::string::npos, embedded.find("<string>eyJpZCI6N30=</string>"));
}

TEST(MediaToolTest, SignsABundleThatVerifies) {
  TempDir dir;
  std::string bundle = dir.Path("Install.app");
  dir.WriteFile("Install.app/Contents/MacOS/Install", "binary");
  // A self-signed certificate made with the openssl command serves as both
  // the signer and the trusted root.
  auto made = velna::testing::RunProgram(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-subj", "/CN=Velna Inc. Media", "-days", "2", "-keyout", dir.Path("key.pem"), "-out",
       dir.Path("cert.pem")});
  ASSERT_EQ(0, made.exitCode) << made.err;
  ToolRun run =
      Media({"sign", bundle, "--key", dir.Path("key.pem"), "--cert", dir.Path("cert.pem")});
  ASSERT_EQ(0, run.code) << run.err;
  // The certificate signed itself, so it is made the trust bundle before the chain is checked. The
  // path is set by a static call and is not tied to this test's objects.
  VORERaruz::CryptUtils::SetTrustBundlePath(dir.Path("cert.pem"));
  std::string chain;
  EXPECT_EQ(0, VORERaruz::CryptUtils::GetFileDSCANameChain(bundle, chain));
  EXPECT_EQ("Velna Inc. Media", chain);
  EXPECT_TRUE(VORERaruz::CryptUtils::VerifyVelnaChainCertificate(chain));
  VORERaruz::CryptUtils::SetTrustBundlePath("");
}

TEST(MediaToolTest, Usage) {
  TempDir dir;
  // Code 2 stands for arguments that do not form a command, such as a build without an image or a
  // sign without --cert. Code 1 stands for well-formed commands whose inputs do not exist.
  struct Case {
    std::vector<std::string> arguments;
    int code;
  } cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"build", dir.path()}, 2},
      {{"build", dir.path(), dir.Path("x.dmg"), "--bogus", "1"}, 2},
      {{"sign", dir.path(), "--key", dir.Path("k")}, 2},
      {{"build", dir.Path("missing"), dir.Path("x.dmg")}, 1},
      {{"build", dir.path(), dir.Path("x.dmg"), "--package-data", dir.Path("missing")}, 1},
      {{"sign", dir.path(), "--key", dir.Path("k"), "--cert", dir.Path("c")}, 1},
  };
  for (const Case& c : cases) {
    ToolRun run = Media(c.arguments);
    EXPECT_EQ(c.code, run.code) << ::testing::PrintToString(c.arguments);
    EXPECT_FALSE(run.err.empty());
  }
}

}  // namespace
}  // namespace velna::tools
