#pragma once

#include <string>
#include <vector>

// Detached CMS code signatures of files and bundles (folders).
//
// The signature of `<path>` lies beside it in `<path>.p7s` (DER CMS
// SignedData, detached). What is signed is a manifest of the content (see
// docs/platform.md): for a file one line with the SHA-256 of its bytes, for a
// folder one line per entry below it (folders, files with their SHA-256,
// symbolic links with the SHA-256 of their target text), sorted by path. So a
// changed byte, an added, removed or renamed file or a changed link all break
// the signature.
//
// Functions block while they hash; they keep no state and may run on any
// thread.
namespace velna::codesign {

// `path` without trailing "/" + ".p7s".
std::string SignaturePathFor(const std::string& path);

// Builds the manifest of the file or folder at `path` (a link at `path` itself
// is followed; links below it are recorded, never followed). False, with
// `error` set, when something cannot be read or a folder holds an entry that
// is neither file, folder nor link.
[[nodiscard]] bool BuildManifest(const std::string& path, std::string& manifest,
                                 std::string& error);

// Signs the manifest of `path` with the PEM private key and certificate and
// writes `<path>.p7s` (through a temporary file and a rename). `chainPem` may
// hold intermediate certificates to embed (empty for none).
[[nodiscard]] bool SignPath(const std::string& path, const std::string& keyPem,
                            const std::string& certPem, const std::string& chainPem,
                            std::string& error);

// Verifies the signature of `path` against the PEM root certificates in the
// file `trustBundle`: exactly one signer, the manifest of the content as it is
// now, and a certificate chain from the signer to a trusted root (a leaf with
// an extended key usage must allow code signing). On success `chain` holds the
// common names of the chain, leaf first, root last.
[[nodiscard]] bool VerifyPath(const std::string& path, const std::string& trustBundle,
                              std::vector<std::string>& chain, std::string& error);

}  // namespace velna::codesign
