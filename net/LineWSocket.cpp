// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/LineWSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/WSocketUtil.h"

using namespace dv::wsocket_detail;

// ---------------------------------------------------------------------------
// TCustomLineWSocket

TCustomLineWSocket::TCustomLineWSocket() = default;
TCustomLineWSocket::~TCustomLineWSocket() = default;

void TCustomLineWSocket::GrowBuffer(std::size_t Need) {
    if (FRcvBuf.size() >= Need) return;
    // Rounds up to a multiple of 256, e.g. Need 300 gives 512, so small growth steps do not
    // reallocate each time.
    FRcvBuf.resize((Need + 255) / 256 * 256);
}

void TCustomLineWSocket::TakeFront(int Count) {
    if (Count <= 0) return;
    Count = std::min(Count, FRcvCnt);
    // Moves one byte past the remaining count so the terminating zero after FRcvCnt moves with the
    // data.
    std::memmove(FRcvBuf.data(), FRcvBuf.data() + Count, static_cast<std::size_t>(FRcvCnt - Count + 1));
    FRcvCnt -= Count;
}

// Switching mode does not deliver at once. When bytes are buffered or a line is pending, one
// delivery is posted to the loop, so a handler that flips the mode is not re-entered.
// FDeliveryPosted keeps repeated switches from posting more than one delivery.
void TCustomLineWSocket::SetLineMode(bool Value) {
    FLineMode = Value;
    if ((FRcvCnt > 0 || FLineLength > 0) && !FDeliveryPosted) {
        FDeliveryPosted = true;
        PostToSelf([this] {
            FDeliveryPosted = false;
            DeferredDelivery();
        });
    }
}

void TCustomLineWSocket::DeferredDelivery() {
    // A posted delivery can run after the socket was closed or paused; it then does nothing.
    if (HSocket() == INVALID_SOCKET || Paused()) return;
    // In line mode buffered lines are handed out without reading from the system first
    // (FromNotification false).
    if (FLineMode && !LineEnd.empty()) {
        LineModeReceive(false);
        return;
    }
    std::weak_ptr<char> alive = AliveToken();
    // In plain mode the handler is called again while it keeps taking buffered bytes. The loop
    // stops when the buffer is empty, when the handler takes nothing, when line mode is switched
    // back on, or when the socket is destroyed.
    while (!FLineMode && FRcvCnt > 0 && OnDataAvailable) {
        int before = FRcvCnt;
        TCustomWSocket::SignalDataAvailable(0);
        if (alive.expired()) return;
        if (FRcvCnt >= before) break;   // the handler took nothing
    }
}

bool TCustomLineWSocket::SignalDataAvailable(TWSocketError Error) {
    // Plain mode, an empty line end or a running SOCKS handshake take the base path; otherwise
    // each notification reads into the line buffer.
    if (!FLineMode || LineEnd.empty() || SocksNegotiating()) return TCustomSocksWSocket::SignalDataAvailable(Error);
    LineModeReceive(true);
    return true;
}

void TCustomLineWSocket::LineModeReceive(bool FromNotification) {
    std::weak_ptr<char> alive = AliveToken();
    int searchStart = 0;
    // The base class count covers bytes waiting in the system and SOCKS extra bytes, not this line
    // buffer.
    int n = TCustomSocksWSocket::WaitingCount();
    if (n < 0) return;
    // A notification that reports no count still tries one read of up to 255 bytes.
    if (n == 0 && FromNotification) n = 255;
    if (n > 0) {
        // Room for the new bytes plus the trailing zero.
        GrowBuffer(static_cast<std::size_t>(FRcvCnt) + static_cast<std::size_t>(n) + 1);
        int r = TCustomSocksWSocket::RawReceive(FRcvBuf.data() + FRcvCnt, n);
        if (r <= 0) {
            // A failed or empty read ends a notification here; a deferred call still delivers the
            // lines already buffered.
            if (FromNotification) return;
        } else {
            FRcvBuf[static_cast<std::size_t>(FRcvCnt + r)] = 0;
            if (LineEdit) {
                // Editing can change how many new bytes remain, so the count is passed by
                // reference.
                ApplyLineEditing(r);
            } else if (LineEcho) {
                std::string echo(FRcvBuf.data() + FRcvCnt, static_cast<std::size_t>(r));
                SendText(echo);
            }
            // The socket may have been destroyed during editing or echo; nothing of it may be
            // touched then.
            if (alive.expired()) return;
            // The search restarts just before the old end so that a line end split across two
            // reads is found; e.g. with "\r\n", 10 old bytes and "\r" last, the search starts at
            // 8.
            searchStart = std::max(0, FRcvCnt - static_cast<int>(LineEnd.size()));
            FRcvCnt += r;
        }
    }
    // A line left pending by its handler ends before the new bytes, so it must be found again from
    // the front.
    if (FLineLength > 0) searchStart = 0;   // a line its handler left unread
    DeliverBufferedLines(searchStart);
    if (alive.expired()) return;
    CheckLineLimit();
}

bool TCustomLineWSocket::DeliverBufferedLines(int SearchStart) {
    std::weak_ptr<char> alive = AliveToken();
    bool any = false;
    int start = SearchStart;
    // Each pass finds one line end, sets FLineLength to the line's length including the line end,
    // and offers the line until the handler has read it out.
    while (FLineMode && !LineEnd.empty() && FRcvCnt > 0) {
        const char* begin = FRcvBuf.data();
        const char* end = begin + FRcvCnt;
        // Once lines have been taken from the front, the old start can lie past the data, so the
        // search starts over.
        if (start > FRcvCnt) start = 0;
        const char* hit = std::search(begin + start, end, LineEnd.begin(), LineEnd.end());
        if (hit == end) break;
        FLineLength = static_cast<int>(hit - begin) + static_cast<int>(LineEnd.size());
        FLineReceived = true;
        while (FLineMode && FLineLength > 0) {
            if (!OnDataAvailable) {
                // Without a handler the line is dropped so the buffer does not keep growing.
                TakeFront(FLineLength);   // nobody takes lines: dropped
                FLineLength = 0;
                break;
            }
            int before = FLineLength;
            TCustomWSocket::SignalDataAvailable(0);
            any = true;
            if (alive.expired()) return any;
            // The handler read nothing: FLineLength stays set, so the line is offered again on the
            // next receive or mode switch.
            if (FLineLength == before) return any;   // left unread: offered again later
        }
        // Switched off inside the handler: the unread rest of the line stays
        // in front of the following bytes for plain reads.
        if (!FLineMode) FLineLength = 0;
        // Later lines are searched from the front because TakeFront shifted the data.
        start = 0;
    }
    return any;
}

void TCustomLineWSocket::CheckLineLimit() {
    // Checked after delivery, so only bytes without a line end, or left unread, count; e.g.
    // LineLimit 16 and 17 such bytes fire the event.
    if (LineLimit <= 0 || FRcvCnt <= LineLimit) return;
    std::weak_ptr<char> alive = AliveToken();
    bool clearData = true;
    // The handler may set clearData to false to keep the bytes.
    SignalLineLimitExceeded(FRcvCnt, clearData);
    if (alive.expired()) return;
    if (clearData) {
        FRcvCnt = 0;
        FLineLength = 0;
        if (!FRcvBuf.empty()) FRcvBuf[0] = 0;
    }
}

void TCustomLineWSocket::SignalLineLimitExceeded(int RcvdLength, bool& ClearData) {
    if (OnLineLimitExceeded) OnLineLimitExceeded(this, RcvdLength, ClearData);
}

// Works in place on the new bytes at FRcvCnt. Backspace (8) erases the byte before it, but never
// into the pending line. Tab (9) pads with blanks to the next multiple of 8 by buffer position,
// and every other byte is kept.
void TCustomLineWSocket::ApplyLineEditing(int& NewCount) {
    std::string in(FRcvBuf.data() + FRcvCnt, static_cast<std::size_t>(NewCount));
    std::string echo;
    int w = FRcvCnt;
    std::size_t left = in.size();
    for (char c : in) {
        --left;
        if (c == 8) {
            if (w > FLineLength) {
                --w;
                if (LineEcho) echo += "\b \b";
            }
        } else if (c == 9) {
            // Tab stops count by buffer position: w 3 gives 5 blanks, w 8 gives 8.
            int blanks = 8 - w % 8;
            // Reserves 8 bytes for each byte still to come, the most a tab can add. Resizing may
            // move the buffer, so FRcvBuf.data() is taken only after it.
            GrowBuffer(static_cast<std::size_t>(w + blanks) + left * 8 + 1);
            std::memset(FRcvBuf.data() + w, ' ', static_cast<std::size_t>(blanks));
            w += blanks;
            if (LineEcho) echo.append(static_cast<std::size_t>(blanks), ' ');
        } else {
            GrowBuffer(static_cast<std::size_t>(w) + left * 8 + 2);
            FRcvBuf[static_cast<std::size_t>(w++)] = c;
            if (LineEcho) echo += c;
        }
    }
    GrowBuffer(static_cast<std::size_t>(w) + 1);
    FRcvBuf[static_cast<std::size_t>(w)] = 0;
    // Can be zero or negative when backspaces erased older buffered bytes; FRcvCnt += r then
    // shrinks the buffer.
    NewCount = w - FRcvCnt;
    if (!echo.empty()) SendText(echo);
}

// Reads from the pending line first, then in plain mode from buffered bytes, and only then from
// the base socket. A read never crosses the end of the pending line: with a 5-byte line, a read of
// 10 returns 5.
int TCustomLineWSocket::RawReceive(void* Buffer, int BufferSize) {
    if (BufferSize <= 0) return 0;
    if (FLineLength > 0) {
        int k = std::min(BufferSize, FLineLength);
        NoteReceiveCalled(k);
        std::memcpy(Buffer, FRcvBuf.data(), static_cast<std::size_t>(k));
        TakeFront(k);
        FLineLength -= k;
        return k;
    }
    if (!FLineMode && FRcvCnt > 0) {
        int k = std::min(BufferSize, FRcvCnt);
        NoteReceiveCalled(k);
        std::memcpy(Buffer, FRcvBuf.data(), static_cast<std::size_t>(k));
        TakeFront(k);
        return k;
    }
    return TCustomSocksWSocket::RawReceive(Buffer, BufferSize);
}

// In line mode only the system count is reported, since buffered bytes go out by lines. In plain
// mode buffered bytes are added, and they are still reported when the system query fails.
int TCustomLineWSocket::WaitingCount() {
    if (FLineMode) return TCustomSocksWSocket::WaitingCount();
    int sys = TCustomSocksWSocket::WaitingCount();
    if (sys < 0) return FRcvCnt > 0 ? FRcvCnt : sys;
    return FRcvCnt + sys;
}

int TCustomLineWSocket::RcvdCount() {
    // In line mode the count is what is left of the current line.
    if (FLineMode) return FLineLength;
    if (FRcvCnt > 0) return WaitingCount();
    return TCustomSocksWSocket::RcvdCount();
}

void TCustomLineWSocket::SignalSessionClosed(TWSocketError Error) {
    // Set even when no line is found, so anyone waiting on LineReceived sees the close.
    FLineReceived = true;
    std::weak_ptr<char> alive = AliveToken();
    if (FLineMode && FRcvCnt > 0) {
        // What is left without a line end is the last line.
        FLineLength = FRcvCnt;
        // The last line is offered until it is read out or the handler takes nothing.
        while (FLineLength > 0 && OnDataAvailable) {
            int before = FLineLength;
            TCustomWSocket::SignalDataAvailable(0);
            if (alive.expired()) return;
            if (FLineLength == before) break;
        }
    }
    // The buffer's memory is released before the base close handler runs.
    FRcvBuf.clear();
    FRcvBuf.shrink_to_fit();
    FRcvCnt = 0;
    FLineLength = 0;
    TCustomSocksWSocket::SignalSessionClosed(Error);
}

// ---------------------------------------------------------------------------
// TCustomSyncWSocket

int TCustomSyncWSocket::WaitForFlag(const bool& DoneFlag, int TimeoutMs) {
    auto start = std::chrono::steady_clock::now();
    while (!DoneFlag) {
        // Checked before each wait, so a quit ends the wait even if the flag is never set.
        if (Loop().quitRequested()) return 12001;
        // Waits in slices of at most 100 ms and never past the time-out; e.g. a 250 ms time-out
        // after 180 ms leaves a 70 ms slice.
        int slice = 100;
        if (TimeoutMs > 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                               .count();
            if (elapsed >= TimeoutMs) return 12001;
            slice = static_cast<int>(std::min<long long>(slice, TimeoutMs - elapsed));
        }
        // The message loop runs here, so the handlers that set DoneFlag run on this thread during
        // the wait.
        Loop().waitAndProcess(slice);
    }
    return 0;
}

int TCustomSyncWSocket::RunAndWait(const std::function<void()>& Action, const bool& DoneFlag, int TimeoutMs) {
    // Action runs before the wait; if it sets DoneFlag at once, WaitForFlag returns 0 without
    // running the loop.
    if (Action) Action();
    return WaitForFlag(DoneFlag, TimeoutMs);
}
