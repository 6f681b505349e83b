// Manifest packages (workflow types 0, 2 and 3) end to end against the
// loopback HTTPS server.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/run_folder.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/http_user_agent.h"
#include "package_manager/pdm_testutil.h"
#include "testing/temp_dir.h"

namespace {

using namespace pdm_test;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::ReadFile;

using velna::testing::FolderEntries;

bool Contains(const std::vector<int32_t>& values, int32_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Fixture for the tests below. The constructor creates tmp because startWorkflow makes the run's
// private folder inside it and fails without it. The factory is shared by the test and the
// handle's options, so a test can set actionResult before a run and read the counters afterwards.
class PackageTest : public ::testing::Test, public PdmServerTest {
 protected:
  PackageTest() { velna::testing::MakeDirs(dir.Path("tmp")); }

  AssetDownloadOptions Options() {
    AssetDownloadOptions options = FastOptions();
    options.temporaryFolder = dir.Path("tmp");
    options.assetFactory = factory;
    return options;
  }

  // Type 0 downloads its manifest from initiatorURL. The tests of types 2 and 3 also put the
  // manifest text into initiatorData, and operationLocation is then the folder where an asset
  // already present is looked for.
  PDMInputStruct Input(uint32_t type = 0) {
    PDMInputStruct input;
    input.assetInfo.workflowType = type;
    input.assetInfo.initiatorURL = Url("/x/manifest.xml");
    input.assetInfo.operationLocation = dir.Path("install");
    input.assetInfo.validateSignature = 0;
    return input;
  }

  // Serves the manifest, the asset at /x/pkg/a.bin (relative path) and its
  // validation data at /v/a.xml (absolute URL).
  void ServePackage(const std::string& body) {
    body_ = body;
    // The leading slash of /pkg/a.bin does not mean the server's root: the path is resolved
    // against the manifest's folder /x and gives /x/pkg/a.bin, the route set below. A change to
    // one of the two has to be made to the other.
    server.SetRoute("/x/manifest.xml",
                    HttpResponse::Text(200, Manifest({AssetXml("", "/pkg/a.bin", Url("/v/a.xml"),
                                                               "", body.size())})));
    server.SetRoute("/v/a.xml", HttpResponse::Text(200, ValidationXml(dir, body)));
    server.SetRoute("/x/pkg/a.bin", FileAnswer(body));
  }

  // Runs to the end; the final status.
  uint32_t Run(AssetDownloadHandle& handle, const PDMInputStruct& input) {
    // 0 stands for a refused call or for a wait that met none of the listed statuses, so a
    // comparison with 32 (completed) or 4 (failed for good) cannot pass by accident. The other
    // statuses are waited for as well, so that a run ending in one of them shows its real status
    // in the failed assertion.
    if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) return 0;
    if (!WaitForStatus(handle, {32, 4, 2, 64, 128})) return 0;
    return Status(handle);
  }

  std::shared_ptr<TestAssetFactory> factory = std::make_shared<TestAssetFactory>();
  std::string body_;
};

TEST_F(PackageTest, ManifestValidationAndAssetWithWeightedProgress) {
  const std::string body = MakeBody(2 * kSegment);
  ServePackage(body);
  // The second half of the asset comes late, so the half-way percentage is
  // seen.
  server.SetRouteHandler("/x/pkg/a.bin", [&](const HttpRequestRecord& request) {
    HttpResponse answer = FileAnswer(body);
    // rfind with position 0 is a prefix test, so only GETs whose range starts at the second of the
    // two segments are held back. HEAD requests and the first segment are answered at once.
    if (request.method == "GET" &&
        request.Header("Range").rfind("bytes=" + std::to_string(kSegment), 0) == 0) {
      answer.faults.delay = std::chrono::milliseconds(700);
    }
    return answer;
  });
  InterceptRecorder recorder;
  PDMInputStruct input = Input();
  // The input carries a bare pointer, so the recorder has to outlive the handle. It is therefore
  // declared outside the inner block, which also lets the percentages be read after the handle is
  // gone.
  input.assetInfo.clientIntercept = &recorder;
  std::string folder;
  {
    AssetDownloadHandle handle(Options());
    ASSERT_EQ(Run(handle, input), 32u) << Error(handle).message;
    PDMProgressStruct progress;
    ASSERT_EQ(handle.getCurrentProgress(progress), 0);
    EXPECT_EQ(progress.percent, 100);
    EXPECT_EQ(progress.totalSize, body.size());
    EXPECT_EQ(Error(handle).errorCode, 0);
    // The name of the private folder is not known in advance. The test finds it by listing tmp,
    // which must hold exactly one entry while the handle lives.
    const std::vector<std::string> folders = FolderEntries(dir.Path("tmp"));
    ASSERT_EQ(folders.size(), 1u);
    folder = dir.Path("tmp/" + folders[0]);
    struct stat info;
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A run folder (foundation/files/run_folder.h), marked as such.
    EXPECT_EQ(
        FolderEntries(folder),
        (std::vector<std::string>{".velna-run", "a.bin", "manifest.xml", "validation.xml"}));
    EXPECT_EQ(ReadFile(folder + "/a.bin"), body);
    EXPECT_EQ(factory->actionRuns.load(), 1);
  }
  // The private folder goes with the handle.
  EXPECT_TRUE(FolderEntries(dir.Path("tmp")).empty());
  const std::vector<int32_t> percents = recorder.percents();
  // Repeated values are allowed here, but the percentage may never go back.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // The manifest brings the total to 5, the validation data to 10, the asset to 80 and the actions
  // to 100. The asset thus weighs 70, and with one of its two segments written the total is 10 +
  // 70 * 50 / 100 = 45, the value the delayed answer makes visible.
  for (int32_t expected : {5, 10, 45, 80, 100}) {
    EXPECT_TRUE(Contains(percents, expected)) << expected;
  }
  // The manifest and the validation data are fetched in one stream, the
  // asset in segments; no User-Agent of ours unless asked for.
  EXPECT_EQ(Count("/x/manifest.xml", "HEAD"), 0);
  EXPECT_EQ(Count("/v/a.xml", "HEAD"), 0);
  EXPECT_GE(Count("/x/pkg/a.bin", "HEAD"), 1);
  for (const HttpRequestRecord& request : server.Requests()) {
    EXPECT_EQ(request.Header("User-Agent"), "Vorella") << request.path;
  }
}

// The private folder of a run that ended without removing it (killed, or
// ended by a bound) goes when the next one is made; a live run's, and a
// folder of the same name pattern that is no run folder, stay.
TEST_F(PackageTest, AFolderThatAnEndedRunLeftGoesWithTheNextOne) {
  ServePackage(MakeBody(1000));
  const std::string dead = dir.Path("tmp/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  const std::string live = dir.Path("tmp/1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  const std::string other = dir.Path("tmp/2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  velna::ScopedFd held;
  for (const std::string& folder : {dead, live, other}) {
    velna::testing::MakeDirs(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // This folder gets the same kind of name and the same mode but no mark, so only the missing
    // mark can be what keeps it from being removed.
    if (folder == other) continue;
    velna::ScopedFd use(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(use && VORERaruz::MarkRunFolder(use.get()));
    // `use` closes its descriptor at the end of each turn, which leaves the dead folder marked
    // with nobody holding it. Moving the live folder's descriptor into `held` keeps it open until
    // the test ends. That open descriptor is the only difference between the two, apart from the
    // name.
    if (folder == live) held = std::move(use);
  }
  {
    AssetDownloadHandle handle(Options());
    ASSERT_EQ(Run(handle, Input()), 32u) << Error(handle).message;
  }
  // The handle was destroyed at the end of the block above and took its own folder with it, so
  // just the live and the unmarked folder remain.
  EXPECT_EQ(FolderEntries(dir.Path("tmp")),
            (std::vector<std::string>{"1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                                      "2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}));
}

TEST_F(PackageTest, TwoAssetsDownloadOnlyTheLastWithAbsoluteAndRelativeURLs) {
  // The two sizes differ, so the total size read at the end tells which asset was chosen: 3 *
  // kSegment belongs to the second one.
  const std::string first = MakeBody(kSegment + 10, 1);
  const std::string second = MakeBody(3 * kSegment, 2);
  server.SetRoute("/x/manifest.xml",
                  HttpResponse::Text(200, Manifest({AssetXml(Url("/a1.bin"), "", "",
                                                             "v1.xml", first.size(), 1),
                                                    AssetXml(Url("/other/a2.bin"), "", "",
                                                             "v2.xml", second.size(), 2)})));
  // The manifest names v1.xml and v2.xml without a folder, and they resolve to /x/v1.xml and
  // /x/v2.xml. The asset URLs are absolute and are used as they are, outside /x.
  server.SetRoute("/x/v1.xml", HttpResponse::Text(200, ValidationXml(dir, first)));
  server.SetRoute("/x/v2.xml", HttpResponse::Text(200, ValidationXml(dir, second)));
  server.SetRoute("/a1.bin", FileAnswer(first));
  server.SetRoute("/other/a2.bin", FileAnswer(second));
  PDMInputStruct input = Input();
  input.assetInfo.sendUserAgent = 1;
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, input), 32u) << Error(handle).message;
  EXPECT_EQ(server.RequestCount("/a1.bin"), 0);
  EXPECT_EQ(server.RequestCount("/x/v1.xml"), 0);
  EXPECT_GE(Count("/other/a2.bin"), 1);
  // The parser creates an object for both entries of the list, although the second replaces the
  // first before anything else is fetched.
  EXPECT_EQ(factory->created.load(), 2);
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  EXPECT_EQ(progress.totalSize, second.size());
  // The validation request alone carries the installer's User-Agent.
  for (const HttpRequestRecord& request : server.Requests()) {
    EXPECT_EQ(request.Header("User-Agent"),
              request.path == "/x/v2.xml"
                  ? velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC()
                  : std::string("Vorella"))
        << request.path;
  }
}

TEST_F(PackageTest, CorruptedSegmentIsRefusedAndFetchedAgain) {
  // The extra 500 bytes give the asset a last segment shorter than the others.
  const std::string body = MakeBody(3 * kSegment + 500);
  ServePackage(body);
  std::string damaged = body;
  // One flipped bit in the second segment leaves the length unchanged, so the damage shows only
  // when the content is checked.
  damaged[kSegment + 10] ^= 0x40;
  std::atomic<int> damagedAnswers{0};
  // The closing dash ends the number, so a range whose start merely begins with the same digits
  // does not match.
  const std::string secondSegment = "bytes=" + std::to_string(kSegment) + "-";
  server.SetRouteHandler("/x/pkg/a.bin", [&](const HttpRequestRecord& request) {
    // The increment is reached only when the first two conditions hold, so the counter counts GETs
    // for the second segment, good answers included. The first of them gets the damaged body and
    // later ones the right body, which is why at least 2 are expected below.
    if (request.method == "GET" && request.Header("Range").rfind(secondSegment, 0) == 0 &&
        damagedAnswers++ == 0) {
      return FileAnswer(damaged);
    }
    return FileAnswer(body);
  });
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, Input()), 32u) << Error(handle).message;
  EXPECT_GE(damagedAnswers.load(), 2);
  const std::vector<std::string> folders = FolderEntries(dir.Path("tmp"));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(ReadFile(dir.Path("tmp/" + folders[0] + "/a.bin")), body);
}

TEST_F(PackageTest, ErrorPagesForSomeSegmentsNeverBecomeTheAsset) {
  // Every third request for the asset gets the farm's error page with 200.
  const std::string body = MakeBody(6 * kSegment + 77);
  ServePackage(body);
  std::atomic<int> gets{0};
  server.SetRouteHandler("/x/pkg/a.bin", [&](const HttpRequestRecord& request) {
    // Only GETs are counted, because the increment stands after the method test. With the counter
    // raised before the division, GETs 3, 6, 9 and so on receive the page.
    if (request.method == "GET" && ++gets % 3 == 0) {
      HttpResponse page = HttpResponse::Text(200, "<html>Service temporarily unavailable</html>");
      page.ranges = false;
      page.Header("Content-Type", "text/html");
      return page;
    }
    return FileAnswer(body);
  });
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, Input()), 32u) << Error(handle).message;
  EXPECT_GE(gets.load(), 3);
  const std::vector<std::string> folders = FolderEntries(dir.Path("tmp"));
  ASSERT_EQ(folders.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies in full.
  EXPECT_TRUE(ReadFile(dir.Path("tmp/" + folders[0] + "/a.bin")) == body);
}

TEST_F(PackageTest, SegmentWrongEveryTimeIsFatal) {
  const std::string body = MakeBody(2 * kSegment);
  ServePackage(body);
  std::string damaged = body;
  damaged[kSegment + 1] ^= 0x01;
  // This replaces the good route that ServePackage set, so each repeat of the second segment
  // brings the same wrong byte and trying again cannot help.
  server.SetRoute("/x/pkg/a.bin", FileAnswer(damaged));
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, Input()), 4u);
  const PDMErrorStruct error = Error(handle);
  EXPECT_EQ(error.errorCode, -60);
  EXPECT_EQ(error.resumable, 0);
  // The message has to begin with the package manager's code and carry the same code again after
  // G. What stands between the two is left open.
  EXPECT_EQ(error.message.rfind("P:-60,PS:", 0), 0u) << error.message;
  EXPECT_NE(error.message.find(",G:-60"), std::string::npos) << error.message;
  EXPECT_EQ(error.url, Url("/x/pkg/a.bin"));
}

TEST_F(PackageTest, UnusableManifestsAndValidationDataFailWithMinus3) {
  const std::string body = MakeBody(2 * kSegment);
  struct Case {
    std::string name;
    std::string manifest;
    std::string validation;
  };
  // This describes the body correctly, so in the cases that use it the manifest is what makes the
  // run fail.
  const std::string goodValidation = ValidationXml(dir, body);
  // The cases stop at different checks of the two parse states. The first three fail on the
  // version, the asset list and the XML itself, and the plain http ones on the https test. A
  // manifest size of body.size() + 1 disagrees with the validation data, a segment size of 1000 is
  // below the engine's minimum, and a/.. ends in no usable file name. All must give the same code.
  const std::vector<Case> cases = {
      {"no version", "<manifest><asset_list>" + AssetXml("", "a.bin", "", "v.xml", body.size()) +
                         "</asset_list></manifest>",
       goodValidation},
      {"no asset", Manifest({}), goodValidation},
      {"not xml", "<manifest", goodValidation},
      {"asset refused", Manifest({AssetXml("", "a.bin", "", "v.xml", 0)}), goodValidation},
      {"plain http asset",
       Manifest({AssetXml("http://127.0.0.1:1/a.bin", "", "", "v.xml", body.size())}),
       goodValidation},
      {"plain http validation",
       Manifest({AssetXml("", "a.bin", "http://127.0.0.1:1/v.xml", "", body.size())}),
       goodValidation},
      {"size differs", Manifest({AssetXml("", "a.bin", "", "v.xml", body.size() + 1)}),
       goodValidation},
      {"segment size the engine cannot use",
       Manifest({AssetXml("", "a.bin", "", "v.xml", body.size())}),
       ValidationXml(dir, body, 1000)},
      {"broken validation data", Manifest({AssetXml("", "a.bin", "", "v.xml", body.size())}),
       "<validation>"},
      {"no file name", Manifest({AssetXml("", "a/..", "", "v.xml", body.size())}),
       goodValidation},
  };
  // The asset is available in all cases, so the count of 0 at the end shows that it was not asked
  // for, not that it could not be had.
  server.SetRoute("/x/a.bin", FileAnswer(body));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetRoute("/x/manifest.xml", HttpResponse::Text(200, c.manifest));
    server.SetRoute("/x/v.xml", HttpResponse::Text(200, c.validation));
    InterceptRecorder recorder;
    PDMInputStruct input = Input();
    input.assetInfo.clientIntercept = &recorder;
    AssetDownloadHandle handle(Options());
    ASSERT_EQ(Run(handle, input), 4u);
    const PDMErrorStruct error = Error(handle);
    EXPECT_EQ(error.errorCode, -3);
    EXPECT_EQ(error.resumable, 0);
    // The message is compared as a whole: a parse failure carries the code alone, without the
    // further parts that a failed segment adds.
    EXPECT_EQ(error.message, "P:-3");
    EXPECT_EQ(recorder.errorsOnceReported(1), std::vector<int32_t>{-3});
  }
  EXPECT_EQ(server.RequestCount("/x/a.bin"), 0);
}

TEST_F(PackageTest, ADescriptionWithoutEndEndsTheDownload) {
  const std::string body = MakeBody(2 * kSegment);
  for (const char* path : {"/x/manifest.xml", "/v/a.xml"}) {
    SCOPED_TRACE(path);
    // Setting all routes again in each turn restores the good manifest before the validation data
    // is made endless. Without it the second turn would stop at the manifest once more.
    ServePackage(body);
    HttpResponse endless = HttpResponse::Text(200, "<manifest>");
    endless.faults.noContentLength = true;
    endless.faults.extraBytes = -1;
    server.SetRoute(path, endless);
    AssetDownloadOptions options = Options();
    // initializeDownload takes this as the stream limit of both descriptions. As the answer has no
    // length and no end, the limit is what stops the run.
    options.documentLimit = 4 * kSegment;
    AssetDownloadHandle handle(options);
    ASSERT_EQ(Run(handle, Input()), 4u);
    EXPECT_NE(Error(handle).errorCode, 0);
    EXPECT_EQ(Count("/x/pkg/a.bin"), 0);
  }
}

TEST_F(PackageTest, WithoutAssetClassesAManifestCannotBeRead) {
  ServePackage(MakeBody(kSegment));
  AssetDownloadOptions options = Options();
  // With no factory the parse loop gets no asset object and gives up, just as for an asset that
  // the factory refuses.
  options.assetFactory = nullptr;
  AssetDownloadHandle handle(options);
  ASSERT_EQ(Run(handle, Input()), 4u);
  EXPECT_EQ(Error(handle).message, "P:-3");
}

TEST_F(PackageTest, FailedActionIsFatal) {
  ServePackage(MakeBody(kSegment));
  // 2 is the result that runAssetActions treats as a failure.
  factory->actionResult = 2;
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, Input()), 4u);
  EXPECT_EQ(Error(handle).errorCode, -230);
  EXPECT_EQ(Error(handle).message, "P:-230");
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  // Manifest, validation data and asset have added 5, 5 and 70. The last 20 come only when the
  // actions complete.
  EXPECT_EQ(progress.percent, 80);
}

TEST_F(PackageTest, RestartAfterCompletionDownloadsAgainIntoAFreshFolder) {
  ServePackage(MakeBody(2 * kSegment));
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, Input()), 32u) << Error(handle).message;
  const std::vector<std::string> before = FolderEntries(dir.Path("tmp"));
  ASSERT_EQ(handle.startWorkflow(), 0);
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  // The 100 of the first run must be gone as soon as the second start returns.
  EXPECT_LT(progress.percent, 100);
  // The wait relies on startWorkflow having left the old status 32 behind. Otherwise it would end
  // at once, on the result of the first run.
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  ASSERT_EQ(Status(handle), 32u) << Error(handle).message;
  EXPECT_EQ(server.RequestCount("/x/manifest.xml"), 2);
  EXPECT_EQ(factory->actionRuns.load(), 2);
  const std::vector<std::string> after = FolderEntries(dir.Path("tmp"));
  // One entry with a new name means that the first run's folder was removed and not used again.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
}

TEST_F(PackageTest, MissingTemporaryFolderFailsTheStart) {
  ServePackage(MakeBody(kSegment));
  AssetDownloadOptions options = Options();
  options.temporaryFolder = dir.Path("absent");
  AssetDownloadHandle handle(options);
  // The folder is not needed until the start, so initialize accepts the input. The two calls are
  // made here directly because Run would turn the refused start into 0 and hide its return value.
  ASSERT_EQ(handle.initialize(Input()), 0);
  EXPECT_EQ(handle.startWorkflow(), -1);
  EXPECT_EQ(Status(handle), 8u);
  EXPECT_EQ(server.RequestCount(), 0);
}

TEST_F(PackageTest, ManifestTextWithTheAssetAlreadyThere) {
  const std::string body = MakeBody(2 * kSegment);
  server.SetRoute("/v/a.xml", HttpResponse::Text(200, ValidationXml(dir, body)));
  server.SetRoute("/x/pkg/a.bin", FileAnswer(body));
  // Each run gets a folder of its own: the validation data lands there too.
  for (uint32_t type : {2u, 3u}) {
    SCOPED_TRACE(type);
    const std::string folder = "install" + std::to_string(type);
    // The factory is shared by both turns, so its counter has to start from 0 for each.
    factory->actionRuns = 0;
    // The name must be the last part of the asset URL, because that is the name under which the
    // check looks for the file when the input sets no targetFileName.
    dir.WriteFile(folder + "/a.bin", body);
    InterceptRecorder recorder;
    PDMInputStruct input = Input(type);
    input.assetInfo.operationLocation = dir.Path(folder);
    input.assetInfo.initiatorData =
        Manifest({AssetXml(Url("/x/pkg/a.bin"), "", Url("/v/a.xml"), "", body.size())});
    input.assetInfo.clientIntercept = &recorder;
    AssetDownloadHandle handle(Options());
    // Type 3 has nothing to extract while downloading when nothing is
    // downloaded: it ends like the others instead of waiting for ever.
    ASSERT_EQ(Run(handle, input), 32u) << Error(handle).message;
    // The check adds the whole weight of the download at once.
    const std::vector<int32_t> percents = recorder.percents();
    // The next line reads the last entry but one, so two entries must exist before it runs.
    ASSERT_GE(percents.size(), 2u);
    EXPECT_EQ(percents[percents.size() - 2], 5);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(factory->actionRuns.load(), 1);
  }
  EXPECT_EQ(server.RequestCount("/x/pkg/a.bin"), 0);

  // A file that does not match is removed and downloaded.
  dir.WriteFile("install4/a.bin", body.substr(0, kSegment));
  // install4 holds the first of two segments only, so the check refuses the file, deletes it and
  // goes on to the asset download without skipping a state.
  PDMInputStruct input = Input(2);
  input.assetInfo.operationLocation = dir.Path("install4");
  input.assetInfo.initiatorData =
      Manifest({AssetXml(Url("/x/pkg/a.bin"), "", Url("/v/a.xml"), "", body.size())});
  AssetDownloadHandle handle(Options());
  ASSERT_EQ(Run(handle, input), 32u) << Error(handle).message;
  EXPECT_EQ(ReadFile(dir.Path("install4/a.bin")), body);
}

TEST_F(PackageTest, UnknownWorkflowTypeEndsAtOnce) {
  PDMInputStruct input = Input(7);
  AssetDownloadHandle handle(Options());
  // A type without a state list counts as a completed run, not as an error. That no request was
  // made shows that no state did any work.
  ASSERT_EQ(Run(handle, input), 32u);
  EXPECT_EQ(server.RequestCount(), 0);
}

}  // namespace
