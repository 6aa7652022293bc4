// SPDX-License-Identifier: GPL-3.0-or-later
// Uploads (STOR, APPE, STOU): the command, the file opened at the first
// bytes, the bytes copied on the loop or spliced to the writer threads, and
// the reply at the data connection's end. One upload at a time per file.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ftp/FtpSrv.h"
#include "ftp/FtpSrvInternal.h"

namespace dv {

using namespace dv::ftpsrv_detail;

namespace {

// An upload's sender learns at once that its bytes were taken, instead of
// after the delayed acknowledgement: it keeps sending without waiting, and the
// acknowledgement's work is done here rather than on the sender's time. The
// system clears the flag again by itself, so it is set after every read. (On
// the writer path, where the loop is the busy side, it does not pay.)
void AckAtOnce(TWSocket* Data) {
    int on = 1;
    ::setsockopt(Data->HSocket(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// A name "FTP" + hex that names nothing yet in linuxDir; nothing is created.
std::string UniqueFileName(const std::string& linuxDir) {
    static std::atomic<unsigned> counter {static_cast<unsigned>(std::time(nullptr)) ^
                                          (static_cast<unsigned>(::getpid()) << 16)};
    std::string base = linuxDir;
    if (base.empty() || base.back() != '/') base += '/';
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "FTP%X", counter.fetch_add(1) & 0xFFFFFu);
        if (!EntryExists(base + name)) return base + name;
    }
    throw FtpServerException("Cannot create temporary file");
}

// Takes the new file's name for the upload, so no other STOU gets it.
void ReserveNewFile(const std::string& linuxPath) {
    int fd = ::open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw FtpServerException(std::string("Cannot create file: ") + std::strerror(errno));
    ::close(fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// The upload commands

void TFtpServer::StoreCommand(TFtpCtrlSocket* Client, TFtpString& Params, TFtpString& Answer, TFtpCmdType Kind) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = Kind;
    const std::string refused = Kind == ftpcAPPE ? "500 Cannot APPE." : "501 Permission Denied";
    // An upload that never got its data connection gives way to this one.
    if (!Client->DataConnected) ReleaseWritingPath(Client);
    try {
        std::string name = Params;
        std::string shown = Params;
        bool newUnique = false;
        if (Kind == ftpcSTOU) {
            std::string unique;
            if (OnGetUniqueFileName) OnGetUniqueFileName(this, Client, unique);
            bool use = false;
            if (!unique.empty()) {
                ClientPath u = ResolveConfined(Client, unique);
                use = !IsFile(u.localPath);
            }
            if (use) {
                shown = unique;
            } else {
                ClientPath dir = ConfineDrivePath(Client, Client->Directory());
                if (!dir.inside) {
                    Answer = refused;
                    return;
                }
                unique = LinuxToDrivePath(UniqueFileName(dir.localPath));
                shown = DisplayPath(unique);
                newUnique = true;
            }
            name = unique;
        }
        Client->FileName = ToBackslashes(name);
        Client->DiscardTransferStream();
        Client->TransferAborted = false;
        Client->TransferStatus = "Transfer Ok";
        ClientPath p = ResolveConfined(Client, name);
        if (!p.inside) {
            Answer = refused;
            return;
        }
        std::string path = p.drive;
        bool allowed = true;
        if (OnValidatePut) OnValidatePut(this, Client, path, allowed);
        if (!allowed) {
            Answer = refused;
            return;
        }
        std::string localPath = LocalAfterEvent(p.localPath, p.drive, path);
        // One writer at a time: two uploads into one file would interleave.
        if (FWriting.count(localPath)) throw FtpServerException(kBeingWritten);
        if (newUnique) ReserveNewFile(localPath);
        Client->FilePath = path;
        Client->FileLocalPath = localPath;
        Client->TransferKind = Kind;
        FWriting.insert(localPath);
        Client->WritingPath = localPath;
        StartUpload(Client);
        if (Kind == ftpcAPPE) {
            struct stat st {};
            Client->RestartOffset =
                ::stat(localPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
            Answer = "150 APPE supported.  Ready to append file \"" + Params + "\" at offset " +
                     std::to_string(Client->RestartOffset) + ".";
        } else {
            Answer = "150 Opening data connection for " + shown + ".";
        }
    } catch (const std::exception& e) {
        if (Kind == ftpcAPPE)
            Answer = std::string("550 APPE failed. ") + e.what();
        else
            Answer = std::string(Kind == ftpcSTOU ? "501 Cannot STOU. " : "501 Cannot STOR. ") + e.what();
    }
}

void TFtpServer::CommandSTOR(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    StoreCommand(Client, Params, Answer, ftpcSTOR);
}

void TFtpServer::CommandAPPE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    StoreCommand(Client, Params, Answer, ftpcAPPE);
}

void TFtpServer::CommandSTOU(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    StoreCommand(Client, Params, Answer, ftpcSTOU);
}

// ---------------------------------------------------------------------------
// The upload path

void TFtpServer::StartUpload(TFtpCtrlSocket* Client) {
    ++Client->TransferSerial;
    Client->TransferBytes = 0;
    Client->DataConnectFailed = false;
    // APPE connects from any local address and port.
    OpenDataConnection(Client, HandlerSet::Upload, Client->TransferKind != ftpcAPPE);
}

void TFtpServer::UploadConnected(TFtpCtrlSocket* Client, TWSocketError Error) {
    DataConnectionMade(Client, Error);
    if (Error != 0) Client->DataConnectFailed = true;
    Client->UploadRunning = Error == 0;
    if (OnStorSessionConnected) OnStorSessionConnected(this, Client, Client->Data(), Error);
}

// The client's file as the transfer stream, at the REST offset: read for a
// download, written for an upload.
void TFtpServer::OpenTransferFile(TFtpCtrlSocket* Client, bool Upload) {
    std::string localPath = Client->FileLocalPath.empty() ? LinuxOf(Client->FilePath) : Client->FileLocalPath;
    if (localPath.empty())
        throw FtpServerException("Cannot open file \"" + DisplayPath(Client->FilePath) +
                                 "\". No such file or directory");
    TFtpFileStream::Mode mode = TFtpFileStream::Mode::Read;
    if (Upload) {
        if (Client->TransferKind == ftpcAPPE && IsFile(localPath))
            mode = TFtpFileStream::Mode::ReadWrite;
        else if (Client->RestartOffset > 0)
            mode = TFtpFileStream::Mode::WriteExisting;
        else
            mode = TFtpFileStream::Mode::Create;
    }
    auto stream = std::make_unique<TFtpFileStream>(localPath, mode);
    stream->Seek(Client->RestartOffset);
    Client->TransferStream = stream.release();
    Client->OwnsTransferStream = true;
}

void TFtpServer::UploadData(TFtpCtrlSocket* Client, TWSocketError Error) {
    if (!Client->DataReady) {
        UploadHandshake(Client, Error);
        return;
    }
    if (!OnStorDataAvailable && !Client->TransferAborted && UsesUploadWriter(Client) && UploadThroughWriter(Client))
        return;
    TWSocket* d = Client->Data();
    // A lone upload reads larger blocks: fewer, fuller reads keep pace with
    // its client; uploads copied beside others keep the smaller block.
    int block = Client->UploadPath == TFtpCtrlSocket::TUploadPath::Copy ? kLoneUploadBlock : kUploadBlock;
    char* buf = Client->EnsureTransferBuffer(block);
    int n = d->Receive(buf, block);
    AckAtOnce(d);
    StoreReceived(Client, buf, n, Error);
}

// The file is opened (created, truncated) only here, with the first bytes
// of a ready connection, or at its clean end.
void TFtpServer::StoreReceived(TFtpCtrlSocket* Client, char* Buf, int Len, TWSocketError Error) {
    if (Len <= 0 || Client->TransferAborted) return;
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    try {
        if (OnStorDataAvailable) OnStorDataAvailable(this, Client, Client->Data(), Buf, Len, Error);
        if (!Client->OwnsTransferStream && !Client->FilePath.empty() && !Client->TransferStream)
            OpenTransferFile(Client, true);
        if (Client->TransferStream) Client->TransferStream->Write(Buf, Len);
        Client->TransferBytes += Len;
    } catch (const std::exception& e) {
        AbortWith(Client, e.what());
    }
}

// An encrypted upload's connection before it is ready: reading drives its
// handshake. Plain bytes that come with the handshake's end are stored once
// the connection has passed.
void TFtpServer::UploadHandshake(TFtpCtrlSocket* Client, TWSocketError Error) {
    char* buf = Client->EnsureTransferBuffer(kUploadBlock);
    int n = Client->Data()->Receive(buf, kUploadBlock);
    if (!DataSessionReady(Client)) return;
    StoreReceived(Client, buf, n, Error);
}

// A lone upload is copied into its file on the loop: its client sets the
// pace, and a hand-over to another thread would only add latency. Once
// others run at the same time, the copies into the page cache are spread
// over the writer threads instead.
bool TFtpServer::UsesUploadWriter(TFtpCtrlSocket* Client) {
    using Path = TFtpCtrlSocket::TUploadPath;
    if (Client->UploadPath == Path::Undecided) {
        auto running = 1 + std::count_if(FClientList.begin(), FClientList.end(), [Client](const auto& c) {
                           return c.get() != Client && c->UploadRunning;
                       });
        // An encrypted upload is decrypted on the loop anyway, and is copied
        // there too: on the pipe's path the last records the TLS layer still
        // held at the client's close could miss the file while the reply
        // said 226.
        Client->UploadPath = running >= UploadsForWriter && !FUploadWriterUnavailable && !Client->Data()->TlsActive()
                                 ? Path::Writer
                                 : Path::Copy;
        if (Client->UploadPath == Path::Writer) {
            // Woken for a sizeable block at a time (or the end): fewer,
            // larger moves into the writer's pipe.
            int lowWater = kUploadLowWater;
            ::setsockopt(Client->Data()->HSocket(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        }
    }
    return Client->UploadPath == Path::Writer;
}

// An upload into a plain file, with no handler to see the bytes, is spliced
// from the socket into its channel's pipe; the writer thread moves them into
// the file. False when this path does not apply or is not available: the
// caller then copies the bytes itself.
bool TFtpServer::UploadThroughWriter(TFtpCtrlSocket* Client) {
    auto& channel = Client->UploadChannel;
    if (!channel) {
        bool opensFile = !Client->OwnsTransferStream && !Client->FilePath.empty() && !Client->TransferStream;
        if (FUploadWriterUnavailable || (!opensFile && !dynamic_cast<TFtpFileStream*>(Client->TransferStream)))
            return false;
        try {
            if (opensFile) OpenTransferFile(Client, true);
        } catch (const std::exception& e) {
            AbortWith(Client, e.what());
            return true;
        }
        auto* file = dynamic_cast<TFtpFileStream*>(Client->TransferStream);
        if (file) channel = FUploadWriter.Open(file->FileDescriptor());
        if (!channel) return false;   // no pipe or descriptor to spare: this upload copies
        channel->OnWritten = [this, Client](int, int Error) { UploadWritten(Client, Error); };
    }
    int room = channel->Room();
    if (room <= 0) {
        // Nothing is read: the socket waits until the writer has made room.
        Client->UploadWaitsForWriter = true;
        return true;
    }
    TWSocket* d = Client->Data();
    int n = d->ReceiveToPipe(channel->PipeWriteEnd(), room);
    if (n < 0 && d->LastError() == 10022) {
        // No splice from sockets on this system: copy from now on.
        FUploadWriterUnavailable = true;
        FinishUploadWrites(Client);
        return false;
    }
    if (n <= 0) return true;   // nothing now, or the end: the close reports
    Client->ProgressAt = TFtpCtrlSocket::SteadyMs();
    auto* file = static_cast<TFtpFileStream*>(Client->TransferStream);
    channel->Queue(file->Position(), n);
    file->Advance(n);
    Client->TransferBytes += n;
    return true;
}

void TFtpServer::UploadWritten(TFtpCtrlSocket* Client, int Error) {
    if (Error != 0) {
        if (!Client->TransferAborted) AbortWith(Client, std::string("Stream write error: ") + std::strerror(Error));
        return;
    }
    if (Client->UploadWaitsForWriter) {
        Client->UploadWaitsForWriter = false;
        UploadData(Client, 0);
    }
}

// Writes what an upload's channel still holds, on this thread, and closes
// the channel: the file is complete before the transfer's reply. A write
// error fails the transfer.
void TFtpServer::FinishUploadWrites(TFtpCtrlSocket* Client) {
    if (!Client->UploadChannel) return;
    int error = Client->UploadChannel->Finish();
    Client->UploadChannel.reset();
    Client->UploadWaitsForWriter = false;
    if (error != 0 && !Client->TransferAborted) {
        Client->TransferAborted = true;
        Client->TransferStatus = std::string("Stream write error: ") + std::strerror(error);
    }
}

void TFtpServer::UploadClosed(TFtpCtrlSocket* Client, TWSocketError Error) {
    FinishUploadWrites(Client);
    // Encrypted data ends with the peer's close_notify: a bare end of the
    // connection may have cut the file short.
    if (Client->DataReady && Client->Data()->TlsCut() && !Client->TransferAborted && !Client->DataConnectFailed) {
        Client->TransferAborted = true;
        Client->TransferStatus = "TLS data connection ended without close_notify, transfer cut short";
    }
    // An upload that carried no bytes still leaves its (empty) file.
    if (Client->DataReady && !Client->TransferAborted && Error == 0 && !Client->DataConnectFailed &&
        Client->TransferBytes == 0 &&
        !Client->OwnsTransferStream && !Client->TransferStream && !Client->FilePath.empty()) {
        try {
            OpenTransferFile(Client, true);
        } catch (const std::exception& e) {
            Client->TransferAborted = true;
            Client->TransferStatus = e.what();
        }
    }
    EndTransfer(Client);
    if (OnStorSessionClosed) OnStorSessionClosed(this, Client, Client->Data(), Error);
    std::string reply;
    if (Client->DataConnectFailed)
        reply = "425 Can't open data connection.";
    else if (!Client->DataReady && !Client->DataRefusal.empty())
        reply = Client->DataRefusal;
    else if (!Client->DataReady && !Client->TransferAborted)
        reply = kNoTlsOnData;
    else if (Client->TransferAborted)
        reply = "426 Connection closed; " + Client->TransferStatus + ".";
    else if (Error != 0)
        reply = "426 Connection closed; transfer aborted. Error #" + std::to_string(Error);
    else if (Client->TransferKind == ftpcSTOU)
        reply = "250 '" + DisplayPath(Client->FileName) + "': file created.";
    else
        reply = "226 File received ok";
    Client->DataConnectFailed = false;
    Client->DataReady = false;
    SendReply(Client, reply);
}

void TFtpServer::ReleaseWritingPath(TFtpCtrlSocket* Client) {
    if (Client->WritingPath.empty()) return;
    FWriting.erase(Client->WritingPath);
    Client->WritingPath.clear();
}

}  // namespace dv
