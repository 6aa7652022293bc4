// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/TlsContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/FileKind.h"

namespace dv {

std::string TlsErrorText(const std::string& What) {
    std::string text = What;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += text == What ? ": " : "; ";
        text += buf;
    }
    return text;
}

void MarkTlsSession(SSL_SESSION* Session) {
    void* data = nullptr;
    std::size_t len = 0;
    if (!Session || (SSL_SESSION_get0_ticket_appdata(Session, &data, &len) == 1 && data && len > 0)) return;
    unsigned char mark[16];
    if (RAND_bytes(mark, sizeof mark) == 1) SSL_SESSION_set1_ticket_appdata(Session, mark, sizeof mark);
}

namespace {
// Every ticket carries its session's mark.
int MarkTicket(SSL* Ssl, void*) {
    MarkTlsSession(SSL_get0_session(Ssl));
    return 1;
}

// The library's own choices for a received ticket.
SSL_TICKET_RETURN UseTicket(SSL*, SSL_SESSION*, const unsigned char*, std::size_t, SSL_TICKET_STATUS Status,
                            void*) {
    switch (Status) {
    case SSL_TICKET_SUCCESS: return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW: return SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT: return SSL_TICKET_RETURN_IGNORE_RENEW;
    default: return SSL_TICKET_RETURN_ABORT;
    }
}
}  // namespace

TTlsContext::TTlsContext(const std::string& CertFile, const std::string& KeyFile) {
    ERR_clear_error();
    FCtx = SSL_CTX_new(TLS_server_method());
    if (!FCtx) throw ETlsException(TlsErrorText("Cannot create the TLS context"));
    SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(FCtx, TLS1_3_VERSION);
    // Writes may be retried with the buffer moved (it lives in a queue); an
    // idle connection gives its record buffers back.
    SSL_CTX_set_mode(FCtx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_RELEASE_BUFFERS);
    // Kernel TLS where the system offers it: the kernel then encrypts
    // downloads sent from the page cache. The suites are AES-GCM first
    // (the fastest here, and the kernel takes them with TLS 1.2 and 1.3),
    // then ChaCha20 for processors without AES instructions; all AEAD with
    // ephemeral keys.
    SSL_CTX_set_options(FCtx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_ENABLE_KTLS);
    if (SSL_CTX_set_ciphersuites(FCtx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set_cipher_list(FCtx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
        std::string text = TlsErrorText("Cannot set the TLS cipher suites");
        SSL_CTX_free(FCtx);
        throw ETlsException(text);
    }
    static const unsigned char kContext[] = "dialvane-ftp";
    SSL_CTX_set_session_id_context(FCtx, kContext, sizeof kContext - 1);
    SSL_CTX_set_session_cache_mode(FCtx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_ticket_cb(FCtx, &MarkTicket, &UseTicket, nullptr);
    // Only regular files are read: the TLS library would wait without end on
    // a FIFO or read a device forever, and the server starts on the UI thread.
    for (const std::string* file : {&CertFile, &KeyFile}) {
        if (const TFileKind kind = FileKindOf(*file); kind != TFileKind::Unknown && kind != TFileKind::Regular) {
            SSL_CTX_free(FCtx);
            throw ETlsException("Cannot use the certificate \"" + CertFile + "\" with the key \"" + KeyFile +
                                "\": \"" + *file + "\" is not a regular file");
        }
    }
    if (SSL_CTX_use_certificate_chain_file(FCtx, CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FCtx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(FCtx) != 1) {
        std::string text = TlsErrorText("Cannot use the certificate \"" + CertFile + "\" with the key \"" + KeyFile + "\"");
        SSL_CTX_free(FCtx);
        throw ETlsException(text);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509* cert = SSL_CTX_get0_certificate(FCtx); cert && X509_digest(cert, EVP_sha256(), md, &len) == 1) {
        char hex[4];
        for (unsigned i = 0; i < len; ++i) {
            std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
            FFingerprint += hex;
        }
    }
}

TTlsContext::~TTlsContext() { SSL_CTX_free(FCtx); }

namespace {
// A file for the owner only, written through PEM_write into a new temporary
// file (O_EXCL|O_NOFOLLOW: nothing planted there is followed or reused) and
// renamed over path once complete.
template <class Write>
void WriteOwnerOnly(const std::string& path, Write write) {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned char r[6];
        if (RAND_bytes(r, sizeof r) != 1) break;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x.tmp", r[0], r[1], r[2], r[3], r[4], r[5]);
        temp = path + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw ETlsException("Cannot create \"" + path + "\": " + std::strerror(errno));
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw ETlsException("Cannot create \"" + path + "\"");
    }
    bool ok = write(f) == 1;
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw ETlsException(TlsErrorText("Cannot write \"" + path + "\""));
    }
}
}  // namespace

void MakeSelfSignedCertificate(const std::string& CertFile, const std::string& KeyFile,
                               const std::string& CommonName) {
    ERR_clear_error();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    struct Free {
        EVP_PKEY* k;
        X509* c;
        ~Free() {
            EVP_PKEY_free(k);
            X509_free(c);
        }
    } guard {key, cert};
    if (!key || !cert) throw ETlsException(TlsErrorText("Cannot make a key"));
    unsigned char serial[16];
    std::FILE* random = std::fopen("/dev/urandom", "rb");
    bool haveSerial = random && std::fread(serial, 1, sizeof serial, random) == sizeof serial;
    if (random) std::fclose(random);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = haveSerial && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) &&
              X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 86400) && X509_set_pubkey(cert, key) == 1;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(CommonName.c_str()), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    if (!ok) throw ETlsException(TlsErrorText("Cannot make a certificate"));
    WriteOwnerOnly(KeyFile, [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    WriteOwnerOnly(CertFile, [&](FILE* f) { return PEM_write_X509(f, cert); });
}

std::shared_ptr<TTlsContext> ServerTlsContext(const std::string& CertFile, const std::string& KeyFile,
                                              const std::string& DefaultCert, const std::string& DefaultKey,
                                              bool& Made, std::string* Remade) {
    Made = false;
    if (!CertFile.empty() || !KeyFile.empty()) return std::make_shared<TTlsContext>(CertFile, KeyFile);
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    struct stat st {};
    if (::stat(DefaultCert.c_str(), &st) == 0 && ::stat(DefaultKey.c_str(), &st) == 0) {
        // A pair this program made and cannot use now (cut short, damaged,
        // key and certificate apart) is made again rather than leaving TLS
        // unavailable until someone deletes it.
        try {
            return std::make_shared<TTlsContext>(DefaultCert, DefaultKey);
        } catch (const ETlsException& e) {
            if (Remade) *Remade = e.what();
        }
    }
    MakeSelfSignedCertificate(DefaultCert, DefaultKey, host);
    Made = true;
    return std::make_shared<TTlsContext>(DefaultCert, DefaultKey);
}

}  // namespace dv
