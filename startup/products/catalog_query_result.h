#pragma once

namespace velna::catalog {

// How the catalog step of the VAD install ended.
enum class CatalogQueryResult {
  // A catalog was downloaded and read, whatever it offered.
  kRead,
  // A catalog was downloaded but could not be read (not a catalog, empty,
  // too large): it counted as an empty one and resolved nothing.
  kUnreadable,
  // No catalog came (the download failed, was refused or timed out), or none
  // could be asked for: nothing changed.
  kNotDownloaded,
  // The calling thread's stop flag (the run's cancel) ended the download:
  // nothing changed.
  kCancelled,
};

}  // namespace velna::catalog
