// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestUtil.h"

using namespace nettest;

namespace {

// Each byte is 'a' + (7i + seed) mod 26, so a lost, repeated or reordered piece changes the
// content. Seed 1, for example, begins "bipw".
std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// Fills the system's buffers of S until it takes nothing more, even after
// a pause.
std::size_t FillSystemBuffers(TCustomWSocket& S) {
    // send writes the descriptor directly, past TWSocket's queue, which is why the queue is still
    // empty afterwards.
    std::string chunk(4096, '#');
    std::size_t total = 0;
    // A round ends when send would block. After a 20 ms pause, a round that adds nothing stops the
    // filling. The round > 0 check forces at least two rounds, and there are never more than 50.
    for (int round = 0; round < 50; ++round) {
        std::size_t before = total;
        for (;;) {
            ssize_t n = ::send(S.HSocket(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (round > 0 && total == before) break;
        RunFor(20);
    }
    return total;
}

// A TWSocket on the accepting side of a connection whose system buffers are
// small on both ends, so they fill quickly.
int OpenSmallBuffered(TCustomWSocket& S, RawListener& L) {
    // The client's receive buffer is set to 4096 before connecting and the server's send buffer
    // after accepting. Few bytes fit in flight, and sends stop quickly.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(L.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int fd = ::accept4(L.fd, nullptr, nullptr, SOCK_CLOEXEC);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    S.SetHSocket(fd);
    return client;
}

// Each queued block is listed as (ReadPos, WritePos): how far it has been sent and how far it has
// been filled.
std::vector<std::pair<int, int>> Blocks(const TCustomWSocket& S) {
    std::vector<std::pair<int, int>> v;
    for (const auto& b : S.SendQueue()) v.emplace_back(b->ReadPos(), b->WritePos());
    return v;
}

}  // namespace

// With the system buffers full, Send queues everything. 3000 bytes fill blocks of 1460, 1460 and
// 80, and the next 100 go into the last block, making 180, rather than a new one. Draining leaves
// one empty block with WritePos 0, which the next send refills. The test runs with gather send off
// and on.
TEST(SendQueue, PacksBlocksWhileThePeerReadsNothingThenDrainsToOneKeptBlock) {
    for (bool gather : {false, true}) {
        SCOPED_TRACE(gather);
        WSocketSetGatherSend(gather);
        RawListener l;
        TWSocket s;
        int dataSent = 0;
        s.OnDataSent = [&](TCustomWSocket*, TWSocketError) { ++dataSent; };
        AcceptedPair ap;   // only closes the client at the end
        ap.client = OpenSmallBuffered(s, l);
        std::size_t filled = FillSystemBuffers(s);
        ASSERT_GT(filled, 0u);
        ASSERT_TRUE(s.SendQueue().empty());
        std::string a = Pattern(3000, 1), b = Pattern(100, 2);
        EXPECT_EQ(s.Send(a.data(), 3000), 3000);
        EXPECT_EQ(Blocks(s), (std::vector<std::pair<int, int>>{{0, 1460}, {0, 1460}, {0, 80}}));
        EXPECT_FALSE(s.AllSent());
        EXPECT_EQ(s.Send(b.data(), 100), 100);
        EXPECT_EQ(Blocks(s), (std::vector<std::pair<int, int>>{{0, 1460}, {0, 1460}, {0, 180}}));
        // The count is reset so only notifications that come after the drain are counted.
        dataSent = 0;

        // The peer reads in small pieces, so the system takes parts of blocks.
        std::string got;
        ASSERT_TRUE(RunUntil([&] {
            char buf[3001];
            ssize_t n;
            while ((n = ::recv(ap.client, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
            return got.size() >= filled + 3100 && s.AllSent();
        }));
        EXPECT_EQ(got.size(), filled + 3100);
        EXPECT_EQ(got.substr(filled), a + b);
        ASSERT_EQ(s.SendQueue().size(), 1u);   // one emptied block is kept for reuse
        EXPECT_EQ(s.SendQueue().front()->UnreadCount(), 0);
        EXPECT_EQ(s.SendQueue().front()->WritePos(), 0);
        ASSERT_TRUE(RunUntil([&] { return dataSent > 0; }));

        // The kept block is refilled from its start.
        EXPECT_EQ(s.SendText("again"), 5);
        EXPECT_EQ(s.SendQueue().size(), 1u);
        EXPECT_EQ(RawReadCount(ap.client, 5), "again");
    }
    // Gather send is a process-wide setting, so it is put back to true for the tests that follow.
    WSocketSetGatherSend(true);
}

// The pieces are 7777 * 9 = 69993 bytes, each queued from OnDataSent once the earlier ones are
// gone. The peer must get every byte in order, and OnSendData must report their total.
TEST(SendQueue, StreamArrivesWholeAndInOrderThroughPartialSends) {
    struct Case {
        bool gather;
        bool smallBuffers;   // the system takes only parts of blocks
        std::size_t size;
    } cases[] = {{false, false, 3u << 20}, {true, false, 3u << 20}, {false, true, 256u << 10}, {true, true, 256u << 10}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.gather) + " " + std::to_string(k.smallBuffers));
        WSocketSetGatherSend(k.gather);
        RawListener l;
        AcceptedPair ap;
        TWSocket s;
        const std::string data = Pattern(k.size + 123, 5);
        std::size_t queued = 0;
        long long reported = 0;
        s.OnSendData = [&](TCustomWSocket*, int n) { reported += n; };
        // Odd-sized pieces, each queued when the previous ones have gone.
        s.OnDataSent = [&](TCustomWSocket* x, TWSocketError) {
            if (queued >= data.size()) return;
            // The last piece is whatever remains. For 3 MiB + 123 = 3145851 bytes that is 44 full
            // pieces (3079692 bytes) and then 66159.
            std::size_t n = std::min<std::size_t>(7777 * 9, data.size() - queued);
            x->Send(data.data() + queued, static_cast<int>(n));
            queued += n;
        };
        if (k.smallBuffers)
            ap.client = OpenSmallBuffered(s, l);
        else
            ap.Open(s);
        s.OnDataSent(&s, 0);   // an adopted handle gets no write notification: start by hand
        std::string got;
        ASSERT_TRUE(RunUntil(
            [&] {
                char buf[1000];
                ssize_t n;
                while ((n = ::recv(ap.client, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    got.append(buf, static_cast<std::size_t>(n));
                return got.size() >= data.size();
            },
            30000));
        EXPECT_TRUE(got == data);
        EXPECT_EQ(reported, static_cast<long long>(data.size()));
    }
    WSocketSetGatherSend(true);
}

// Text sent from inside OnSendData is queued behind the bytes being reported, so the peer reads
// "first-second". The once flag stops the handler from sending again when "-second" itself is
// reported.
TEST(SendQueue, HandlerSendingInsideOnSendDataKeepsOrder) {
    AcceptedPair ap;
    TWSocket s;
    bool once = false;
    s.OnSendData = [&](TCustomWSocket* x, int) {
        if (!once) {
            once = true;
            x->SendText("-second");
        }
    };
    ap.Open(s);
    s.SendText("first");
    EXPECT_EQ(RawReadCount(ap.client, 12), "first-second");
}
