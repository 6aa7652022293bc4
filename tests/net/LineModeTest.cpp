// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetTestUtil.h"

using namespace nettest;

namespace {

// A line-mode socket on the server side of a connection with a raw peer.
struct LineFixture {
    AcceptedPair ap;
    TWSocket s;
    std::vector<std::string> lines;   // what each OnDataAvailable read
    // This is the buffer size the fixture's own handler passes to Receive.
    int readSize = 4096;
    LineFixture() {
        // Line mode is on before Open adopts the handle, so even the first bytes received are
        // split into lines.
        s.SetLineMode(true);
        s.OnDataAvailable = [this](TCustomWSocket* x, TWSocketError) {
            std::string buf(static_cast<std::size_t>(readSize), '\0');
            // In line mode Receive hands out bytes of the current complete line only, so with a
            // large enough buffer each event adds one whole line.
            int n = x->Receive(buf.data(), readSize);
            if (n > 0) lines.push_back(buf.substr(0, static_cast<std::size_t>(n)));
        };
    }
    void Open() { ap.Open(s); }
    void Send(const std::string& d) { RawSendAll(ap.client, d); }
};

}  // namespace

// A CR without its LF is held: "AB\r" leaves 3 bytes in the line buffer and fires nothing. Only
// the LF completes the "\r\n" line end and empties the buffer.
TEST(LineMode, LineEndSplitBetweenTwoReads) {
    LineFixture f;
    f.Open();
    f.Send("AB\r");
    ASSERT_TRUE(RunUntil([&] { return f.s.LineBufferCount() == 3; }));
    EXPECT_TRUE(f.lines.empty());
    f.Send("\n");
    ASSERT_TRUE(RunUntil([&] { return !f.lines.empty(); }));
    EXPECT_EQ(f.lines, std::vector<std::string>{"AB\r\n"});
    EXPECT_EQ(f.s.LineBufferCount(), 0);
}

// "part" has no line end, so its 4 bytes stay buffered while the two full lines fire as two events
// in arrival order. RunFor shows that no third event follows.
TEST(LineMode, TwoLinesInOneReadComeAsTwoEventsInOrder) {
    LineFixture f;
    f.Open();
    f.Send("one\r\ntwo\r\npart");
    ASSERT_TRUE(RunUntil([&] { return f.lines.size() == 2; }));
    RunFor(20);
    EXPECT_EQ(f.lines, (std::vector<std::string>{"one\r\n", "two\r\n"}));
    EXPECT_EQ(f.s.LineBufferCount(), 4);
}

// A 2-byte Receive takes a line in pieces, and the event fires again for the rest. RcvdCount gives
// only what remains of the current line, not the bytes after it: "abc\r\n" gives 5, 3, 1, then
// "xy\r\n" gives 4, 2.
TEST(LineMode, SmallReadsTakeOneLineInSeveralCalls) {
    LineFixture f;
    f.readSize = 2;
    std::vector<int> pending;
    f.s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
        pending.push_back(x->RcvdCount());   // the rest of the line still to read
        char buf[2];
        int n = x->Receive(buf, 2);
        f.lines.emplace_back(buf, static_cast<std::size_t>(n));
    };
    f.Open();
    f.Send("abc\r\nxy\r\n");
    ASSERT_TRUE(RunUntil([&] { return f.lines.size() == 5; }));
    EXPECT_EQ(f.lines, (std::vector<std::string>{"ab", "c\r", "\n", "xy", "\r\n"}));
    EXPECT_EQ(pending, (std::vector<int>{5, 3, 1, 4, 2}));
}

// With LineEnd set to "\n", a bare LF ends a line, and ReceiveText inside the handler returns that
// one line with its end.
TEST(LineMode, ReceiveTextInsideTheHandlerIsExactlyTheLine) {
    LineFixture f;
    f.s.LineEnd = "\n";
    f.s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) { f.lines.push_back(x->ReceiveText()); };
    f.Open();
    f.Send("first\nsecond\n");
    ASSERT_TRUE(RunUntil([&] { return f.lines.size() == 2; }));
    EXPECT_EQ(f.lines, (std::vector<std::string>{"first\n", "second\n"}));
}

// Eleven bytes without an end exceed LineLimit 10, so OnLineLimitExceeded fires once with 11 and
// clearData preset to true. Leaving it true drops the bytes, so the later "\r\n" is a line of its
// own. Setting it false keeps them, and the line becomes "0123456789A\r\n".
TEST(LineMode, LineLimit) {
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear);
        LineFixture f;
        f.s.LineLimit = 10;
        std::vector<int> exceeded;
        f.s.OnLineLimitExceeded = [&](TCustomWSocket*, int len, bool& clearData) {
            exceeded.push_back(len);
            EXPECT_TRUE(clearData);
            clearData = clear;
        };
        f.Open();
        f.Send("0123456789A");
        ASSERT_TRUE(RunUntil([&] { return !exceeded.empty(); }));
        EXPECT_EQ(exceeded, std::vector<int>{11});
        EXPECT_EQ(f.s.LineBufferCount(), clear ? 0 : 11);
        f.Send("\r\n");
        ASSERT_TRUE(RunUntil([&] { return !f.lines.empty(); }));
        EXPECT_EQ(f.lines.front(), clear ? "\r\n" : "0123456789A\r\n");
    }
}

// LineEdit applies a backspace to the previous byte and widens a tab with spaces to the next
// multiple of eight. "abc" is at column 3, so the tab becomes 5 spaces, and a lone tab becomes 8.
// LineEcho sends a removed byte back as backspace, space, backspace.
TEST(LineMode, LineEditingAndEcho) {
    struct Case {
        std::string input;
        bool echo;
        std::string line;
        std::string echoed;
    } cases[] = {
        {"abc\bd\r\n", false, "abd\r\n", ""},
        {"abc\tx\r\n", false, "abc     x\r\n", ""},
        {"abc\bd\r\n", true, "abd\r\n", "abc\b \bd\r\n"},
        {"\t\r\n", true, "        \r\n", "        \r\n"},
        {"\b\bz\r\n", true, "z\r\n", "z\r\n"},   // nothing to remove: no echo
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.input);
        LineFixture f;
        f.s.LineEdit = true;
        f.s.LineEcho = k.echo;
        f.Open();
        f.Send(k.input);
        ASSERT_TRUE(RunUntil([&] { return !f.lines.empty(); }));
        EXPECT_EQ(f.lines, std::vector<std::string>{k.line});
        if (k.echo) {
            EXPECT_EQ(RawReadCount(f.ap.client, k.echoed.size()), k.echoed);
        }
    }
    // A backspace in a later read removes a byte received earlier.
    LineFixture f;
    f.s.LineEdit = true;
    f.Open();
    f.Send("xy");
    // Waiting until "xy" is buffered makes the backspace arrive in a separate read.
    ASSERT_TRUE(RunUntil([&] { return f.s.LineBufferCount() == 2; }));
    f.Send("\b\r\n");
    ASSERT_TRUE(RunUntil([&] { return !f.lines.empty(); }));
    EXPECT_EQ(f.lines, std::vector<std::string>{"x\r\n"});
}

// Echo without LineEdit returns every byte unchanged, backspace included, and the delivered line
// keeps the backspace too.
TEST(LineMode, EchoWithoutEditingSendsBytesBack) {
    LineFixture f;
    f.s.LineEcho = true;
    f.Open();
    f.Send("hi\b\r\n");
    ASSERT_TRUE(RunUntil([&] { return !f.lines.empty(); }));
    EXPECT_EQ(f.lines, std::vector<std::string>{"hi\b\r\n"});
    EXPECT_EQ(RawReadCount(f.ap.client, 5), "hi\b\r\n");
}

TEST(LineMode, LastLineWithoutEndAtClose) {
    LineFixture f;
    std::vector<std::string> order;
    f.s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) { order.push_back("data " + x->ReceiveText()); };
    f.s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { order.push_back("closed"); };
    f.Open();
    f.Send("full\r\nxyz");
    // This waits until "full\r\n" has been delivered and "xyz" sits buffered, so the close arrives
    // with an unfinished line pending. That line is handed out before OnSessionClosed.
    ASSERT_TRUE(RunUntil([&] { return f.s.LineBufferCount() == 3; }));
    ::close(f.ap.client);
    f.ap.client = -1;
    ASSERT_TRUE(RunUntil([&] { return f.s.State() == wsClosed; }));
    EXPECT_EQ(order, (std::vector<std::string>{"data full\r\n", "data xyz", "closed"}));
    EXPECT_TRUE(f.s.LineReceived());
}

// After two bytes of the first line the handler leaves line mode. From then on the buffered rest
// and any later data come as unsplit data, each byte once and in order, and the line buffer ends
// empty.
TEST(LineMode, SwitchingOffInsideTheHandlerHandsOutTheRestUnsplit) {
    LineFixture f;
    std::vector<std::string> got;
    f.s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
        char buf[3];
        // got.empty() limits the partial 2-byte read to the first event. Every later event takes
        // up to 4096 bytes.
        if (x->RcvdCount() > 0 && got.empty()) {
            // Take two bytes of the first line, then leave line mode.
            int n = x->Receive(buf, 2);
            got.emplace_back(buf, static_cast<std::size_t>(n));
            static_cast<TWSocket*>(x)->SetLineMode(false);
            return;
        }
        std::string rest(4096, '\0');
        int n = x->Receive(rest.data(), 4096);
        if (n > 0) got.push_back(rest.substr(0, static_cast<std::size_t>(n)));
    };
    f.Open();
    f.Send("abcd\r\nnext\r\ntail");
    ASSERT_TRUE(RunUntil([&] { return got.size() >= 2; }));
    RunFor(20);
    std::string all;
    // Index 1 onward skips the "ab" read in line mode. The remaining bytes may arrive in any
    // number of pieces.
    for (std::size_t i = 1; i < got.size(); ++i) all += got[i];
    EXPECT_EQ(got.front(), "ab");
    EXPECT_EQ(all, "cd\r\nnext\r\ntail");   // each byte once, in order
    EXPECT_EQ(f.s.LineBufferCount(), 0);
}

// After the first line the handler leaves line mode, so "2\r\n3\r\n" stays in the line buffer as 6
// bytes. Switching line mode back on does not deliver them inside SetLineMode; they come
// afterwards from the loop, in order.
TEST(LineMode, SwitchingOnLaterDeliversLinesAlreadyBuffered) {
    LineFixture f;
    f.s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
        auto* s = static_cast<TWSocket*>(x);
        if (!s->LineMode()) return;   // reads lines only
        f.lines.push_back(x->ReceiveText());
        if (f.lines.size() == 1) s->SetLineMode(false);
    };
    f.Open();
    f.Send("1\r\n2\r\n3\r\n");
    ASSERT_TRUE(RunUntil([&] { return f.lines.size() == 1; }));
    RunFor(30);
    EXPECT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.s.LineBufferCount(), 6);
    f.s.SetLineMode(true);
    EXPECT_EQ(f.lines.size(), 1u);   // delivered later, from the loop
    ASSERT_TRUE(RunUntil([&] { return f.lines.size() == 3; }));
    EXPECT_EQ(f.lines, (std::vector<std::string>{"1\r\n", "2\r\n", "3\r\n"}));
}
