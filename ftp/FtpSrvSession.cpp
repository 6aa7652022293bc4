// SPDX-License-Identifier: GPL-3.0-or-later
// A client's session on the control connection: each command line parsed
// and dispatched through the table, the replies sent, the login, and the
// commands that only change the session's state.
#include <cctype>

#include "ftp/FtpCommandLine.h"
#include "ftp/FtpSrv.h"
#include "ftp/FtpSrvInternal.h"
#include "platform/Trim.h"

namespace dv {

using namespace dv::ftpsrv_detail;

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Keeps a keyword rewritten by the host's event within kFtpStringMax.
std::string Cut(std::string s) {
    if (s.size() > kFtpStringMax) s.resize(kFtpStringMax);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Commands and replies

void TFtpServer::ProcessCommandLine(TFtpCtrlSocket* Client, char* CmdBuf, int CmdLen) {
    try {
        // A negative length is clamped to 0.
        FtpCommandLine line = ParseFtpCommandLine(CmdBuf, static_cast<std::size_t>(std::max(CmdLen, 0)));
        TFtpString Keyword = line.keyword, Params = line.params, Answer;
        // The event may rewrite the keyword and parameters. A non-empty Answer from it is sent
        // instead of running any command.
        if (OnClientCommand) {
            OnClientCommand(this, Client, Keyword, Params, Answer);
            Keyword = Cut(Keyword);
        }
        if (!Answer.empty()) {
            SendReply(Client, Answer);
            return;
        }
        // With no keyword, the reply echoes the parameters as the text not understood.
        if (Keyword.empty()) {
            SendReply(Client, "500 '" + Params + "': command not understood.");
            return;
        }
        // A non-empty refusal from TlsRefusal is sent instead of running the command.
        if (TFtpString refusal = TlsRefusal(Client, Keyword); !refusal.empty()) {
            SendReply(Client, refusal);
            return;
        }
        // After EPSV ALL the client has said it makes data connections with EPSV only.
        if (Client->EpsvAll && (Keyword == "PORT" || Keyword == "PASV")) {
            SendReply(Client, "501 " + Keyword + " not allowed after EPSV ALL.");
            return;
        }
        // The table is searched in order, with an exact, case-sensitive match on the keyword.
        for (int i = 0; i < FLastCmd; ++i) {
            const TFtpSrvCommandTableItem& item = FCmdTable[static_cast<std::size_t>(i)];
            if (item.KeyWord == Keyword) {
                (this->*item.Proc)(Client, Keyword, Params, Answer);
                SendReply(Client, Answer);
                return;
            }
        }
        // RunExtension returning true means the command was taken there and no reply is sent here.
        if (RunExtension(Client, Keyword, Params)) return;
        SendReply(Client, "500 '" + Keyword + "': command not understood.");
    } catch (const std::exception& e) {
        // Any exception from parsing, the event or a command becomes a 501 carrying its message.
        SendReply(Client, std::string("501 ") + e.what());
    }
}

void TFtpServer::SendReply(TFtpCtrlSocket* Client, TFtpString Answer) {
    try {
        // The host's event may rewrite the reply before it is flattened.
        if (OnAnswerToClient) OnAnswerToClient(this, Client, Answer);
        // A reply is one line: client text echoed in it must not start
        // another (lone CR and LF go), and a message of several lines (the
        // socket layer's "...\r\ndescription") reads as one.
        std::string line;
        line.reserve(Answer.size() + 2);
        for (std::size_t i = 0; i < Answer.size(); ++i) {
            char c = Answer[i];
            // A CRLF pair becomes one space, and a lone CR or LF is dropped. For example, "550
            // x\r\ny" becomes "550 x y", and "a\nb" becomes "ab".
            if (c == '\r' && i + 1 < Answer.size() && Answer[i + 1] == '\n') {
                line += ' ';
                ++i;
            } else if (c != '\r' && c != '\n') {
                line += c;
            }
        }
        // The terminator is added only after flattening; send failures are swallowed by the catch.
        Client->SendText(line + "\r\n");
    } catch (...) {
    }
}

void TFtpServer::ClientDataSent(TFtpCtrlSocket* Client, TWSocketError) {
    // Its replies have left: the client's commands are read again (from
    // the loop: this may run inside the reading of a command).
    if (Client->ReadingHeld() && !Client->ClosePending && Client->TimedOutAt == 0)
        PostDeferred(Deferred::ResumeReading, Client);
    if (Client->ClosePending) {
        // The flag is cleared before posting, so a later call does not post a second close.
        Client->ClosePending = false;
        PostDeferred(Deferred::CloseRequest, Client);
    }
}

bool TFtpServer::LoggedIn(TFtpCtrlSocket* Client, TFtpString& Answer) {
    // Only ftpcReady counts as logged in.
    if (Client->FtpState == ftpcReady) return true;
    Answer = "530 Please login with USER and PASS.";
    return false;
}

// ---------------------------------------------------------------------------
// Session commands

void TFtpServer::CommandUSER(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    Client->LastCommandKind = ftpcUSER;
    Client->UserName = TrimBlanks(Params);
    // USER always moves the state to waiting for a password, even in a session that is already
    // logged in.
    Client->FtpState = ftpcWaitingPassword;
    Answer = "331 Password required for " + Client->UserName + ".";
}

void TFtpServer::CommandPASS(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    // PASS is accepted only right after USER.
    if (Client->FtpState != ftpcWaitingPassword) {
        Answer = "503 Login with USER first.";
        return;
    }
    Client->LastCommandKind = ftpcPASS;
    Client->PassWord = TrimBlanks(Params);
    bool authenticated = true;
    // Without an OnAuthenticate handler, every password is accepted.
    if (OnAuthenticate) OnAuthenticate(this, Client, Client->UserName, Client->PassWord, authenticated);
    if (authenticated) {
        Client->FtpState = ftpcReady;
        // Each login starts the session in the home directory.
        Client->SetDirectory(Client->HomeDirectory);
        Answer = "230 User " + Client->UserName + " logged in.";
    } else {
        // A failed login returns the session to waiting for USER.
        Client->FtpState = ftpcWaitingUserCode;
        Answer = "530 Login incorrect.";
    }
}

void TFtpServer::CommandQUIT(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    Client->LastCommandKind = ftpcQUIT;
    Answer = "221 Goodbye.";
    // The close is posted, not done here, so the 221 is passed to SendReply by ProcessCommandLine
    // before the loop runs the close.
    PostDeferred(Deferred::CloseRequest, Client);
}

void TFtpServer::CommandNOOP(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    // NOOP and STRU need no login.
    Client->LastCommandKind = ftpcNOOP;
    Answer = "200 Ok. Parameter was '" + Params + "'.";
}

void TFtpServer::CommandSTRU(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    Client->LastCommandKind = ftpcSTRU;
    Answer = "200 Ok. STRU parameter '" + Params + "' ignored.";
}

void TFtpServer::CommandTYPE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcTYPE;
    std::string t = Upper(TrimBlanks(Params));
    // The type is trimmed and upper-cased before the test, so "a n" is accepted while "L 8" is
    // refused. The reply echoes the raw parameter.
    if (t != "A" && t != "A N" && t != "I") {
        Answer = "500 'TYPE " + Params + "': command not understood.";
        return;
    }
    Answer = "200 Type set to " + Params + ".";
    // Only "I" selects binary; both ASCII forms clear it.
    Client->BinaryType = t == "I";
}

void TFtpServer::CommandMODE(TFtpCtrlSocket* Client, TFtpString&, TFtpString& Params, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    // The test is exact, so only "S" or "s" is accepted.
    if (Params.empty())
        Answer = "501 Missing argument for MODE";
    else if (Params == "S" || Params == "s")
        Answer = "200 MODE Ok";
    else
        Answer = "502 MODE other than S not supported";
}

void TFtpServer::CommandSYST(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    if (!LoggedIn(Client, Answer)) return;
    Client->LastCommandKind = ftpcSYST;
    Answer = "215 UNIX Type: L8 Quillmere";
}

void TFtpServer::CommandOVER(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    // After the shutdown, at most 1024 reads of up to 1024 bytes each drain the pending input
    // before the reply and the deferred close.
    Client->Shutdown(0);
    char discard[1024];
    for (int i = 0; i < 1024 && Client->Receive(discard, sizeof discard) > 0; ++i) {
    }
    Answer = "500 Command too long";
    PostDeferred(Deferred::CloseRequest, Client);
}

void TFtpServer::CommandABOR(TFtpCtrlSocket* Client, TFtpString&, TFtpString&, TFtpString& Answer) {
    // The transfer is marked aborted only while a data connection is connected. Otherwise ABOR
    // still answers 225.
    if (Client->DataWSocket && Client->Data()->State() == wsConnected) {
        Client->TransferStatus = "ABORT requested by client";
        Client->TransferAborted = true;
        Client->Data()->Close();
    }
    Answer = "225 ABOR command successful.";
}

}  // namespace dv
