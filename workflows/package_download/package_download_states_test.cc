// The customised-package download states, walked by the real workflow
// manager: the whole mode against a loopback HTTPS server, and the error
// handling of the download thread against scripted download sessions.
#include "workflows/package_download/package_download_states.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "testing/child_process.h"
#include "testing/download_progress.h"
#include "testing/fake_clock.h"
#include "testing/fixed_random.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"
#include "workflows/manager/workflow_harness_testutil.h"
#include "workflows/package_download/download_slot_testutil.h"

namespace velna::workflow_testing {
namespace {

using velna::PackageDownloadManager::PDMErrorStruct;
using velna::PackageDownloadManager::PDMInputStruct;
using velna::PackageDownloadManager::PDMProgressStruct;
using W = WorkflowManager;

constexpr int kView = MessageGateway::kChannelView;
constexpr int kWorkflow = MessageGateway::kChannelWorkflow;

std::string Field(const std::string& data, const char* path) {
  VORERaruz::XMLParser parser;
  std::string value;
  if (!parser.initWithXMLString(data) || !parser.stringValueForXQuery(path, value)) return "";
  return value;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One mode-6 run over the harness with the real download states.
class PackageRun {
 public:
  explicit PackageRun(PackageDownloadSettings settings) : harness(6) {
    folder = harness.sandbox.Path("Downloads");
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    harness.config.setProductDownloadLocation(folder);
    auto package = std::make_unique<VOXRPackageInfo>();
    package->packageName = "Velna Studio Kit";
    package->downloadFileName = "VelnaKit.zip";
    package->downloadFileSize = "1000";
    package->expiryTimestamp =
        std::to_string((settings.clock != nullptr ? settings.clock->WallMillis()
                                                  : SystemClock().WallMillis()) +
                       86400000LL);
    harness.metaData.packageInfo = std::move(package);
    settings_ = std::move(settings);
  }

  VOXRPackageInfo& package() { return *harness.metaData.packageInfo; }

  // Starts the run; `answers` are the view's answers to the download errors,
  // in order (the last one repeats).
  void start(std::vector<std::string> errorAnswers = {"cancelClicked"}) {
    harness.makeManager();
    WorkflowStateHandlers handlers = ScriptedHandlers(harness.script);
    AddPackageDownloadStateHandlers(handlers, settings_);
    harness.manager->setStateHandlers(std::move(handlers));
    ViewReceiver defaults = AnsweringView(harness, {{"showDownloadFinishScreen", ""}});
    harness.setView(
        [this, defaults, errorAnswers](const std::string& name, const std::string& data) {
          if (name == "downloadPackageError") {
            if (onError) onError();
            std::string answer;
            {
              std::lock_guard<std::mutex> lock(mutex_);
              answer = errorAnswers[std::min(errorsSeen_, errorAnswers.size() - 1)];
              ++errorsSeen_;
            }
            harness.post(kWorkflow, answer);
            return;
          }
          if (name == "showDownloadFinishScreen") {
            harness.post(kWorkflow, "cancelClicked");
            return;
          }
          defaults(name, data);
        });
    harness.start();
    harness.post(kWorkflow, "UILoaded");
  }

  // Runs to "quit" and removes the manager.
  void finish() {
    EXPECT_TRUE(harness.waitFor(kView, "quit"));
    harness.destroyManager();
  }

  std::vector<std::pair<std::string, std::string>> errors() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Routed& message : harness.routed(kView)) {
      if (message.name != "downloadPackageError") continue;
      out.emplace_back(Field(message.data, "/messageData/errorData/errorCode"),
                       Field(message.data, "/messageData/errorData/isResumable"));
    }
    return out;
  }

  WorkflowHarness harness;
  std::string folder;
  // Runs on the view's thread before each download error is answered.
  std::function<void()> onError;

 private:
  PackageDownloadSettings settings_;
  std::mutex mutex_;
  size_t errorsSeen_ = 0;
};

// ---- Scripted sessions ---------------------------------------------------------

// One poll's answer of a scripted download.
struct Poll {
  uint32_t status;
  int32_t pdmCode = 0;
  int32_t percent = -1;
  uint8_t resumable = 1;
};

// Every session made by one factory, recorded; each session plays its own
// list of polls (the last one repeats).
class ScriptedSessions {
 public:
  struct Record {
    PDMInputStruct input;
    int resumes = 0;
    int closes = 0;
    int preferences = 0;
    DLEPrefStruct lastPreferences;
  };

  explicit ScriptedSessions(std::vector<std::vector<Poll>> perSession)
      : scripts_(std::move(perSession)) {}

  PackageDownloadSessionFactory factory() {
    return [this]() -> std::unique_ptr<PackageDownloadSession> {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t index = records_.size();
      records_.emplace_back();
      std::vector<Poll> polls = scripts_[std::min(index, scripts_.size() - 1)];
      return std::make_unique<Session>(*this, index, std::move(polls));
    };
  }

  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // Creates the download's three files when it starts.
  bool writeFiles = false;

 private:
  class Session : public PackageDownloadSession {
   public:
    Session(ScriptedSessions& owner, size_t index, std::vector<Poll> polls)
        : owner_(owner), index_(index), polls_(std::move(polls)) {}
    int32_t initialize(const PDMInputStruct& input) override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.records_[index_].input = input;
      return 0;
    }
    int32_t startWorkflow() override {
      if (owner_.writeFiles) {
        PDMInputStruct input = owner_.records()[index_].input;
        const std::string base =
            input.assetInfo.operationLocation + "/" + input.assetInfo.targetFileName;
        // The finished file has the package's size (sparse).
        WriteText(base, "");
        EXPECT_EQ(::truncate(base.c_str(), static_cast<off_t>(input.assetInfo.assetSize)), 0);
        for (const std::string& path : {base + ".rqmdownload", base + ".rqmdownload.rqmd"}) {
          WriteText(path, "partial");
        }
      }
      return 0;
    }
    int32_t resumeWorkflow() override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      ++owner_.records_[index_].resumes;
      return 0;
    }
    int32_t closeWorkflow() override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      ++owner_.records_[index_].closes;
      return 0;
    }
    int32_t setDownloadPreference(const DLEPrefStruct& preferences) override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      ++owner_.records_[index_].preferences;
      owner_.records_[index_].lastPreferences = preferences;
      return 0;
    }
    int32_t getCurrentError(PDMErrorStruct& out) override {
      const Poll& poll = polls_[std::min(next_, polls_.size() - 1)];
      out = PDMErrorStruct(poll.pdmCode, poll.resumable, "");
      return 0;
    }
    int32_t getCurrentProgress(PDMProgressStruct& out) override {
      const Poll& poll = polls_[std::min(next_, polls_.size() - 1)];
      out.status = poll.status;
      out.percent = poll.percent;
      ++next_;
      return 0;
    }

   private:
    ScriptedSessions& owner_;
    size_t index_;
    std::vector<Poll> polls_;
    size_t next_ = 0;
  };

  std::mutex mutex_;
  std::vector<std::vector<Poll>> scripts_;
  std::vector<Record> records_;
};

constexpr uint32_t kRunning = 16;
constexpr uint32_t kPaused = 2;
constexpr uint32_t kFatal = 4;
constexpr uint32_t kDone = 32;

PackageDownloadSettings ScriptedSettings(testing::FakeClock& clock, ScriptedSessions& sessions,
                                         uint64_t freeBytes = 1ULL << 40) {
  PackageDownloadSettings settings;
  settings.clock = &clock;
  settings.makeSession = sessions.factory();
  settings.freeSpace = [freeBytes](const std::string&, uint64_t& bytes) {
    bytes = freeBytes;
    return true;
  };
  return settings;
}

// ---- The error table ------------------------------------------------------------

TEST(PackageDownloadErrorTest, MapsEveryDownloadErrorToItsInstallerCode) {
  struct Row {
    int32_t pdmCode;
    int installerCode;
    uint8_t resumableAfter;
  };
  const Row rows[] = {{0, 0, 1},      {-3, 126, 0},   {-4, 125, 0},   {-8, 124, 1},
                      {-10, 123, 0},  {-15, 122, 0},  {-20, 121, 0},  {-30, 120, 0},
                      {-45, 119, 1},  {-50, 118, 1},  {-60, 117, 0},  {-190, 116, 0},
                      {-220, 115, 0}, {-230, 114, 0}, {-210, 113, 0}, {-1, 113, 0},
                      {12345, 113, 0}};
  for (const Row& row : rows) {
    PDMErrorStruct error(row.pdmCode, 1, "");
    EXPECT_EQ(mapDownloadErrorToInstallerError(error), row.installerCode) << row.pdmCode;
    EXPECT_EQ(error.resumable, row.resumableAfter) << row.pdmCode;
  }
  PDMErrorStruct notResumable(-8, 0, "");
  EXPECT_EQ(mapDownloadErrorToInstallerError(notResumable), 124);
  EXPECT_EQ(notResumable.resumable, 0);
}

// ---- Whole runs against a loopback server ----------------------------------------

class PackageServerTest : public ::testing::Test {
 protected:
  PackageServerTest()
      : caFile_("VELNA_CA_FILE", ca_.WriteCertificate(certDir_.Path("ca.pem"))),
        server(velna::testing::MakeTlsStreamFactory(ca_.ValidServer())) {}

  PackageDownloadSettings Settings() {
    PackageDownloadSettings settings;
    settings.pollInterval = std::chrono::milliseconds(50);
    return settings;
  }

  void Serve(PackageRun& run, const std::string& body, velna::testing::HttpFaults faults = {}) {
    velna::testing::HttpResponse answer;
    answer.body = body;
    answer.etag = "\"v1\"";
    answer.faults = faults;
    server.SetRoute("/voxr/VelnaKit.zip", answer);
    run.package().downloadUrl = server.Url("/voxr/VelnaKit.zip");
    run.package().headUrl = server.Url("/voxr/VelnaKit.zip");
    run.package().downloadFileSize = std::to_string(body.size());
  }

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::TempDir certDir_;
  velna::testing::TestCertificateAuthority ca_;
  velna::testing::ScopedEnv caFile_;
  velna::testing::TestHttpServer server;
};

TEST_F(PackageServerTest, DownloadsThePackageUnderItsNameAndShowsTheFinishScreen) {
  PackageRun run(Settings());
  const std::string body = velna::testing::MakeBody(300000);
  Serve(run, body);
  run.start();
  run.finish();
  EXPECT_EQ(run.harness.statesRun(), (std::vector<int>{0, 3, 4, 18, 25, 37, 16, 41, 26, 32}));
  EXPECT_EQ(FilesIn(run.folder), std::vector<std::string>{"VelnaKit.zip"});
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/VelnaKit.zip"), body);
  EXPECT_TRUE(run.errors().empty());
  bool finishSeen = false;
  for (const Routed& message : run.harness.routed(kView)) {
    if (message.name != "showDownloadFinishScreen") continue;
    finishSeen = true;
    EXPECT_EQ(Field(message.data, "/messageData/packageName"), "Velna Studio Kit");
    EXPECT_EQ(Field(message.data, "/messageData/downloadFilePath"),
              run.folder + "/VelnaKit.zip");
    VORERaruz::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(message.data));
    int fields = 0;
    (void)parser.getNodeListForXQuery("/messageData/*", &fields);
    EXPECT_EQ(fields, 2);
  }
  EXPECT_TRUE(finishSeen);
}

TEST_F(PackageServerTest, AnExistingFileKeepsItsNameAndThePackageTakesAFreeOne) {
  PackageRun run(Settings());
  const std::string body = velna::testing::MakeBody(5000);
  Serve(run, body);
  WriteText(run.folder + "/VelnaKit.zip", "older");
  run.start();
  run.finish();
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/VelnaKit.zip"), "older");
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/VelnaKit(1).zip"), body);
  EXPECT_EQ(run.package().downloadFileName, "VelnaKit(1).zip");
  // The finish screen names the file the package was saved as.
  std::string shown;
  for (const Routed& message : run.harness.routed(kView)) {
    if (message.name == "showDownloadFinishScreen") {
      shown = Field(message.data, "/messageData/downloadFilePath");
    }
  }
  EXPECT_EQ(shown, run.folder + "/VelnaKit(1).zip");
}

TEST_F(PackageServerTest, AFileNameWithFoldersStaysInTheChosenFolder) {
  PackageRun run(Settings());
  const std::string body = velna::testing::MakeBody(4000);
  Serve(run, body);
  run.package().downloadFileName = "../../escaped.zip";
  run.start();
  run.finish();
  EXPECT_EQ(FilesIn(run.folder), std::vector<std::string>{"escaped.zip"});
  EXPECT_FALSE(std::filesystem::exists(run.harness.sandbox.Path("escaped.zip")));
  EXPECT_EQ(run.package().downloadFileName, "escaped.zip");
}

TEST_F(PackageServerTest, WithoutAPlainNameThePackageIsNamedAfterItsDownload) {
  PackageRun run(Settings());
  const std::string body = velna::testing::MakeBody(4000);
  Serve(run, body);
  server.SetRoute("/voxr/", velna::testing::HttpResponse::Text(200, body));
  run.package().downloadFileName = "..";
  run.package().downloadUrl = server.Url("/voxr/");
  run.package().headUrl = run.package().downloadUrl;
  run.start();
  run.finish();
  const std::vector<std::string> files = FilesIn(run.folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("VelnaPackage-", 0), 0u);
  EXPECT_EQ(files[0].substr(files[0].size() - 8), ".package");
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/" + files[0]), body);
  EXPECT_EQ(run.package().downloadFileName, files[0]);
}

// Beside a live run that holds the download's own name (its lock and its
// partial file), a run works on the next free name and leaves the live
// run's files as they are; the files of a further name that no run holds
// are removed, those of one that a run holds stay.
TEST_F(PackageServerTest, ARunBesideALiveOneWorksOnANameOfItsOwn) {
  const std::string body = velna::testing::MakeBody(6000);
  // Without a plain name the package is named after its working name:
  // "<working name>.package".
  auto unnamed = [&](PackageRun& run) {
    Serve(run, body);
    server.SetRoute("/voxr/", velna::testing::HttpResponse::Text(200, body));
    run.package().downloadFileName = "..";
    run.package().downloadUrl = server.Url("/voxr/");
    run.package().headUrl = run.package().downloadUrl;
  };
  std::string base;
  {
    PackageRun learn(Settings());
    unnamed(learn);
    learn.start();
    learn.finish();
    const std::vector<std::string> files = FilesIn(learn.folder);
    ASSERT_EQ(files.size(), 1u);
    base = files[0].substr(0, files[0].size() - std::string(".package").size());
  }
  PackageRun run(Settings());
  unnamed(run);
  DownloadSlot live;
  ASSERT_EQ(live.take(OpenFolder(run.folder).get(), base, geteuid()),
            DownloadSlot::Take::kTaken);
  WriteText(run.folder + "/" + base + ".rqmdownload", "live");
  DownloadSlot liveFourth;
  ASSERT_EQ(liveFourth.take(OpenFolder(run.folder).get(), base + "-4", geteuid()),
            DownloadSlot::Take::kTaken);
  WriteText(run.folder + "/" + base + "-4.rqmdownload", "live too");
  // Left by a killed run: its lock file with no holder, its partial file
  // and its record.
  WriteText(run.folder + "/" + base + "-3.lock", "");
  WriteText(run.folder + "/" + base + "-3.rqmdownload", "dead");
  WriteText(run.folder + "/" + base + "-3.rqmdownload.rqmd", "dead");
  run.start();
  run.finish();
  EXPECT_TRUE(run.errors().empty());
  EXPECT_EQ(
      FilesIn(run.folder),
      (std::vector<std::string>{base + "-2.package", base + "-4.lock", base + "-4.rqmdownload",
                                base + ".lock", base + ".rqmdownload"}));
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/" + base + "-2.package"), body);
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/" + base + ".rqmdownload"), "live");
  EXPECT_EQ(velna::testing::ReadFile(run.folder + "/" + base + "-4.rqmdownload"), "live too");
  live.release();
  liveFourth.release();
  EXPECT_EQ(FilesIn(run.folder),
            (std::vector<std::string>{base + "-2.package", base + "-4.rqmdownload",
                                      base + ".rqmdownload"}));
}

// The user's cancel keeps nothing: the partial download and its resume
// record go, and the next run fetches the package whole.
TEST_F(PackageServerTest, ACancelledDownloadLeavesNothingForTheNextRun) {
  constexpr uint64_t kSegment = 2 * 1024 * 1024;  // the engine's
  const std::string body = velna::testing::MakeBody(4 * kSegment + 1000, 21);
  // The first run gets the first two segments; the others wait.
  std::atomic<bool> holdTail{true};
  server.SetRouteHandler("/voxr/VelnaKit.zip", [&](const velna::testing::HttpRequestRecord& r) {
    velna::testing::HttpResponse answer;
    answer.body = body;
    answer.etag = "\"v1\"";
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (holdTail && sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
        first >= 2 * kSegment && last - first + 1 != 2) {
      answer.faults.stallAfterBytes = 0;
      answer.faults.stallFor = std::chrono::seconds(60);
    }
    return answer;
  });
  PackageRun first(Settings());
  first.package().downloadUrl = server.Url("/voxr/VelnaKit.zip");
  first.package().headUrl = first.package().downloadUrl;
  first.package().downloadFileSize = std::to_string(body.size());
  first.start();
  bool recorded = false;
  for (int i = 0; i < 1200 && !recorded; ++i) {
    recorded = velna::testing::RecordedSegments(velna::testing::ResumeRecordIn(first.folder), 5,
                                                kSegment) >= 2;
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(recorded);
  first.harness.post(kWorkflow, "cancelClicked");
  first.finish();
  for (const std::string& name : first.harness.names(kView))
    EXPECT_NE(name, "showDownloadFinishScreen");
  EXPECT_EQ(FilesIn(first.folder), std::vector<std::string>{});
  EXPECT_GT(first.harness.log.Count("Removed "), 0);

  holdTail = false;
  server.ClearLog();
  PackageRun second(Settings());
  second.harness.config.setProductDownloadLocation(first.folder);
  second.package() = first.package();
  second.package().downloadFileName = "VelnaKit.zip";
  second.start();
  second.finish();
  EXPECT_EQ(FilesIn(first.folder), std::vector<std::string>{"VelnaKit.zip"});
  EXPECT_TRUE(velna::testing::ReadFile(first.folder + "/VelnaKit.zip") == body);
  EXPECT_TRUE(second.errors().empty());
  EXPECT_GE(velna::testing::BytesAskedFor(server.Requests(), "/voxr/VelnaKit.zip", body.size()),
            body.size());
}

TEST_F(PackageServerTest, AServerAnsweringErrorPagesEndsWithTheDownloadError) {
  PackageRun run(Settings());
  const std::string body = velna::testing::MakeBody(300000);
  Serve(run, body);
  server.SetRouteHandler("/voxr/VelnaKit.zip", [&](const velna::testing::HttpRequestRecord& r) {
    velna::testing::HttpResponse answer;
    answer.body = body;
    answer.etag = "\"v1\"";
    answer.Header("Content-Type", "application/zip");
    if (r.method != "GET") return answer;
    velna::testing::HttpResponse page =
        velna::testing::HttpResponse::Text(200, "<html>Service temporarily unavailable</html>");
    page.ranges = false;
    page.Header("Content-Type", "text/html");
    return page;
  });
  run.start({"cancelClicked"});
  run.finish();
  const auto errors = run.errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), std::make_pair(std::string("113"), std::string("false")));
  for (const std::string& name : run.harness.names(kView))
    EXPECT_NE(name, "showDownloadFinishScreen");
  for (const std::string& name : FilesIn(run.folder)) EXPECT_NE(name, "VelnaKit.zip");
}

TEST_F(PackageServerTest, AMissingPackageEndsWithItsErrorAndNoFinishScreen) {
  PackageRun run(Settings());
  Serve(run, "unused");
  server.SetRoute("/voxr/VelnaKit.zip", velna::testing::HttpResponse::Text(404, "gone"));
  run.start({"cancelClicked"});
  run.finish();
  const auto errors = run.errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().second, "false");
  // The engine's answer to a missing file.
  EXPECT_EQ(errors.back().first, "125");
  for (const std::string& name : run.harness.names(kView))
    EXPECT_NE(name, "showDownloadFinishScreen");
  EXPECT_TRUE(FilesIn(run.folder).empty());
}

// ---- Expiry and free space --------------------------------------------------------

TEST(PackageDownloadStatesTest, ExpiryIsComparedInWholeSeconds) {
  struct Case {
    const char* what;
    long long expiryOffsetMillis;
    bool expired;
  };
  const Case cases[] = {{"the current second", 999, false},
                        {"the current second, its first millisecond", 0, false},
                        {"one second earlier", -1000, true}};
  for (const Case& c : cases) {
    testing::FakeClock clock(1'700'000'000'000);
    ScriptedSessions sessions({{{kDone, 0, 100}}});
    sessions.writeFiles = true;
    PackageRun run(ScriptedSettings(clock, sessions));
    run.package().expiryTimestamp = std::to_string(1'700'000'000'000LL + c.expiryOffsetMillis);
    run.start();
    run.finish();
    const std::vector<int> states = run.harness.statesRun();
    const std::vector<std::string> names = run.harness.names(kView);
    const bool expiredShown =
        std::count(names.begin(), names.end(), "showPackageExpiredScreen") == 1;
    EXPECT_EQ(expiredShown, c.expired) << c.what;
    EXPECT_EQ(std::count(states.begin(), states.end(), 26), c.expired ? 0 : 1) << c.what;
  }
}

TEST(PackageDownloadStatesTest, AnExpiredPackageEndsTheRunWhateverTheAnswer) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kDone, 0, 100}}});
  PackageRun run(ScriptedSettings(clock, sessions));
  run.package().expiryTimestamp = "1000";
  run.harness.setView(nullptr);
  run.start();
  ASSERT_TRUE(run.harness.waitFor(kView, "showPackageExpiredScreen"));
  // An answer that is not a cancel (the screen's own button).
  run.harness.post(kWorkflow, "downloadOptionsContinueClicked");
  run.finish();
  EXPECT_EQ(run.harness.statesRun(), (std::vector<int>{0, 3, 4, 18, 25}));
  EXPECT_TRUE(sessions.records().empty());
}

TEST(PackageDownloadStatesTest, FreeSpaceMustHoldOnePointTwoTimesThePackage) {
  struct Case {
    uint64_t free;
    std::string size;
    bool enough;
  };
  const Case cases[] = {{1200, "1000", true},
                        {1199, "1000", false},
                        // Sizes beyond 32 bits.
                        {6'000'000'000ULL, "5000000000", true},
                        {5'999'999'999ULL, "5000000000", false}};
  for (const Case& c : cases) {
    testing::FakeClock clock;
    ScriptedSessions sessions({{{kDone, 0, 100}}});
    sessions.writeFiles = true;
    PackageRun run(ScriptedSettings(clock, sessions, c.free));
    run.package().downloadFileSize = c.size;
    run.start();
    run.finish();
    const auto errors = run.errors();
    if (c.enough) {
      EXPECT_TRUE(errors.empty()) << c.free;
      EXPECT_EQ(sessions.records().size(), 1u);
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.free;
      EXPECT_EQ(errors[0], std::make_pair(std::string("120"), std::string("false")));
      EXPECT_TRUE(sessions.records().empty()) << "a full disk never starts the download";
      EXPECT_TRUE(run.harness.log.Count("Available disk space " + std::to_string(c.free) +
                                        " is less than required disk space " +
                                        std::to_string(std::stoull(c.size) * 6 / 5)) > 0);
    }
  }
}

TEST(PackageDownloadStatesTest, RetryOnAFullDiskChecksAgain) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kDone, 0, 100}}});
  sessions.writeFiles = true;
  PackageDownloadSettings settings = ScriptedSettings(clock, sessions);
  auto checks = std::make_shared<std::atomic<int>>(0);
  settings.freeSpace = [checks](const std::string&, uint64_t& bytes) {
    bytes = ++*checks == 1 ? 10 : 1ULL << 40;
    return true;
  };
  PackageRun run(std::move(settings));
  run.start({"retryClicked"});
  run.finish();
  EXPECT_EQ(run.harness.statesRun(),
            (std::vector<int>{0, 3, 4, 18, 25, 37, 16, 41, 41, 26, 32}));
  EXPECT_EQ(run.errors().size(), 1u);
  EXPECT_EQ(sessions.records().size(), 1u);
}

// ---- The download thread's error handling ----------------------------------------

TEST(PackageDownloadThreadTest, Error119IsResumedThreeTimesThenRepeatedOnceThenShown) {
  testing::FakeClock clock;
  const std::vector<Poll> failing = {{kPaused, -45, 10}};
  ScriptedSessions sessions({failing});
  sessions.writeFiles = true;
  PackageRun run(ScriptedSettings(clock, sessions));
  const int64_t sleptBefore = clock.SleptMillis();
  run.start();
  run.finish();
  const auto records = sessions.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].resumes, 3);
  EXPECT_EQ(records[1].resumes, 3);
  EXPECT_EQ(records[0].closes, 1);
  // The repeat downloads under the same name: it goes on from what the
  // first attempt fetched.
  EXPECT_EQ(records[0].input.assetInfo.targetFileName,
            records[1].input.assetInfo.targetFileName);
  EXPECT_EQ(run.errors(), (std::vector<std::pair<std::string, std::string>>{{"119", "false"}}));
  // Forced resumes after 1, 2 and 3 s in each attempt, beside the polls.
  const int64_t slept = clock.SleptMillis() - sleptBefore;
  EXPECT_GE(slept, 2 * 6000);
  EXPECT_EQ(run.harness.log.Count("Attempting a force retry for the '3' time"), 2);
  EXPECT_TRUE(
      run.harness.log.Count(
          "Download for current package failed with error 119, retrying once more: the repeat "
          "fetches in segments") > 0);
  // Only the partial download and its resume record stay, for a later run.
  const std::string name = records[0].input.assetInfo.targetFileName;
  EXPECT_EQ(FilesIn(run.folder),
            (std::vector<std::string>{name + ".rqmdownload", name + ".rqmdownload.rqmd"}));
  const std::vector<int> states = run.harness.statesRun();
  EXPECT_EQ(std::count(states.begin(), states.end(), 26), 2);
  EXPECT_EQ(std::count(states.begin(), states.end(), 32), 0);
}

TEST(PackageDownloadThreadTest, ProgressBetweenErrorsStartsTheForcedResumesAgain) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kPaused, -45, 10},
                              {kPaused, -45, 10},
                              {kPaused, -45, 10},
                              {kRunning, 0, 40},
                              {kPaused, -45, 40},
                              {kPaused, -45, 40},
                              {kPaused, -45, 40},
                              {kDone, 0, 100}}});
  sessions.writeFiles = true;
  PackageRun run(ScriptedSettings(clock, sessions));
  run.start();
  run.finish();
  const auto records = sessions.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].resumes, 6);
  EXPECT_TRUE(run.errors().empty());
  EXPECT_TRUE(std::filesystem::exists(run.folder + "/VelnaKit.zip"));
}

TEST(PackageDownloadThreadTest, Error113AfterARepeatFor119IsRepeatedOnceMore) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kFatal, -45, 10, 0}}, {{kFatal, -210, 10}}, {{kFatal, -210}}});
  PackageRun run(ScriptedSettings(clock, sessions));
  run.start();
  run.finish();
  EXPECT_EQ(sessions.records().size(), 3u);
  EXPECT_EQ(run.errors(), (std::vector<std::pair<std::string, std::string>>{{"113", "false"}}));
  EXPECT_TRUE(run.harness.log.Count("failed with error 113, retrying once more") > 0);
}

// A full volume: the partial download holds the rest of it and nothing can
// resume until room is made, so it goes with its record; other failures
// keep them for a later run.
TEST(PackageDownloadThreadTest, AFullVolumeRemovesThePartialDownloadOtherFailuresKeepIt) {
  struct Case {
    int32_t pdmCode;
    const char* code;
    bool kept;
  };
  for (const Case& c : {Case{-30, "120", false}, Case{-4, "125", true}}) {
    SCOPED_TRACE(c.code);
    testing::FakeClock clock;
    ScriptedSessions sessions({{{kFatal, c.pdmCode, 10, 0}}});
    sessions.writeFiles = true;
    PackageRun run(ScriptedSettings(clock, sessions));
    run.start();
    run.finish();
    EXPECT_EQ(run.errors(),
              (std::vector<std::pair<std::string, std::string>>{{c.code, "false"}}));
    const std::string name = sessions.records()[0].input.assetInfo.targetFileName;
    EXPECT_EQ(
        FilesIn(run.folder),
        c.kept ? (std::vector<std::string>{name + ".rqmdownload", name + ".rqmdownload.rqmd"})
               : std::vector<std::string>{});
  }
}

// A run removes what runs of any package that have ended left in the chosen
// folder, as far as it is provably theirs: the lock files that no process
// holds, and a further name's files (or a name's drawn at random) with its
// lock. A download's own partial
// file waits for its package's next run; what a live run holds, what is not
// a lock file of the run's own user, and whatever a link leads to stay.
TEST(PackageDownloadThreadTest, ARunRemovesWhatEndedRunsLeftOfAnyPackageAndNothingElse) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kDone, 0, 100}}});
  sessions.writeFiles = true;
  PackageRun run(ScriptedSettings(clock, sessions));
  const std::string& folder = run.folder;
  const std::string other = "VelnaPackage-0123456789abcdef";
  const std::string third = "VelnaPackage-fedcba9876543210";
  const std::string fourth = "VelnaPackage-00112233445566aa";
  velna::testing::TempDir elsewhere;
  const std::string target = elsewhere.WriteFile("target", "");
  auto write = [&folder](const std::string& name, const std::string& text) {
    WriteText(folder + "/" + name, text);
  };
  // Killed runs of another package, on its own name, on a further one and
  // on one drawn at random.
  for (const std::string& name : {other, other + "-2", other + "-0123456789abcdef"}) {
    auto killed = HoldInAnotherProcess(folder, name);
    write(name + ".rqmdownload", "partial");
    write(name + ".rqmdownload.rqmd", "record");
    killed->Kill(SIGKILL);
    (void)killed->Wait(60'000);
  }
  // A live run of a third package.
  auto live = HoldInAnotherProcess(folder, third);
  write(third + ".rqmdownload", "live");
  // A link and a FIFO at lock names; a lock file with content; a file that
  // only looks like a lock.
  ASSERT_EQ(symlink(target.c_str(), (folder + "/" + other + "-3.lock").c_str()), 0);
  write(other + "-3.rqmdownload", "beside a link");
  ASSERT_EQ(mkfifo((folder + "/" + other + "-4.lock").c_str(), 0600), 0);
  write(other + "-5.lock", "not empty");
  write("notes.lock", "");
  std::vector<std::string> kept = {"VelnaKit.zip",         "notes.lock",
                                   other + ".rqmdownload", other + ".rqmdownload.rqmd",
                                   other + "-3.lock",      other + "-3.rqmdownload",
                                   other + "-4.lock",      other + "-5.lock",
                                   third + ".lock",        third + ".rqmdownload"};
  // Another user's lock file left by a killed run.
  const std::string user = velna::testing::TestUserName();
  if (geteuid() == 0 && !user.empty()) {
    write(fourth + ".lock", "");
    const struct passwd* entry = getpwnam(user.c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(lchown((folder + "/" + fourth + ".lock").c_str(), entry->pw_uid, entry->pw_gid),
              0);
    kept.push_back(fourth + ".lock");
  }

  run.start();
  run.finish();
  EXPECT_TRUE(run.errors().empty());
  // The scripted download leaves the engine's files of its own name.
  const std::string own = sessions.records().at(0).input.assetInfo.targetFileName;
  kept.push_back(own + ".rqmdownload");
  kept.push_back(own + ".rqmdownload.rqmd");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(FilesIn(folder), kept);
  EXPECT_EQ(velna::testing::ReadFile(folder + "/" + third + ".rqmdownload"), "live");
  EXPECT_EQ(velna::testing::ReadFile(target), "");
  EXPECT_TRUE(run.harness.log.Count("Removed " + folder + "/" + other +
                                    ".lock: left by a run "
                                    "that has ended") > 0);
  live->Kill(SIGKILL);
  (void)live->Wait(60'000);
}

// A run into a folder every user may write (sticky, as /tmp is), as root.
class SharedFolderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stranger_ = velna::testing::SecondTestUserName();
    if (geteuid() != 0 || stranger_.empty()) {
      GTEST_SKIP() << "needs root and the second test user velnatest2";
    }
  }

  // A run whose download is done at once, into a shared folder in its
  // sandbox, with the name of its download there.
  struct SharedRun {
    SharedRun() : run(Settings(clock, sessions, random)) {
      sessions.writeFiles = true;
      folder = MakeSharedStickyFolder(run.harness.sandbox.root(), "shared");
      run.harness.config.setProductDownloadLocation(folder);
      run.folder = folder;
      base = PackageDownloadName(run.package());
    }

    // Runs it to its end: no error, the download taken under `taken`, and
    // in the folder the package, the scripted download's partial file and
    // record, and `others`.
    void expectTheRunLandsThePackage(const std::string& taken,
                                     std::vector<std::string> others = {}) {
      run.start();
      run.finish();
      EXPECT_TRUE(run.errors().empty());
      ASSERT_EQ(sessions.records().size(), 1u);
      EXPECT_EQ(sessions.records()[0].input.assetInfo.targetFileName, taken);
      others.insert(others.end(),
                    {"VelnaKit.zip", taken + ".rqmdownload", taken + ".rqmdownload.rqmd"});
      std::sort(others.begin(), others.end());
      EXPECT_EQ(FilesIn(folder), others);
    }

    static PackageDownloadSettings Settings(testing::FakeClock& clock,
                                            ScriptedSessions& sessions, RandomSource& random) {
      PackageDownloadSettings settings = ScriptedSettings(clock, sessions);
      settings.random = &random;
      return settings;
    }

    testing::FakeClock clock;
    ScriptedSessions sessions{{{{kDone, 0, 100}}}};
    testing::FixedRandom random{0xab};
    PackageRun run;
    std::string folder;
    std::string base;
  };

  // Makes `path` (which this test made) the stranger's.
  void Theirs(const std::string& path) const {
    const struct passwd* account = getpwnam(stranger_.c_str());
    ASSERT_NE(account, nullptr);
    ASSERT_EQ(lchown(path.c_str(), account->pw_uid, account->pw_gid), 0) << path;
  }

  std::string stranger_;
};

// Another user's files at a download's names take nothing from a root run
// but those names: lock files at every working name, each held by a live
// process, and a file, a link and a FIFO at the download's own names, are
// passed over and left as they are (the link not followed), and the
// package lands. What root had at a name passed over (its partial file
// there) stays too: the run does not hold that name, and only a run that
// holds a name removes its files.
TEST_F(SharedFolderRunTest, AnotherUsersFilesAtTheDownloadsNamesAreLeftAndThePackageLands) {
  struct Case {
    const char* what;
    int takenNumber;  // the working name the run takes
  };
  for (const Case& c : {Case{"their lock files at every working name, held", 17},
                        Case{"their file, link and FIFO at the download's own names", 2}}) {
    SCOPED_TRACE(c.what);
    SharedRun shared;
    const std::string& folder = shared.folder;
    const std::string& base = shared.base;
    velna::testing::TempDir elsewhere;
    const std::string victim = elsewhere.WriteFile("victim", "not to be touched");
    std::vector<std::string> theirs;
    std::unique_ptr<velna::testing::ChildProcess> holder;
    if (c.takenNumber == 17) {
      theirs = LockPaths(folder, base, 16);
      std::vector<std::string> refused;
      holder = HoldAsAnotherUser(stranger_, theirs, OthersHold::kSharedFlock, &refused);
      ASSERT_TRUE(refused.empty());
      // Root's partial file of a name now passed over.
      WriteText(folder + "/" + base + ".rqmdownload", "root's, left");
    } else {
      const std::string path = folder + "/" + base;
      WriteText(path, "theirs");
      ASSERT_EQ(symlink(victim.c_str(), (path + ".rqmdownload").c_str()), 0);
      ASSERT_EQ(mkfifo((path + ".rqmdownload.rqmd").c_str(), 0600), 0);
      theirs = {path, path + ".rqmdownload", path + ".rqmdownload.rqmd"};
    }
    std::vector<std::pair<std::string, struct stat>> before;
    for (const std::string& path : theirs) {
      if (c.takenNumber != 17) Theirs(path);
      struct stat info {};
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      before.emplace_back(path, info);
    }

    std::vector<std::string> kept;
    for (const std::string& path : theirs) kept.push_back(path.substr(folder.size() + 1));
    if (c.takenNumber == 17) kept.push_back(base + ".rqmdownload");
    shared.expectTheRunLandsThePackage(base + "-" + std::to_string(c.takenNumber), kept);
    for (const auto& [path, info] : before) {
      struct stat after {};
      ASSERT_EQ(lstat(path.c_str(), &after), 0) << path;
      EXPECT_EQ(after.st_ino, info.st_ino) << path;
      EXPECT_EQ(after.st_uid, info.st_uid) << path;
    }
    EXPECT_EQ(velna::testing::ReadFile(victim), "not to be touched");
    EXPECT_GT(shared.run.harness.log.Count("Another user's files take "), 0);
  }
}

// Another user's files at every working name a run looks at (empty files,
// which anyone can make in a shared folder: the names follow from the
// package, and show as soon as any run starts) do not stop a root run: it
// works on a name drawn at random, lands the package and leaves their files
// as they are.
TEST_F(SharedFolderRunTest, AnotherUsersFilesAtEveryWorkingNameGiveANameDrawnAtRandom) {
  SharedRun shared;
  const std::vector<std::string> theirs = LockPaths(shared.folder, shared.base, 1024);
  std::vector<std::string> kept;
  for (const std::string& path : theirs) {
    WriteText(path, "");
    Theirs(path);
    kept.push_back(path.substr(shared.folder.size() + 1));
  }
  const struct passwd* account = getpwnam(stranger_.c_str());
  ASSERT_NE(account, nullptr);

  shared.expectTheRunLandsThePackage(shared.base + "-abababababababab", kept);
  for (const std::string& path : theirs) {
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, account->pw_uid) << path;
    EXPECT_EQ(info.st_size, 0) << path;
  }
  EXPECT_EQ(shared.run.harness.log.Count("a name drawn at random"), 1);
  EXPECT_EQ(shared.run.harness.log.Count("No working name of this package"), 0);
}

// A killed run's partial download goes on in the next run whatever another
// user does to the lock file the killed run left: that user cannot open it
// (so neither hold it); one left open to others by runs before lock files
// were private is replaced when another user holds it with a shared flock;
// when they hold it with a read lock (which keeps every run's lock out), the
// name is passed over and the partial download stays: a lock the run cannot
// take may be a live run's, and only a run that holds a name removes its
// files.
TEST_F(SharedFolderRunTest,
       AKilledRunsPartialDownloadIsResumedOrRemovedWhateverAnotherUserHolds) {
  struct Case {
    const char* what;
    bool openToOthers;  // the lock file was left 0644
    OthersHold hold;    // how the other user holds it
    bool theyHoldIt;    // they can
    bool resumed;       // the run works on the killed run's name
  };
  const Case cases[] = {
      {"the killed run's own lock file", false, OthersHold::kSharedFlock, false, true},
      {"a lock file open to others, held with a shared flock", true, OthersHold::kSharedFlock,
       true, true},
      {"a lock file open to others, held with a read lock", true, OthersHold::kReadLock, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedRun shared;
    const std::string& folder = shared.folder;
    const std::string& base = shared.base;
    const std::string lock = folder + "/" + DownloadSlot::LockFileName(base);
    if (c.openToOthers) {
      WriteText(lock, "");
      ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    } else {
      auto killed = HoldInAnotherProcess(folder, base);
      killed->Kill(SIGKILL);
      (void)killed->Wait(60'000);
    }
    WriteText(folder + "/" + base + ".rqmdownload", "partial");
    WriteText(folder + "/" + base + ".rqmdownload.rqmd", "record");
    std::vector<std::string> refused;
    auto holder = HoldAsAnotherUser(stranger_, {lock}, c.hold, &refused);
    EXPECT_EQ(refused.empty(), c.theyHoldIt);

    // Held with a read lock, the old lock file stays, and so does the
    // partial download beside it.
    shared.expectTheRunLandsThePackage(
        c.resumed ? base : base + "-2",
        c.resumed
            ? std::vector<std::string>{}
            : std::vector<std::string>{DownloadSlot::LockFileName(base), base + ".rqmdownload",
                                       base + ".rqmdownload.rqmd"});
  }
}

TEST(PackageDownloadThreadTest, AProxyErrorWhilePausedAsksTheUserThenResumes) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kPaused, -8, 30}, {kRunning, 0, 60}, {kDone, 0, 100}}});
  sessions.writeFiles = true;
  PackageRun run(ScriptedSettings(clock, sessions));
  // Credentials entered while the error is shown go into the resumed download.
  run.onError = [&run] { run.harness.config.setValue("proxyUserName", "walden"); };
  run.start({"retryClicked"});
  run.finish();
  EXPECT_EQ(run.errors(), (std::vector<std::pair<std::string, std::string>>{{"124", "true"}}));
  const auto records = sessions.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].resumes, 1);
  EXPECT_EQ(records[0].preferences, 1);
  EXPECT_EQ(records[0].lastPreferences.proxyUserName, "walden");
  EXPECT_EQ(records[0].input.preferences.singleStream, 0);
  EXPECT_EQ(records[0].input.preferences.maxStreamBytes, 1000u);
  EXPECT_EQ(records[0].input.assetInfo.targetFileName.rfind("VelnaPackage-", 0), 0u);
  EXPECT_EQ(records[0].input.assetInfo.workflowType, 1u);
  EXPECT_EQ(records[0].input.assetInfo.assetSize, 1000u);
  EXPECT_TRUE(run.harness.log.Count("Resuming package download") > 0);
  const std::vector<int> states = run.harness.statesRun();
  EXPECT_EQ(std::count(states.begin(), states.end(), 32), 1);
}

TEST(PackageDownloadThreadTest, AFailedRenameIsAnErrorNotSuccess) {
  testing::FakeClock clock;
  // Done, but the downloaded file is not there to be moved.
  ScriptedSessions sessions({{{kDone, 0, 100}}});
  PackageRun run(ScriptedSettings(clock, sessions));
  run.start();
  run.finish();
  EXPECT_EQ(run.errors(), (std::vector<std::pair<std::string, std::string>>{{"116", "false"}}));
  for (const std::string& name : run.harness.names(kView))
    EXPECT_NE(name, "showDownloadFinishScreen");
}

TEST(PackageDownloadThreadTest, ASessionThatDoesNotStartShows113WithoutARepeat) {
  testing::FakeClock clock;
  ScriptedSessions sessions({{{kDone, 0, 100}}});
  PackageDownloadSettings settings = ScriptedSettings(clock, sessions);
  class Refusing : public PackageDownloadSession {
   public:
    int32_t initialize(const PDMInputStruct&) override { return -10; }
    int32_t startWorkflow() override { return 0; }
    int32_t resumeWorkflow() override { return 0; }
    int32_t closeWorkflow() override { return 0; }
    int32_t setDownloadPreference(const DLEPrefStruct&) override { return 0; }
    int32_t getCurrentProgress(PDMProgressStruct&) override { return 0; }
    int32_t getCurrentError(PDMErrorStruct&) override { return 0; }
  };
  settings.makeSession = [] { return std::make_unique<Refusing>(); };
  PackageRun run(std::move(settings));
  run.start();
  run.finish();
  EXPECT_EQ(run.errors(), (std::vector<std::pair<std::string, std::string>>{{"113", "false"}}));
  EXPECT_TRUE(run.harness.log.Count("Failed to initialize download engine") > 0);
}

}  // namespace
}  // namespace velna::workflow_testing
