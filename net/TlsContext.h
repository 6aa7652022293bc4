// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A server's TLS settings for its connections: certificate, key, TLS 1.2
// and 1.3 only, and a session cache so data connections resume the control
// connection's session. Made once, shared by every connection.

#include <memory>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;
struct ssl_session_st;

namespace dv {

class ETlsException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of the TLS library's last errors after What (and clears them).
std::string TlsErrorText(const std::string& What);

class TTlsContext {
public:
    // Throws ETlsException when a file cannot be read or the key does not
    // belong to the certificate.
    TTlsContext(const std::string& CertFile, const std::string& KeyFile);
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    ssl_ctx_st* Handle() const { return FCtx; }
    // The certificate's SHA-256 fingerprint, "AB:CD:..." as clients show it.
    const std::string& Fingerprint() const { return FFingerprint; }

private:
    ssl_ctx_st* FCtx = nullptr;
    std::string FFingerprint;
};

// Gives Session a random mark unless it has one; sessions resumed from it
// carry the mark (inside its tickets too).
void MarkTlsSession(ssl_session_st* Session);

// Writes a new self-signed certificate for CommonName and its key to the
// two files, each readable by the owner only. Each is written to a new
// temporary file beside it (never through a link planted there) and then
// renamed over the old one, so a failed write leaves the old files as they
// were. Throws ETlsException.
void MakeSelfSignedCertificate(const std::string& CertFile, const std::string& KeyFile,
                               const std::string& CommonName);

// The context of a server: CertFile and KeyFile, or, when both are empty,
// DefaultCert and DefaultKey, made self-signed for this host first when
// either is missing or the pair cannot be used (Made tells; Remade says the
// existing pair was replaced, and why). Throws ETlsException.
std::shared_ptr<TTlsContext> ServerTlsContext(const std::string& CertFile, const std::string& KeyFile,
                                              const std::string& DefaultCert, const std::string& DefaultKey,
                                              bool& Made, std::string* Remade = nullptr);

}  // namespace dv
