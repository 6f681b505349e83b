// The signed configuration file, through the real executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Signed product media whose signed-configuration folder exists; returns
// that folder.
std::string PrepareMedia(InstallerSandbox& media) {
  media.AddProductMedia();
  media.Sign();
  std::string folder = media.Path("opt/Velna/Utilities/Velna Vorella");
  velna::testing::MakeDirs(folder);
  return folder;
}

// Runs the installer silent; the configuration it ends with names
// `environment`, and the run log holds `failure` when one is given.
void ExpectRunEndsIn(InstallerSandbox& media, const char* environment, const char* failure) {
  velna::testing::ChildResult result = media.Run({"--silent=1"}, {}, 60'000);
  EXPECT_EQ(0, result.signal) << result.out;
  EXPECT_TRUE(media.ReachedTheWorkflow()) << result.out;
  std::string log = media.LogText();
  EXPECT_NE(log.find(std::string("environment ") + environment), std::string::npos) << log;
  if (failure) {
    EXPECT_NE(log.find(failure), std::string::npos) << log;
  }
}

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
    std::string folder = PrepareMedia(media);
    {
      std::ofstream(folder + "/D3Adizar.xml") << c.content;
      std::ofstream(folder + "/D3Adizar.sig")
          << "<Signature><FileSize>0x" << std::hex << c.claimedSize
          << "</FileSize><CheckSum>" << SignD3Adizar(signedText) << "</CheckSum></Signature>";
    }
    ExpectRunEndsIn(media, c.environment, c.failure);
  }
}

// A signed file of `size` bytes: the properties, then blanks.
std::string PaddedD3Adizar(size_t size) {
  std::string text = kD3Adizar;
  text.resize(size - 1, ' ');
  return text + "\n";
}

void WriteSigned(const std::string& folder, const std::string& content) {
  std::ofstream(folder + "/D3Adizar.xml") << content;
  std::ofstream(folder + "/D3Adizar.sig")
      << "<Signature><FileSize>" << content.size() << "</FileSize><CheckSum>"
      << SignD3Adizar(content) << "</CheckSum></Signature>";
}

// From 1 MiB on the signer hashes the sampled content; files on both sides
// of that threshold are accepted, and only a file past the read bound is
// refused (as unreadable).
TEST(D3AdizarTest, SignedFilesAroundTheSamplingThreshold) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    size_t size;
    const char* environment;
    const char* failure;
  } cases[] = {
      {kMiB - 1, "QE", nullptr},
      {kMiB, "QE", nullptr},
      {kMiB + 1, "QE", nullptr},
      {8 * kMiB + 1, "PROD", "OCE Return status : 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    InstallerSandbox media;
    WriteSigned(PrepareMedia(media), PaddedD3Adizar(c.size));
    ExpectRunEndsIn(media, c.environment, c.failure);
  }
}

// A FIFO in place of either file is refused at once; the run goes on.
TEST(D3AdizarTest, FifoInPlaceOfTheSignedFilesDoesNotStallTheRun) {
  for (const char* name : {"D3Adizar.sig", "D3Adizar.xml"}) {
    SCOPED_TRACE(name);
    InstallerSandbox media;
    std::string folder = PrepareMedia(media);
    WriteSigned(folder, kD3Adizar);
    std::string fifo = folder + "/" + name;
    ASSERT_EQ(0, unlink(fifo.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ExpectRunEndsIn(media, "PROD", nullptr);
  }
}

}  // namespace
