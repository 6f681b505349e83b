#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "testing/sandbox.h"
#include "testing/util_log_recorder.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/manager/workflow_state_handlers.h"

namespace velna::workflow_testing {

// One message as the router saw it.
struct Routed {
  int channel;
  std::string name;
  std::string data;
};

// The receiver of channel 0 in a test: a real view mediator, or a scripted
// view.
using ViewReceiver = std::function<void(const std::string& name, const std::string& data)>;

// The elevated helper of the tests, in this process: it takes the requests
// of channel 2 and answers each on its own thread (as the channel's listener
// thread would) with the scripted replies, through the router's channel 1.
class ScriptedHelper {
 public:
  using Replies = std::vector<std::pair<std::string, std::string>>;

  // Where the answers go: the user's workflow (channel 1 of its router).
  using Sink = std::function<void(const std::string& name, const std::string& data)>;

  ScriptedHelper();
  ~ScriptedHelper();
  ScriptedHelper(const ScriptedHelper&) = delete;
  ScriptedHelper& operator=(const ScriptedHelper&) = delete;

  // The replies to the next request of `name` (each later one gets the
  // default again); an empty list answers nothing.
  void script(const std::string& name, Replies replies);
  // Called by the router on the posting thread.
  void receive(const std::string& name, const std::string& data);
  // Ends the answering thread (pending answers are dropped).
  void stop();
  // Replaces where the answers go (call before the run starts).
  void setSink(Sink sink);
  // The default replies of a request name.
  static Replies DefaultReplies(const std::string& name);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Replies> queue_;
  std::map<std::string, std::deque<Replies>> scripts_;
  Sink sink_;
  bool stop_ = false;
  std::thread thread_;
};

// What the scripted state handlers do and have seen.
struct Script {
  // Results a handler returns, in order, instead of its default.
  std::map<HandlerId, std::deque<int>> results;
  // The operations of the message handling that were called, in order.
  std::vector<std::string> operations;
  std::mutex mutex;

  // Pops the next scripted result of `id`, or `fallback`.
  int next(HandlerId id, int fallback);
};

// State handlers that behave like the real ones where the tests need it:
// screens send their message to the view and wait for the user, helper
// steps send their request on channel 2 and wait for the helper, decisions
// return scripted results (network online, user signed in, notice shown by
// default), and the suite cursor moves over the selected products.
WorkflowStateHandlers ScriptedHandlers(Script& script);

// One user-side run in a sandbox: configuration, product list, gateway with
// a router that hands channel 0 to the view receiver, channel 1 to the
// manager and channel 2 to the scripted helper, and records everything.
class WorkflowHarness {
 public:
  explicit WorkflowHarness(int mode);
  ~WorkflowHarness();
  WorkflowHarness(const WorkflowHarness&) = delete;
  WorkflowHarness& operator=(const WorkflowHarness&) = delete;

  // Makes the manager with the scripted handlers (call after filling the
  // configuration and product list).
  WorkflowManager& makeManager(AnalyticsManager* analytics = nullptr);
  // Starts the manager's worker thread.
  void start();
  // Puts the scripted helper behind a real channel: a second gateway, the
  // helper's side, opened against this one over the named pipes; channel 2
  // goes out over the pipe, the helper's answers come back on the user
  // side's listener thread. False when the channel cannot be opened.
  [[nodiscard]] bool connectHelperOverPipes();
  // Posts one message through the router on this thread.
  void post(int channel, const std::string& name, const std::string& data = "");
  // Waits (generously) until the router has carried `name` on `channel`.
  bool waitFor(int channel, const std::string& name, int seconds = 60);
  // The messages of one channel, or of every channel (-1), in order.
  std::vector<Routed> routed(int channel = -1);
  std::vector<std::string> names(int channel);
  // The states whose handlers ran, in order, from the run's log.
  std::vector<int> statesRun();
  // Stops the helper, then removes the manager (joining its worker).
  void destroyManager();

  void setView(ViewReceiver view) { view_ = std::move(view); }
  // Called with each request to the helper (channel 2) on the thread that
  // posts it, before the helper gets it (call before the run starts).
  void setRequestObserver(ViewReceiver observer) { requestObserver_ = std::move(observer); }

  velna::testing::ScopedSandboxRoot sandbox;
  VORERaruz::testing::UtilLogRecorder log;
  ConfigXml config;
  ESDMetaData metaData{&config};
  MessageGateway gateway;
  ScriptedHelper helper;
  Script script;
  std::unique_ptr<WorkflowManager> manager;

 private:
  static void Route(int channel, const std::string& envelope);
  static void HelperRoute(int channel, const std::string& envelope);
  void route(int channel, const std::string& envelope);

  int mode_;
  ViewReceiver view_;
  ViewReceiver requestObserver_;
  std::unique_ptr<MessageGateway> helperGateway_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Routed> routed_;
};

// The answers a view gives to the screens of the tests at the workflow's
// level (the silent mediator's defaults, without its console and exit code),
// except the sign-in, which fails ("signInError") unless `overrides` say
// otherwise.
ViewReceiver AnsweringView(WorkflowHarness& harness,
                           std::map<std::string, std::string> overrides = {});

// Removes the semaphore sets of the workflow's lock ids that this sandbox's
// keys made (machine-wide mutex sets are never removed by their users).
void RemoveLockSets();

}  // namespace velna::workflow_testing
