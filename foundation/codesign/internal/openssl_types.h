/*
 * Wraps each OpenSSL object in a unique_ptr whose stateless deleter calls the matching OpenSSL
 * free function, so an object is released on every way out of a scope. A pointer taken over by an
 * OpenSSL call must be released from its owner first, or it is freed twice.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

// Owners of OpenSSL objects used by the code-signature layer.
namespace velna::codesign::internal {

struct BioFree {
  // Frees the whole chain, so a Bio that holds the head of a chain also owns the BIOs pushed
  // behind it.
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct CmsFree {
  void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct X509StackFree {
  // Frees the certificates as well as the stack, so a borrowed certificate needs its own reference
  // before it goes in.
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using CertStack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A memory BIO reading `text` (which must outlive it).
inline Bio MemoryBio(const std::string& text) {
  // The explicit length keeps embedded NUL bytes.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The last OpenSSL error as text (the queue is emptied).
std::string LastOpenSslError();

}  // namespace velna::codesign::internal
