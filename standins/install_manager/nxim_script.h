#pragma once

#include <map>
#include <string>

// The scripted outcomes of the stand-in install-manager library, so that
// tests and demos can produce every error path. The script is the file
// "NXIM.script.xml" beside the installed library (row 33 of the folder
// table + "NXBox"); without it every call succeeds. It is read when a
// workflow starts:
//
//   <NXIMScript startResult="0" endResult="0" journal="/path/of/journal">
//     <operation name="install" actionResult="0" steps="4" stepMillis="20"
//                failAt="2" failCode="8003" failDetail="E42" failLink=""
//                failParams="" failResumable="true" hang="false"
//                pauseAt="staged" pauseMillis="60000" pauseUntil=""
//                reportsDone="false"/>
//     <updateEnabled>true</updateEnabled>
//     <availableUpdate>...</availableUpdate>
//   </NXIMScript>
//
// An operation is named by its user action ("install", "update",
// "uninstall", "checkForUpdate", "launchApp"). Its steps report progress
// before the work; by default they do not wait (stepMillis 0). failAt reports the error at
// that step (once; a retry goes on); hang makes the operation ignore its
// cancel and end only with the workflow. pauseAt names a point of the
// operation's work ("opened": an install or update holds its stage and
// has not yet filled it; "staged": the new tree is complete beside the live
// folder; "swapped": it has taken the live folder's place, its records are
// not yet written; "marked": an uninstall has marked its records and chosen
// the removal name it moves the folder to, and has not moved it yet;
// "removing": an uninstall has marked its records and moved the folder
// aside) where it writes "pause|<point>" to the journal
// and waits pauseMillis (tests widen these windows to stop a run there).
// With pauseUntil, naming a file, it holds there instead until that file
// exists, however long that takes (pauseMillis, when given, then only
// bounds a hold that nobody releases): a test that acts while the
// operation stands at its point creates the file once it has acted, and
// no time window can close on it. A cancel ends neither wait.
// reportsDone makes the finished report say the work was done even when a
// cancel stopped it (a library whose report cannot be believed).
namespace nxim_standin {

struct OperationScript {
  int actionResult = 0;
  int steps = 4;
  int stepMillis = 0;
  int failAt = 0;  // 0: no scripted error
  int failCode = 0;
  std::string failDetail;
  std::string failLink;
  std::string failParams;
  bool failResumable = false;
  bool hang = false;
  std::string pauseAt;
  int pauseMillis = 0;
  std::string pauseUntil;  // the file whose appearance ends the pause
  bool reportsDone = false;
};

struct Script {
  int startResult = 0;
  int endResult = 0;
  std::string journal;
  std::map<std::string, OperationScript> operations;
  std::string updateEnabled = "true";
  std::string availableUpdate;

  // The script of `userAction`, or the defaults.
  OperationScript operation(const std::string& userAction) const;
};

// Reads the script file; the defaults when there is none or it does not
// parse.
Script LoadScript();

// Appends one line to the script's journal (when it names one).
void Journal(const Script& script, const std::string& line);

}  // namespace nxim_standin
