/*
 * Tests the order and stop rule of the intercept list, then the calls that create and close
 * library references and download handles, and last how a handle behaves before, during and after
 * initialisation. Within a test the steps build on one another, so their order matters. Return
 * codes are mostly written as plain numbers, which fixes the values that clients see.
 */
#include "download_engine/intercept_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_engine/dle_api.h"

namespace {

// Logs each call and returns a fixed result. Several recorders write to one log by reference,
// which shows the order across objects; the log must outlive them.
class Recorder : public IDleIntercept {
 public:
  Recorder(std::string name, int result, std::vector<std::string>& log)
      : name_(std::move(name)), result_(result), log_(log) {}
  int execute(InterceptType kind, const void* payload, unsigned int size) override {
    log_.push_back(name_ + ":" + std::to_string(kind) + ":" + std::to_string(size) +
                   (payload ? ":p" : ":-"));
    return result_;
  }

 private:
  std::string name_;
  int result_;
  std::vector<std::string>& log_;
};

TEST(InterceptListTest, DispatchOrderResultsAndStop) {
  std::vector<std::string> log;
  Recorder a("a", 0, log), b("b", 3, log), stop("stop", -5, log), c("c", 0, log);
  InterceptList list;
  EXPECT_EQ(list.dispatch(IDleIntercept::kProgress, nullptr, 0), 0);

  list.add(IDleIntercept::kProgress, &a);
  list.add(IDleIntercept::kProgress, &b);
  list.add(IDleIntercept::kProgress, &b);  // twice for one kind
  list.add(IDleIntercept::kError, &a);
  DLEProgressStruct progress;
  // The 3 comes from b, the last to run; the 0 returned by a does not survive.
  EXPECT_EQ(list.dispatch(IDleIntercept::kProgress, &progress, sizeof progress), 3);
  // An entry holds name, kind, size and whether a payload came: "a:8:16:p" is a, called for kind 8
  // with 16 bytes and a payload. b appears twice because it was added twice, and the registration
  // of a for kError adds nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"a:8:16:p", "b:8:16:p", "b:8:16:p"}));

  log.clear();
  list.add(IDleIntercept::kSegmentReceived, &stop);
  list.add(IDleIntercept::kSegmentReceived, &c);
  EXPECT_EQ(list.dispatch(IDleIntercept::kSegmentReceived, nullptr, 0), -5);
  // c was registered after stop and left no entry, so the -5 kept it from running.
  EXPECT_EQ(log, (std::vector<std::string>{"stop:2:0:-"}));
  EXPECT_FALSE(list.hasAny(IDleIntercept::kStart));
}

TEST(DleApiTest, LibraryReferenceAndHandleLifetime) {
  DLELibRef* ref = nullptr;
  DLEFileDownloader* handle = nullptr;
  // A handle needs a library reference first; with ref still null the call fails with -3.
  EXPECT_EQ(createFileDownloader(&ref, &handle), -3);
  ASSERT_EQ(createDLELibRef(&ref), 0);
  DLELibRef* const first = ref;
  // A second create must not overwrite a pointer already held: it returns 30 and ref keeps its
  // value.
  EXPECT_EQ(createDLELibRef(&ref), 30);
  EXPECT_EQ(ref, first);
  ASSERT_EQ(createFileDownloader(&ref, &handle), 0);
  DLEFileDownloader* const made = handle;
  EXPECT_EQ(createFileDownloader(&ref, &handle), 30);
  EXPECT_EQ(handle, made);
  EXPECT_EQ(closeFileDownloader(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  // Closing sets the caller's pointer to null, so a repeated close is refused with -3.
  EXPECT_EQ(closeFileDownloader(&handle), -3);
  EXPECT_EQ(releaseDLELibRef(&ref), 0);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(releaseDLELibRef(&ref), -3);
}

TEST(DleApiTest, HandleOperationsByState) {
  DLEFileDownloader handle;
  DLEErrorStruct error;
  // Before init a preference is refused with -4, while the error record carries a code of its own,
  // -10.
  EXPECT_EQ(handle.setPreference(DLEPrefStruct()), -4);
  handle.getErrorState(error);
  EXPECT_EQ(error.errorCode, -10);
  EXPECT_EQ(error.message, "download yet not initialized");
  EXPECT_EQ(error.resumable, 1);

  // A null intercept still returns 0; the error record is where the client learns of it.
  EXPECT_EQ(handle.addDLEIntercept(IDleIntercept::kProgress, nullptr), 0);
  handle.getErrorState(error);
  EXPECT_EQ(error.message, "target object is null");

  DLEInputStruct input;
  EXPECT_EQ(handle.init(input), -1);
  input.serverfullpath = "http://127.0.0.1:1/dir/";
  // This address ends in "/" and no target name is given, so there is no file name to use.
  EXPECT_EQ(handle.init(input), -1);
  input.serverfullpath = "https://cdn.test:8443/dir/file.zip";
  ASSERT_EQ(handle.init(input), 0);
  EXPECT_EQ(handle.init(input), 30);
  EXPECT_EQ(handle.settings().port, 8443u);

  DLEPrefStruct prefs;
  prefs.segmentSize = 1000;
  EXPECT_EQ(handle.setPreference(prefs), 0);
  // The 1000 is accepted but not kept as given: the stored segment size is 65536.
  EXPECT_EQ(handle.settings().segmentSize, 65536u);

  std::vector<std::string> log;
  Recorder recorder("r", 0, log);
  EXPECT_EQ(handle.addDLEIntercept(IDleIntercept::kStart, &recorder), 0);
  EXPECT_EQ(handle.dispatch(IDleIntercept::kStart, nullptr, 0), 0);
  EXPECT_EQ(log.size(), 1u);

  EXPECT_EQ(handle.stop(), 0);
  EXPECT_FALSE(handle.isInitialised());
  EXPECT_EQ(handle.init(input), 0);  // a stopped handle may start over
}

// An input that init refuses leaves its reason in the error record, for the
// client to report: the invalid-parameter error, which a corrected input
// can get past.
TEST(DleApiTest, RefusedInputLeavesTheInvalidParameterError) {
  struct Case {
    const char* what;
    const char* url;
    const char* name;
  } cases[] = {
      {"empty address", "", "x"},
      {"no file name in the address", "http://127.0.0.1:1/dir/", ""},
      {"a name that is a path", "http://127.0.0.1:1/f.zip", "../f.zip"},
      {"no host", "http://", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle per case, so the error record can only stem from this init.
    DLEFileDownloader handle;
    DLEInputStruct input;
    input.serverfullpath = c.url;
    input.targetFileName = c.name;
    EXPECT_EQ(handle.init(input), -1);
    EXPECT_FALSE(handle.isInitialised());
    DLEErrorStruct error;
    EXPECT_EQ(handle.getErrorState(error), 0);
    EXPECT_EQ(error.errorCode, -10);
    EXPECT_EQ(error.message, "Input parameter structure contains invalid values as preference");
    EXPECT_EQ(error.extendedCode, 0u);
    EXPECT_EQ(error.resumable, 1);
  }
}

}  // namespace
