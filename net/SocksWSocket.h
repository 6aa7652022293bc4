// SPDX-License-Identifier: GPL-3.0-or-later
// Part of the socket layer: include "net/WSocket.h", which includes this.
#include "net/WSocket.h"

#ifndef DV_NET_SOCKSWSOCKET_H
#define DV_NET_SOCKSWSOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

// Connects through a SOCKS 4, 4A or 5 proxy when SocksServer is set.
class TCustomSocksWSocket : public TCustomWSocket {
public:
    TCustomSocksWSocket();

    const std::string& SocksServer() const { return FSocksServer; }
    virtual void SetSocksServer(const std::string& Value);
    const std::string& SocksPort() const { return FSocksPort; }
    virtual void SetSocksPort(const std::string& Value);
    const std::string& SocksLevel() const { return FSocksLevel; }   // "4", "4A" or "5"
    void SetSocksLevel(const std::string& Value);
    std::string SocksUsercode;
    std::string SocksPassword;
    TSocksAuthentication SocksAuthentication = socksNoAuthentication;

    void Connect() override;
    void Listen() override;
    int RcvdCount() override;

    TSessionConnected OnSocksConnected;
    TSocksErrorEvent OnSocksError;
    TSocksAuthStateEvent OnSocksAuthState;

protected:
    void ResetToDefaults() override;
    int WaitingCount() override;
    bool SignalDataAvailable(TWSocketError Error) override;
    void SignalSessionConnected(TWSocketError Error) override;
    void SignalSessionClosed(TWSocketError Error) override;
    void SignalDataSent(TWSocketError Error) override;
    int RawReceive(void* Buffer, int BufferSize) override;
    virtual void SignalSocksConnected(TWSocketError Error);
    virtual void SignalSocksError(int Error, const std::string& Msg);
    virtual void SignalSocksAuthState(TSocksAuthState AuthState);
    // True while a SOCKS handshake runs on this connection.
    bool SocksNegotiating() const { return FSocksPhase != SocksIdle; }

private:
    enum SocksPhase { SocksIdle, SocksWaitMethod, SocksWaitAuth, SocksWaitConnect, SocksWait4 };
    void SocksSendRequest();
    void SocksFail(int Error, const std::string& Msg);
    void SocksDone();
    void SocksHandleReply();

    std::string FSocksServer, FSocksPort, FSocksLevel = "5";
    std::string FTargetAddr, FTargetPort;   // Addr and Port for the handshake
    std::uint16_t FTargetPortNum = 0;        // network order
    SocksPhase FSocksPhase = SocksIdle;
    bool FSocksPending = false;             // the proxy connection is being made
    std::string FSocksRcvBuf;               // handshake bytes not yet understood
    std::string FSocksExtra;                // bytes that came with the last reply
    std::size_t FSocksExtraPos = 0;
};

#endif
