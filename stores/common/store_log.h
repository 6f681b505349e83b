#pragma once

// Levels of the stores' log lines (the utility layer's integers).
namespace velna::stores {

inline constexpr int kLogTrace = 10;
inline constexpr int kLogDebug = 20;
inline constexpr int kLogInfo = 30;
inline constexpr int kLogWarn = 40;
inline constexpr int kLogError = 50;
inline constexpr int kLogFatal = 60;

}  // namespace velna::stores
