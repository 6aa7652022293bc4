// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes, in arbitrary pieces, to a line-mode socket whose
// handler reads with arbitrary sizes and may switch line mode. Without line
// editing or a line limit every byte must come out once, in order.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/WSocket.h"
#include "platform/MessageLoop.h"

// Drives TWSocket's line mode with fuzz input. Byte 0 holds flags: line editing, echo, switching
// line mode every third handler call, a 16-byte line limit, and "\n" as line end. Byte 1 sets the
// read size (1 to 64) and byte 2 the send piece size (1 to 32). Up to 4096 further bytes go over a
// Unix socket pair in those pieces, with ready loop events run after each piece. Closing the
// sending end must bring OnSessionClosed within 10000 waits of 10 ms. Without editing or a limit,
// the handler's reads must join into exactly the sent bytes, so mode switches may lose or repeat
// nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const int readSize = 1 + data[1] % 64;
    const std::size_t piece = 1 + data[2] % 32;
    data += 3;
    size -= 3;
    if (size > 4096) size = 4096;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const bool edit = flags & 1, echo = flags & 2, toggle = flags & 4, limit = flags & 8;
    std::string out;
    bool closed = false;
    {
        TWSocket s;
        s.SetLineMode(true);
        s.LineEdit = edit;
        s.LineEcho = echo;
        s.LineLimit = limit ? 16 : 0;
        if (flags & 16) s.LineEnd = "\n";
        int calls = 0;
        s.OnDataAvailable = [&](TCustomWSocket* x, TWSocketError) {
            std::string buf(static_cast<std::size_t>(readSize), '\0');
            int n = x->Receive(buf.data(), readSize);
            if (n > 0) out.append(buf, 0, static_cast<std::size_t>(n));
            if (toggle && ++calls % 3 == 0) {
                auto* w = static_cast<TWSocket*>(x);
                w->SetLineMode(!w->LineMode());
            }
        };
        s.OnSessionClosed = [&](TCustomWSocket*, TWSocketError) { closed = true; };
        s.SetHSocket(fds[0]);
        auto& loop = dv::MessageLoop::instance();
        for (std::size_t off = 0; off < size; off += piece) {
            std::size_t n = std::min(piece, size - off);
            if (::send(fds[1], data + off, n, MSG_NOSIGNAL) < 0) break;
            for (int i = 0; i < 8 && loop.processReady(); ++i) {
            }
        }
        ::close(fds[1]);
        for (int i = 0; i < 10000 && !closed; ++i) loop.waitAndProcess(10);
        if (!closed) std::abort();   // the close must arrive
    }
    dv::MessageLoop::instance().processReady();
    if (!edit && !limit && out != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
}
