#pragma once

#include <string>

// The views' record of the last error page shown for a product. Every product
// record embeds one, created cleared; only the views read or change it.
struct ViewErrorState {
  bool on = false;                     // an error page is saved
  bool offersRetryOrContinue = false;  // buttonKind is 1 or 2
  bool skipAllowed = false;
  std::string errorCode;
  std::string errorTitle;
  std::string errorType;
  std::string errorParam;
  std::string appendParamsAtEnd;
  std::string moreInfoLink;
  int buttonKind = 0;  // 1 retry, 2 continue, 3 learn more, else none
};
