// The signed configuration file, through the real executable.
#include <gtest/gtest.h>

#include <fstream>

#include "app/installer_sandbox_testutil.h"
#include "testing/temp_dir.h"

namespace {

using velna::app::testing::InstallerSandbox;
using velna::app::testing::SignD3Adizar;

constexpr const char* kD3Adizar =
    "<D3Adizar><config><namespace name=\"vad.bootstrapper\">"
    "<property name=\"environment\">QE</property>"
    "</namespace></config></D3Adizar>\n";

TEST(D3AdizarTest, OnlyAnIntactSignedFileContributesProperties) {
  struct Case {
    const char* what;
    std::string content;  // what lies on disk
    long long claimedSize;
    const char* environment;
    const char* failure;  // expected log text, or null
  };
  const std::string signedText = kD3Adizar;
  std::string tampered = signedText;
  tampered.replace(tampered.find("QE"), 2, "QA");
  const Case cases[] = {
      {"valid", signedText, static_cast<long long>(signedText.size()), "QE", nullptr},
      {"tampered", tampered, static_cast<long long>(signedText.size()), "PROD",
       "OCE Return status : 6"},
      {"size mismatch", signedText, static_cast<long long>(signedText.size()) + 1, "PROD",
       "OCE Return status : 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerSandbox media;
    media.AddProductMedia();
    media.Sign();
    std::string folder = media.Path("opt/Velna/Utilities/Velna Vorella");
    velna::testing::MakeDirs(folder);
    {
      std::ofstream(folder + "/D3Adizar.xml") << c.content;
      std::ofstream(folder + "/D3Adizar.sig")
          << "<Signature><FileSize>0x" << std::hex << c.claimedSize
          << "</FileSize><CheckSum>" << SignD3Adizar(signedText) << "</CheckSum></Signature>";
    }
    velna::testing::ChildResult result = media.Run({"--silent=1"});
    EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
    std::string log = media.LogText();
    EXPECT_NE(log.find(std::string("environment ") + c.environment), std::string::npos) << log;
    if (c.failure) {
      EXPECT_NE(log.find(c.failure), std::string::npos) << log;
    }
  }
}

}  // namespace
