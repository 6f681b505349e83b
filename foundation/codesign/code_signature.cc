/*
 * Signs a file or folder with a detached CMS signature stored beside it, and verifies such a
 * signature. Both directions reduce the content to a text manifest of SHA-256 digests and names;
 * the signature covers that text, which verification rebuilds from the disk. Both must therefore
 * produce the same bytes for the same content, and a change to the header, line format, escaping
 * or sort order makes existing signatures fail. The certificate chain is checked separately, after
 * the content.
 */
#include "foundation/codesign/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/base/scoped_fd.h"
#include "foundation/codesign/internal/openssl_types.h"
#include "foundation/files/regular_file.h"

namespace velna::codesign {

namespace internal {

// Reports the oldest queued error and then empties the queue, so that leftovers do not turn up as
// the reason for a later failure.
std::string LastOpenSslError() {
  unsigned long code = ERR_get_error();
  std::string text = code == 0 ? "unknown error" : ERR_error_string(code, nullptr);
  ERR_clear_error();
  return text;
}

}  // namespace internal

namespace {

using namespace internal;  // NOLINT: the owners above

constexpr char kManifestHeader[] = "velna-codesign-manifest 1\n";
constexpr int kMaxDepth = 64;
// The signature file is small; anything much larger is not ours.
constexpr long kMaxSignatureBytes = 1 << 20;

std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Manifest names are printable: bytes below "!", "%" and DEL are written as
// "%XX", so a name can hold no blank or newline that would shift a field.
std::string EscapeName(const std::string& name) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // "a b" becomes "a%20b" and "%" itself becomes "%25", so two different names cannot escape to
    // the same text. Bytes from 0x80 up pass through unchanged.
    if (c <= ' ' || c == '%' || c == 0x7f) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Hashes from the descriptor's current position to the end in blocks of up to 64 KiB, so memory
// use does not grow with the file. `hex` is set only on success.
bool Sha256OfFd(int fd, std::string& hex) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(1 << 16);
  while (true) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
  hex = Hex(digest, length);
  return true;
}

std::string Sha256OfText(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(digest, length);
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Adds the lines of everything below the open folder `dirFd` (named
// `prefix`) to `lines`. Takes ownership of `dirFd`.
bool WalkFolder(int dirFd, const std::string& prefix, int depth,
                std::vector<std::string>& lines, std::string& error) {
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(dirFd));
  // Once fdopendir succeeds, the stream owns dirFd and closedir closes it; only after a failure
  // must it be closed by hand.
  if (!dir) {
    close(dirFd);
    error = "cannot read folder " + prefix;
    return false;
  }
  // The top folder has depth 0, so depth 64 is still read and 65 fails. Each level keeps its
  // folder open while its children are walked, so the limit also bounds open descriptors and
  // recursion.
  if (depth > kMaxDepth) {
    error = "folders nested too deep at " + prefix;
    return false;
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure. Only errno tells the two apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        error = "cannot read folder " + prefix;
        return false;
      }
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // This descriptor belongs to `dir` and must not be closed here. Names are resolved relative to
  // it, so the walk stays in this folder even if its path is renamed meanwhile.
  int fd = dirfd(dir.get());
  for (const std::string& name : names) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat info {};
    // Examines a link itself rather than its target, so links are recorded and not followed.
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = "cannot examine " + relative;
      return false;
    }
    if (S_ISLNK(info.st_mode)) {
      std::string target(4096, '\0');
      ssize_t length = readlinkat(fd, name.c_str(), target.data(), target.size());
      if (length < 0) {
        error = "cannot read link " + relative;
        return false;
      }
      target.resize(static_cast<size_t>(length));
      // The digest covers the target's path text: the line changes when the link points elsewhere,
      // not when the file it points to changes.
      lines.push_back("link " + Sha256OfText(target) + " " + EscapeName(relative));
    } else if (S_ISREG(info.st_mode)) {
      // The entry may have been replaced since fstatat: O_NOFOLLOW makes the open fail on a link,
      // and O_NONBLOCK keeps it from waiting on a FIFO.
      velna::ScopedFd file(
          openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      std::string hex;
      if (file.get() < 0 || !Sha256OfFd(file.get(), hex)) {
        error = "cannot read " + relative;
        return false;
      }
      lines.push_back("file " + hex + " " + EscapeName(relative));
    } else if (S_ISDIR(info.st_mode)) {
      // Folders get a line of their own, so adding or removing an empty one changes the manifest
      // too.
      lines.push_back("dir " + EscapeName(relative));
      int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        error = "cannot open folder " + relative;
        return false;
      }
      // The call takes over `child` and closes it whether it succeeds or fails.
      if (!WalkFolder(child, relative, depth + 1, lines, error)) return false;
    } else {
      // Sockets, FIFOs and devices fail the whole walk instead of being left out of the manifest
      // silently.
      error = "unsupported entry " + relative;
      return false;
    }
  }
  return true;
}

bool ReadWholeFile(const std::string& path, long limit, std::string& out) {
  // A FIFO at the signature's name is refused without blocking.
  return velna::ReadRegularFile(path, static_cast<size_t>(limit), out);
}

// Returns the subject's first common name as UTF-8. Without one, or when it cannot be converted,
// the whole subject on one line is used, cut to the buffer's size.
std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(
        &utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length >= 0) {
      std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
      OPENSSL_free(utf8);
      return name;
    }
  }
  char line[512];
  X509_NAME_oneline(subject, line, sizeof line);
  return line;
}

// A certificate that restricts its extended uses must list code signing among them.
bool LeafMaySignCode(X509* leaf) {
  uint32_t usage = X509_get_extended_key_usage(leaf);
  // UINT32_MAX means the certificate has no extended key usage at all.
  return usage == UINT32_MAX || (usage & XKU_CODE_SIGN) != 0;
}

}  // namespace

// "/opt/app/" and "/opt/app" both give "/opt/app.p7s". A folder's signature thus lies beside it
// and does not enter its own manifest.
std::string SignaturePathFor(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + ".p7s";
}

bool BuildManifest(const std::string& path, std::string& manifest, std::string& error) {
  // A link passed as `path` is followed, unlike links found inside a folder. O_NONBLOCK keeps a
  // FIFO from blocking the open before its type is checked.
  velna::ScopedFd top(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (top.get() < 0 || fstat(top.get(), &info) != 0) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<std::string> lines;
  if (S_ISREG(info.st_mode)) {
    std::string hex;
    if (!Sha256OfFd(top.get(), hex)) {
      error = "cannot read " + path;
      return false;
    }
    // A single file is listed as ".", so its name is not signed and it can be renamed together
    // with its signature.
    lines.push_back("file " + hex + " .");
  } else if (S_ISDIR(info.st_mode)) {
    // WalkFolder closes the descriptor it is given and `top` closes its own, so each needs a
    // separate one.
    int dirFd = dup(top.get());
    if (dirFd < 0 || !WalkFolder(dirFd, "", 0, lines, error)) {
      // WalkFolder describes its own failures; this text covers a failed dup.
      if (error.empty()) error = "cannot read folder " + path;
      return false;
    }
    // readdir promises no order, so the lines are sorted by name, the text after the last blank.
    // Escaping keeps blanks out of names, which makes that split exact: "dir a%20b" sorts as
    // "a%20b".
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.rfind(' ') + 1) < b.substr(b.rfind(' ') + 1);
    });
  } else {
    error = "not a file or folder: " + path;
    return false;
  }
  manifest = kManifestHeader;
  for (const std::string& line : lines) manifest += line + "\n";
  return true;
}

// Signs the manifest, writes the result to a temporary file and renames it into place, so a reader
// finds either the previous signature or the complete new one.
bool SignPath(const std::string& path, const std::string& keyPem, const std::string& certPem,
              const std::string& chainPem, std::string& error) {
  std::string manifest;
  if (!BuildManifest(path, manifest, error)) return false;
  Bio keyBio = MemoryBio(keyPem);
  Pkey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  Bio certBio = MemoryBio(certPem);
  Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!key || !cert) {
    error = "cannot read the key or the certificate: " + LastOpenSslError();
    return false;
  }
  // These certificates are embedded in the signature, where VerifyPath finds them when it builds
  // the chain.
  CertStack extra(sk_X509_new_null());
  Bio chainBio = MemoryBio(chainPem);
  while (X509* next = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(extra.get(), next);
  }
  ERR_clear_error();  // the end of the chain text reads as an error
  // CMS_DETACHED leaves the manifest out of the signature, and CMS_BINARY stops OpenSSL from
  // converting its line ends. VerifyPath passes CMS_BINARY too, so both digest the same bytes.
  Bio content = MemoryBio(manifest);
  Cms cms(
      CMS_sign(cert.get(), key.get(), extra.get(), content.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) {
    error = "signing failed: " + LastOpenSslError();
    return false;
  }
  std::string target = SignaturePathFor(path);
  // Lies in the target's folder because rename cannot cross file systems; the process id keeps
  // parallel processes apart.
  std::string temporary = target + ".tmp-" + std::to_string(getpid());
  {
    // O_EXCL fails if the name already exists, so no existing file is overwritten.
    velna::ScopedFd out(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
      error = "cannot create " + temporary + ": " + std::strerror(errno);
      return false;
    }
    Bio memory(BIO_new(BIO_s_mem()));
    // Will point into `memory`, so that BIO must live until the write is done.
    char* bytes = nullptr;
    long length = 0;
    // The order matters: `length` and `bytes` are set before write uses them, and a short write
    // counts as failure. fsync comes before the rename so that the final name does not appear
    // ahead of its data.
    bool written = i2d_CMS_bio(memory.get(), cms.get()) == 1 &&
                   (length = BIO_get_mem_data(memory.get(), &bytes)) > 0 &&
                   write(out.get(), bytes, static_cast<size_t>(length)) == length &&
                   fsync(out.get()) == 0;
    if (!written) {
      unlink(temporary.c_str());
      error = "cannot write " + temporary;
      return false;
    }
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    error = "cannot rename to " + target;
    return false;
  }
  return true;
}

// Checks the content against the signature first, then the single signer, then its certificate
// chain. `chain` is changed only after all checks have passed and then lists names from the signer
// up to the trust anchor.
bool VerifyPath(const std::string& path, const std::string& trustBundle,
                std::vector<std::string>& chain, std::string& error) {
  std::string signature;
  if (!ReadWholeFile(SignaturePathFor(path), kMaxSignatureBytes, signature)) {
    error = "no readable signature beside " + path;
    return false;
  }
  std::string manifest;
  if (!BuildManifest(path, manifest, error)) return false;

  // The store starts empty and receives only the bundle's certificates, so the system's default
  // roots play no part.
  Store store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), trustBundle.c_str()) != 1) {
    error = "cannot load the trust bundle " + trustBundle + ": " + LastOpenSslError();
    return false;
  }
  Bio signatureBio = MemoryBio(signature);
  Cms cms(d2i_CMS_bio(signatureBio.get(), nullptr));
  if (!cms) {
    error = "the signature is not a CMS structure: " + LastOpenSslError();
    return false;
  }
  Bio content = MemoryBio(manifest);
  // Every digest the signature lists must be one this system computes.
  // CMS_verify checks that too, but when it finds one it cannot compute it
  // loses the copy of the content it made; setting the digests up here
  // refuses such a signature first.
  BIO* digests = CMS_dataInit(cms.get(), content.get());
  if (digests == nullptr) {
    error =
        "the signature names a digest algorithm that cannot be computed: " + LastOpenSslError();
    return false;
  }
  // Free the digest filters set on the content, and keep the content.
  while (digests != nullptr && digests != content.get()) {
    // BIO_pop unlinks the filter and returns the one after it, so it has to run before the free.
    // The loop stops at `content`, which CMS_verify reads below.
    BIO* next = BIO_pop(digests);
    BIO_free(digests);
    digests = next;
  }
  // The content check is CMS_verify's; the certificate chain is built below
  // with code-signing rules rather than the S/MIME ones CMS_verify applies.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    error = "the signature does not match the content: " + LastOpenSslError();
    return false;
  }
  // Must follow CMS_verify, which matches each signer with its certificate.
  CertStack signers(CMS_get0_signers(cms.get()));
  // CMS_get0_signers hands out a stack of borrowed certificates.
  STACK_OF(X509)* borrowed = signers.release();
  int signerCount = borrowed ? sk_X509_num(borrowed) : 0;
  X509* leaf = signerCount == 1 ? sk_X509_value(borrowed, 0) : nullptr;
  // Frees only the stack; `leaf` stays valid because `cms` still owns the certificate.
  sk_X509_free(borrowed);
  if (leaf == nullptr) {
    error = "the signature must have exactly one signer";
    return false;
  }
  if (!LeafMaySignCode(leaf)) {
    error = "the signing certificate is not for code signing";
    return false;
  }
  // Embedded certificates only help to find a path. Trust comes from `store`, so a root shipped
  // inside the signature does not count.
  CertStack embedded(CMS_get1_certs(cms.get()));
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, embedded.get()) != 1) {
    error = "cannot set up the chain check";
    return false;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    error = std::string("untrusted certificate chain: ") +
            X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return false;
  }
  // Borrowed from `ctx`, so it is not freed here and must not outlive it.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  chain.clear();
  for (int i = 0; i < sk_X509_num(built); ++i)
    chain.push_back(CommonName(sk_X509_value(built, i)));
  return true;
}

}  // namespace velna::codesign
