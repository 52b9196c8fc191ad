// ScriptedServer: the TLS side. A fresh P-256 key and a certificate for IP 127.0.0.1 that is
// its own issuer (a CA certificate, so a client can take the one file as its trust anchor),
// an OpenSSL server context holding both, and the certificate as a PEM file in $TMPDIR.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/ScriptedServerImpl.h"

namespace kvxtest {
namespace {

// Takes the oldest error in this thread's OpenSSL queue, and the preset text stands when the queue
// is empty. It never returns, so callers must free what no smart pointer holds before calling it.
[[noreturn]] void fail(const std::string& what) {
    char text[256] = "no OpenSSL error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    throw std::runtime_error("scripted server TLS: " + what + ": " + text);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// The certificate is given as both issuer and subject, as it signs itself. The "hash" value is
// computed from its public key, so the key must be set before. X509_add_ext stores a copy, which
// is why the extension is freed on success as well; freeing null does nothing.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || !X509_add_ext(certificate, extension, -1)) {
        X509_EXTENSION_free(extension);
        fail(std::string("extension ") + value);
    }
    X509_EXTENSION_free(extension);
}

// The signature covers all other fields, so signing comes last.
std::unique_ptr<X509, CertificateFree> makeCertificate(EVP_PKEY* key) {
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!certificate) fail("X509_new");
    X509* c = certificate.get();
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // Version 2 is the encoding of X.509 v3, which extensions need. The certificate is valid from
    // an hour ago, which allows for a small clock difference, until a day ahead. The first failing
    // call skips the rest, and the number is freed before the result is looked at.
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c)) && X509_set_version(c, 2) &&
              X509_gmtime_adj(X509_getm_notBefore(c), -3600) && X509_gmtime_adj(X509_getm_notAfter(c), 86400) &&
              X509_set_pubkey(c, key);
    BN_free(number);
    // The name belongs to the certificate and is not freed here; X509_set_issuer_name copies it.
    X509_NAME* name = X509_get_subject_name(c);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("SelvarKit scripted server"), -1, -1, 0) &&
         X509_set_issuer_name(c, name);
    if (!ok) fail("certificate fields");
    addExtension(c, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(c, NID_ext_key_usage, "serverAuth");
    addExtension(c, NID_subject_key_identifier, "hash");
    // Clients that connect by address compare it with this entry, not with the common name.
    addExtension(c, NID_subject_alt_name, "IP:127.0.0.1");
    if (!X509_sign(c, key, EVP_sha256())) fail("X509_sign");
    return certificate;
}

// The certificate in a file of its own, made privately (mkstemp) where temporary files go.
std::string writeCertificate(X509* certificate) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/selvarkit-scripted-XXXXXX.pem";
    // The 4 is the length of ".pem", which must stay behind the X's. The call writes the chosen
    // name into path itself.
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) throw std::runtime_error("scripted server TLS: cannot make " + path);
    FILE* file = ::fdopen(fd, "w");
    bool ok = file && PEM_write_X509(file, certificate) == 1;
    // The close stands first so that it runs even when writing failed, and its result counts
    // because buffered bytes may be written only then. Once fdopen has succeeded, fclose closes
    // the descriptor too.
    ok = (file ? std::fclose(file) == 0 : ::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("scripted server TLS: cannot write " + path);
    }
    return path;
}

}  // namespace

ScriptedTLS::ScriptedTLS() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key) fail("EVP_EC_gen");
    auto certificate = makeCertificate(key.get());
    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
    if (!context) fail("SSL_CTX_new");
    // The context takes its own references, so the local key and certificate can go at the end of
    // the constructor.
    if (SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
        fail("certificate and key");
    // The connection's own code moves the bytes (ScriptedConnection.cpp): writes may be partial.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Last of the steps that can throw: the destructor does not run for an object whose
    // constructor threw, so a file made earlier could be left behind. After it the context is only
    // handed over.
    certificateFile_ = writeCertificate(certificate.get());
    context_ = context.release();
}

ScriptedTLS::~ScriptedTLS() {
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    if (!certificateFile_.empty()) ::unlink(certificateFile_.c_str());
}

}  // namespace kvxtest
