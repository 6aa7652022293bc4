// SPDX-License-Identifier: GPL-3.0-or-later
// A file sent through the TLS socket's SendFile to a real TLS client on
// loopback: it arrives whole and ends with close_notify, over TLS 1.2 and
// 1.3, from the start and from an offset; and kernel TLS takes over exactly
// where the system offers it (elsewhere the socket encrypts block by block).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "NetTestUtil.h"
#include "net/TlsWSocket.h"

using namespace dv;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = "/tmp/dv-tls-XXXXXX";
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

// What a blocking TLS client read until the server ended the connection.
struct ClientResult {
    std::string data;
    bool handshake = false;
    bool cleanEnd = false;   // close_notify came
};

ClientResult ReadAll(int Port, int MaxVersion) {
    ClientResult r;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);   // the test's self-signed certificate
    SSL_CTX_set_max_proto_version(ctx, MaxVersion);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(Port));
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL_set_fd(ssl, fd);
        r.handshake = SSL_connect(ssl) == 1;
        char buf[65536];
        int n = 0;
        while (r.handshake && (n = SSL_read(ssl, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<std::size_t>(n));
        r.cleanEnd = r.handshake && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return r;
}

}  // namespace

TEST(TlsSocket, SendFileDeliversTheFileWithOrWithoutKernelTls) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    MakeSelfSignedCertificate(dir.path + "/c.pem", dir.path + "/k.pem", "localhost");
    auto context = std::make_shared<TTlsContext>(dir.path + "/c.pem", dir.path + "/k.pem");

    // Several blocks and a ragged end.
    std::string content(3 * 1024 * 1024 + 4321, '\0');
    std::mt19937 rng(7);
    for (char& c : content) c = static_cast<char>(rng());
    std::string path = dir.path + "/file.bin";
    int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(wfd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(wfd);

    struct Case {
        int maxVersion;
        long long offset;
    };
    for (Case c : {Case{TLS1_3_VERSION, 0}, Case{TLS1_2_VERSION, 0}, Case{TLS1_3_VERSION, 70001}}) {
        SCOPED_TRACE("version " + std::to_string(c.maxVersion) + " offset " + std::to_string(c.offset));
        nettest::RawListener listener;
        ClientResult result;
        std::atomic<bool> clientDone{false};
        std::thread client([&] {
            result = ReadAll(listener.port, c.maxVersion);
            clientDone = true;
        });
        int fd = listener.Accept();
        ASSERT_GE(fd, 0);
        int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        TTlsWSocket s;
        s.LingerOnOff = wsLingerOff;   // a graceful close: what the system holds still goes out
        s.SetHSocket(fd);
        s.StartTls(context, false);
        long long offset = c.offset;
        bool ended = false, sawKernelTls = false;
        auto pump = [&] {
            for (;;) {
                int n = s.SendFile(file, offset, 256 * 1024);
                if (n > 0) {
                    sawKernelTls = sawKernelTls || s.KernelTls();
                    continue;
                }
                if (n < 0 && s.LastError() == 10035) return;   // OnDataSent brings the next call
                ended = true;
                s.CloseLater();
                return;
            }
        };
        s.OnDataSent = [&](TCustomWSocket*, TWSocketError) {
            if (!ended) pump();
        };
        pump();
        bool finished = nettest::RunUntil([&] { return clientDone.load(); }, 30000);
        if (!finished) s.Abort();
        client.join();
        ::close(file);
        ASSERT_TRUE(finished);
        EXPECT_TRUE(result.handshake);
        EXPECT_TRUE(result.cleanEnd);
        EXPECT_EQ(offset, static_cast<long long>(content.size()));
        EXPECT_TRUE(result.data == content.substr(static_cast<std::size_t>(c.offset)))
            << "received " << result.data.size() << " bytes";
        // The kernel encrypts exactly where it can (AES-GCM is chosen, which
        // it takes); elsewhere the socket does.
        EXPECT_EQ(sawKernelTls, TTlsLayer::SystemOffersKernelTls());
    }
}

// A certificate or key named by a FIFO or a device is refused at once: read,
// it would hold the server (and the program's one thread) without end.
TEST(TlsSocket, ContextRefusesFilesThatAreNotRegular) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string cert = dir.path + "/c.pem", key = dir.path + "/k.pem", fifo = dir.path + "/fifo";
    MakeSelfSignedCertificate(cert, key, "localhost");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case { std::string cert, key, named; };
    for (const Case& c : {Case{fifo, key, fifo}, Case{cert, fifo, fifo}, Case{cert, "/dev/zero", "/dev/zero"},
                          Case{dir.path, key, dir.path}}) {
        try {
            TTlsContext context(c.cert, c.key);
            ADD_FAILURE() << c.named << " was taken";
        } catch (const ETlsException& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + c.named + "\" is not a regular file"), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(TTlsContext(cert, key));
}
