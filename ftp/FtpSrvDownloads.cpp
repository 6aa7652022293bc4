// SPDX-License-Identifier: GPL-3.0-or-later
// Downloads and listings (RETR, LIST, NLST): the command, the listing built
// as a stream read while the connection drains, the file sent from the page
// cache or block by block, and the reply at the data connection's end.
#include <netinet/tcp.h>

#include "ftp/FtpListing.h"
#include "ftp/FtpListingStream.h"
#include "ftp/FtpSrv.h"
#include "ftp/FtpSrvInternal.h"
#include "ftp/FtpSrvT.h"

namespace dv {

using namespace dv::ftpsrv_detail;

// ---------------------------------------------------------------------------
// Listings

void TFtpServer::ConfineListing(TFtpCtrlSocket* Client, TFtpListingStream::Options& Options) {
    const std::string home = Client->HomeDirectory;
    Options.mayFollow = [home](const std::string& linuxPath) {
        return ConfineLinuxPath(home, linuxPath).verdict == Confinement::Inside;
    };
    std::weak_ptr<char> alive = FAlive;
    const int number = Client->ClientNumber;
    Options.onUnlistable = [this, alive, number](const std::string& linuxDir) {
        if (alive.expired()) return;
        if (TFtpCtrlSocket* c = FindClient(number))
            Note(c, "Left out of a listing of " + DisplayPath(LinuxToDrivePath(linuxDir)) +
                        ": a name with CR or LF, which no listing line can carry");
    };
}

TFtpStream* TFtpServer::BuildListing(TFtpCtrlSocket* Client, const std::string& Parameter,
                                     const std::string& Literal, bool Detailed) {
    TFtpListingStream::Options options;
    options.detailed = Detailed;
    ConfineListing(Client, options);
    options.currentYear = CurrentLocalYear();
    // A name that exists as written is that entry; only otherwise is it a
    // pattern or a path by the rules.
    if (std::string literal = LiteralEntry(Client->Directory(), Literal); !literal.empty()) {
        ClientPath entry = ToClientPath(ConfineLinuxPath(Client->HomeDirectory, literal), LinuxToDrivePath(literal));
        if (!entry.inside) return nullptr;
        return TFtpListingStream::OfEntry(entry.localPath, literal.substr(literal.rfind('/') + 1), options);
    }
    std::string pattern =
        Parameter.empty() ? Client->Directory() + "*.*" : ResolveClientPath(Client->Directory(), Parameter);
    if (!pattern.empty() && pattern.back() == '\\') pattern += "*.*";
    std::size_t slash = pattern.rfind('\\');
    std::string dirPart = slash == std::string::npos ? pattern : pattern.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? std::string() : pattern.substr(slash + 1);
    // A bare-name list of nothing is empty: a "not found" line would read as a name.
    if (Detailed) options.notFoundLine = DisplayPath(pattern) + " not found\r\n";
    if (HasWildcards(name)) {
        ClientPath dir = ConfineDrivePath(Client, dirPart);
        if (!dir.inside) return nullptr;
        return TFtpListingStream::OfDirectory(dir.localPath, name, options);
    }
    ClientPath entry = ConfineDrivePath(Client, pattern);
    if (!entry.inside) return nullptr;
    // An entry that is not there lists as nothing.
    return TFtpListingStream::OfEntry(entry.exists ? entry.localPath : std::string(), name, options);
}

void TFtpServer::ListCommand(TFtpCtrlSocket* Client, TFtpString& Params, TFtpString& Answer, bool Detailed,
                             TFtpCmdType Kind) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = Kind;
    Client->DiscardTransferStream();
    try {
        // "LIST -la" from common clients asks for the directory, not for "-la".
        std::string asSent = StripListOptions(Params);
        std::string param = ToBackslashes(asSent);
        if (OnBuildDirectory) OnBuildDirectory(this, Client, param, Detailed);
        if (!Client->TransferStream) {
            std::unique_ptr<TFtpStream> listing(
                BuildListing(Client, param, param == ToBackslashes(asSent) ? asSent : std::string(), Detailed));
            if (!listing) {
                Answer = "550 Permission denied.";
                return;
            }
            if (OnAlterDirectory) {
                // The host sees (and may change) the whole listing.
                auto whole = std::make_unique<TFtpMemoryStream>();
                char* buf = Client->EnsureTransferBuffer(kTransferBlock);
                while (long long n = listing->Read(buf, kTransferBlock)) whole->Write(buf, n);
                Client->ReleaseTransferBuffer();
                whole->Seek(0);
                listing = std::move(whole);
            }
            Client->TransferStream = listing.release();
            Client->OwnsTransferStream = true;
            if (OnAlterDirectory) OnAlterDirectory(this, Client, param, Detailed);
        }
        Client->FilePath.clear();
        Client->FileLocalPath.clear();
        Client->TransferKind = Kind;
        Answer = "150 Opening data connection for directory list.";
        PrepareDownload(Client);
    } catch (const std::exception& e) {
        Answer = std::string("451 Failed: ") + e.what() + ".";
    }
}

void TFtpServer::CommandLIST(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    ListCommand(Client, Params, Answer, true, ftpcLIST);
}

void TFtpServer::CommandNLST(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    ListCommand(Client, Params, Answer, false, ftpcNLST);
}

// ---------------------------------------------------------------------------
// Downloads

void TFtpServer::CommandRETR(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcRETR;
    // A stream left from an earlier command must not be sent in the file's place.
    Client->DiscardTransferStream();
    try {
        Client->FileName = ToBackslashes(Params);
        ClientPath p = ResolveConfined(Client, Params);
        if (!p.inside) {
            Answer = "500 Cannot RETR.";
            return;
        }
        std::string path = p.drive;
        bool allowed = true;
        if (OnValidateGet) OnValidateGet(this, Client, path, allowed);
        if (!allowed) {
            Answer = "500 Cannot RETR.";
            return;
        }
        std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
        // Half a file would be sent as if it were the whole.
        if (FWriting.count(localPath)) throw FtpServerException(kBeingWritten);
        Client->FilePath = path;
        Client->FileLocalPath = localPath;
        Client->TransferKind = ftpcRETR;
        Answer = "150 Opening data connection for " + Params + ".";
        PrepareDownload(Client);
    } catch (const std::exception& e) {
        Answer = std::string("501 Cannot RETR. ") + e.what();
    }
}

void TFtpServer::PrepareDownload(TFtpCtrlSocket* Client) {
    ++Client->TransferSerial;
    Client->TransferAborted = false;
    Client->EndOfDataSignalled = false;
    Client->TransferStatus = "Transfer Ok";
    OpenDataConnection(Client, HandlerSet::Download, true);
}

void TFtpServer::DownloadConnected(TFtpCtrlSocket* Client, TWSocketError Error) {
    DataConnectionMade(Client, Error);
    try {
        if (OnRetrSessionConnected) OnRetrSessionConnected(this, Client, Client->Data(), Error);
        if (Error != 0) throw FtpServerException("Client data socket connection error: " + std::to_string(Error));
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
        return;
    }
    if (!Client->DataReady) {
        // Nothing is sent before the handshake has proved the session.
        Client->Data()->OnDataAvailable = [this, Client](TCustomWSocket*, TWSocketError) { DownloadHandshake(Client); };
        return;
    }
    StartDownload(Client);
}

void TFtpServer::DownloadHandshake(TFtpCtrlSocket* Client) {
    char discard[4096];
    Client->Data()->Receive(discard, sizeof discard);
    if (!DataSessionReady(Client)) return;
    Client->Data()->OnDataAvailable = nullptr;
    StartDownload(Client);
}

void TFtpServer::StartDownload(TFtpCtrlSocket* Client) {
    try {
        if (!Client->OwnsTransferStream && !Client->FilePath.empty() && !Client->TransferStream)
            OpenTransferFile(Client, false);
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
        return;
    }
    // The socket reports room only when little is left unsent: bytes are then
    // handed over as the peer takes them instead of piling up in the kernel.
    // What is left unsent goes out when acknowledgements open the window, in
    // the context that receives them. From a client on this machine that is
    // the client itself, on the CPUs it shares with the server: a small mark
    // leaves it less to push (plain sendfile only; encrypted blocks are
    // larger). From a remote client it is the network's interrupt work, and
    // the larger mark wakes the server half as often.
    TTlsWSocket* d = Client->Data();
    int lowWater = !d->TlsActive() && d->PeerOnThisHost() ? kLocalUnsentLowWater : kUnsentLowWater;
    ::setsockopt(d->HSocket(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    SendNextBlock(Client);
}

void TFtpServer::SendNextBlock(TFtpCtrlSocket* Client) {
    TWSocket* d = Client->Data();
    try {
        TFtpStream* stream = Client->TransferStream;
        // A plain file goes from the page cache to the socket without a copy.
        // When the socket is full, its OnDataSent brings the next call.
        if (auto* file = dynamic_cast<TFtpFileStream*>(stream)) {
            int round = 0;
            for (; round < kSendFileRounds; ++round) {
                long long offset = file->Position();
                int n = d->SendFile(file->FileDescriptor(), offset, kSendFileChunk);
                // A send that failed inside the call (the peer reset the
                // encrypted connection) has ended the transfer and freed
                // its stream already.
                if (Client->TransferStream != stream || !Client->DataConnected) return;
                if (n > 0) {
                    file->Advance(n);
                    continue;
                }
                if (n < 0 && d->LastError() == 10035) return;
                break;   // the file's end, or an error the queued send below reports
            }
            if (round == kSendFileRounds) {
                // A turn's share sent: the other sockets' events come first.
                d->ResumeWhenWritable();
                return;
            }
        }
        char* buf = Client->EnsureTransferBuffer(kTransferBlock);
        long long n = stream ? stream->Read(buf, kTransferBlock) : 0;
        if (n > 0) {
            d->Send(buf, static_cast<int>(n));
        } else if (!Client->EndOfDataSignalled) {
            Client->EndOfDataSignalled = true;
            PostDeferred(Deferred::CloseData, Client);
        }
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
    }
}

void TFtpServer::DownloadDataSent(TFtpCtrlSocket* Client, TWSocketError Error) {
    // The handshake's own records report their sending too.
    if (Client->TransferAborted || !Client->DataConnected || !Client->DataReady) return;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    try {
        if (OnRetrDataSent) OnRetrDataSent(this, Client, Client->Data(), Error);
        if (Error != 0) throw FtpServerException("Send: error #" + std::to_string(Error));
    } catch (const std::exception& e) {
        Client->TransferStatus = e.what();
        Client->TransferAborted = true;
        SendReply(Client, "426 Connection closed; " + Client->TransferStatus + ".");
        PostDeferred(Deferred::AbortTransfer, Client);
        return;
    }
    SendNextBlock(Client);
}

void TFtpServer::DownloadClosed(TFtpCtrlSocket* Client, TWSocketError Error) {
    bool complete = Client->EndOfDataSignalled;
    bool ready = Client->DataReady;
    Client->DataReady = false;
    EndTransfer(Client);
    std::string reply;
    if (!ready && !Client->DataRefusal.empty())
        reply = Client->DataRefusal;
    else if (!ready && !Client->TransferAborted && Error == 0)
        reply = kNoTlsOnData;
    else if (Client->TransferAborted)
        reply = "501 Cannot RETR. " + Client->TransferStatus;
    else if (Error != 0)
        reply = "501 Cannot RETR. Error #" + std::to_string(Error);
    else if (!complete)
        reply = "501 Cannot RETR. Data connection closed before the end of the data";
    else
        reply = "226 File sent ok";
    SendReply(Client, reply);
    if (OnRetrSessionClosed) OnRetrSessionClosed(this, Client, Client->Data(), Error);
}

}  // namespace dv
