// SPDX-License-Identifier: GPL-3.0-or-later
// Part of the socket layer: include "net/WSocket.h", which includes this.
#include "net/WSocket.h"

#ifndef DV_NET_LINEWSOCKET_H
#define DV_NET_LINEWSOCKET_H

#include <functional>
#include <string>
#include <vector>

#include "net/SocksWSocket.h"

// Line mode: received bytes handed out one complete line at a time.
class TCustomLineWSocket : public TCustomSocksWSocket {
public:
    TCustomLineWSocket();
    ~TCustomLineWSocket() override;

    bool LineMode() const { return FLineMode; }
    virtual void SetLineMode(bool Value);
    std::string LineEnd = "\r\n";
    int LineLimit = 65536;   // 0 or less: no limit
    bool LineEcho = false;
    bool LineEdit = false;
    TLineLimitEvent OnLineLimitExceeded;

    // Set when a line is found and when the session closes.
    bool LineReceived() const { return FLineReceived; }
    void ClearLineReceived() { FLineReceived = false; }
    // Bytes held in the line receive buffer.
    int LineBufferCount() const { return FRcvCnt; }

    int RcvdCount() override;

protected:
    int WaitingCount() override;
    bool SignalDataAvailable(TWSocketError Error) override;
    void SignalSessionClosed(TWSocketError Error) override;
    int RawReceive(void* Buffer, int BufferSize) override;
    virtual void SignalLineLimitExceeded(int RcvdLength, bool& ClearData);
    virtual void ApplyLineEditing(int& NewCount);

private:
    void LineModeReceive(bool FromNotification);
    bool DeliverBufferedLines(int SearchStart);
    void CheckLineLimit();
    void DeferredDelivery();
    void TakeFront(int Count);
    void GrowBuffer(std::size_t Need);

    bool FLineMode = false;
    std::vector<char> FRcvBuf;   // FRcvCnt bytes, then a zero byte
    int FRcvCnt = 0;
    int FLineLength = 0;         // pending line length
    bool FLineReceived = false;
    bool FDeliveryPosted = false;
};

// Waits, running the message loop, for a flag that an event handler sets.
class TCustomSyncWSocket : public TCustomLineWSocket {
public:
    // 0 when DoneFlag became true; 12001 on time-out (0 ms = none) or when
    // the loop was asked to quit.
    virtual int WaitForFlag(const bool& DoneFlag, int TimeoutMs);
    // Runs Action, then WaitForFlag.
    virtual int RunAndWait(const std::function<void()>& Action, const bool& DoneFlag, int TimeoutMs);
};

#endif
