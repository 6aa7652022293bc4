// SPDX-License-Identifier: GPL-3.0-or-later
// Name look-ups on a worker thread, their answers posted back to the loop.
#include "net/WSocket.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "net/WSocketUtil.h"
#include "platform/MessageLoop.h"

namespace {

// Shared by every socket in the process. Each lookup takes the next id from it, and the
// pre-increment in StartDnsQuery keeps ids non-zero, so zero can mean no lookup is pending.
std::atomic<std::uint64_t> gDnsRequestCounter{0};

}  // namespace

using namespace dv::wsocket_detail;

// ---------------------------------------------------------------------------
// Name look-ups: getaddrinfo / getnameinfo on a worker thread, the result
// posted back to the loop.

void TCustomWSocket::DnsLookup(const std::string& HostName) {
    // The empty name is rejected before any pending lookup is touched, but the done signal still
    // fires with 10022, so a caller waiting on it hears back.
    if (HostName.empty()) {
        RaiseException("DNS lookup: invalid host name.");
        SignalDnsLookupDone(10022);
        return;
    }
    // A lookup still running on its thread has its id dropped here, so its reply is ignored when
    // it arrives. If one was pending, its done signal fires with 10004 before this lookup starts.
    CancelDnsLookup();
    FDnsResult.clear();
    FDnsResultList.clear();
    // A dotted literal needs no thread. It is parsed and printed back, giving a one-entry list,
    // and done is signalled inside this call.
    if (WSocketIsDottedIP(HostName)) {
        FDnsResult = Dotted(ParseDotted(HostName));
        FDnsResultList.push_back(FDnsResult);
        SignalDnsLookupDone(0);
        return;
    }
    std::string name = Trim(HostName);
    // The lambda runs on the worker thread, so it captures the trimmed name by value and touches
    // no member; its return code and list reach DeliverDnsReply on the loop.
    StartDnsQuery(name, [name](std::vector<std::string>& list) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
        int code = rc ? GaiToWinsock(rc) : 0;
        for (addrinfo* a = res; a; a = a->ai_next) {
            std::string d = Dotted(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            // An address met in several entries is kept once, at its first position.
            if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
        }
        if (res) freeaddrinfo(res);
        return code;
    });
}

void TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
    if (HostAddr.empty() || HostAddr.size() > 256) {
        RaiseException("ReverseDnsLookup: Invalid host name.");
        SignalDnsLookupDone(10022);
        return;
    }
    CancelDnsLookup();
    FDnsResult.clear();
    FDnsResultList.clear();
    std::string addr = Trim(HostAddr);
    StartDnsQuery(addr, [addr](std::vector<std::string>& list) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // Text that is not an IPv4 address fails on the worker with 11001, without any query.
        if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1) return 11001;
        char host[NI_MAXHOST];
        // With NI_NAMEREQD, getnameinfo fails instead of handing back the numeric form, so the
        // list only receives a name.
        int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                             NI_NAMEREQD);
        if (rc != 0) return GaiToWinsock(rc);
        list.emplace_back(host);
        return 0;
    });
}

// Runs Query on a worker thread; the code and the names it gives come back
// to the loop through DeliverDnsReply.
void TCustomWSocket::StartDnsQuery(const std::string& Name, std::function<int(std::vector<std::string>&)> Query) {
    std::uint64_t id = ++gDnsRequestCounter;
    // The id is recorded before the thread starts, so even a reply posted at once matches.
    FDnsRequest = id;
    std::weak_ptr<char> alive = FAlive;
    try {
        std::thread([this, alive, id, Query = std::move(Query)] {
            std::vector<std::string> list;
            int code = Query(list);
            Loop().post([this, alive, id, code, list = std::move(list)]() mutable {
                if (alive.expired()) return;
                DeliverDnsReply(id, code, std::move(list));
            });
        }).detach();
    } catch (const std::system_error& e) {
        // No thread ran, so no reply is awaited and no done signal follows; only the exception
        // reports the failure.
        FDnsRequest = 0;
        RaiseExceptionFmt(Format("%s: can't start DNS lookup, error #%d", Name, e.code().value()));
    }
}

void TCustomWSocket::DeliverDnsReply(std::uint64_t Request, int Error, std::vector<std::string> Results) {
    // Replies from cancelled or superseded lookups carry an old id and are dropped here.
    if (Request != FDnsRequest || Request == 0) return;
    // Cleared before the handler runs, so a handler that calls CancelDnsLookup signals nothing,
    // and one that starts a new lookup is not overwritten.
    FDnsRequest = 0;
    RunGuarded([&] {
        // On failure the result and list stay as cleared when the lookup began.
        if (Error == 0) {
            FDnsResultList = std::move(Results);
            FDnsResult = FDnsResultList.empty() ? std::string() : FDnsResultList.front();
        }
        SignalDnsLookupDone(static_cast<TWSocketError>(Error));
    });
}

void TCustomWSocket::CancelDnsLookup() {
    if (FDnsRequest == 0) return;
    FDnsRequest = 0;   // the worker's reply is dropped when it arrives
    if (!FDestroying) SignalDnsLookupDone(10004);
}
