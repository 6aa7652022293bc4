// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The remote-access interface: every dial-up operation the connection engine
// calls. The product's backend drives pppd; tests use a scripted backend.
//
// Threading: the engine calls every method on the main (message-loop) thread.
// Only the dial notifier may be called by the backend from a thread of its
// own, at any time, also after the hang-up or after the job that dialled is
// gone: the engine's notifier only posts its report to the message loop.
//
// Results: 0 is success; kRasInvalidHandle (6) says a handle is not (or no
// longer) valid; dial-up error codes are above kRasBase (600).

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace dv {

// A connection handle; 0 is "no connection".
using HRasConn = std::uintptr_t;

inline constexpr std::uint32_t kRasConnected = 0x2000;     // 8192
inline constexpr std::uint32_t kRasDisconnected = 0x2001;  // 8193
inline constexpr std::uint32_t kRasSuccess = 0;
inline constexpr std::uint32_t kRasInvalidHandle = 6;
inline constexpr std::uint32_t kRasBase = 600;
inline constexpr std::uint32_t kRasBufferTooSmall = 603;
inline constexpr std::uint32_t kRasCannotFindEntry = 623;
inline constexpr std::uint32_t kRasInvalidSize = 632;
inline constexpr std::uint32_t kRasProjectionPppIp = 0x8021;  // 32801

inline constexpr std::size_t kRasMaxEntryName = 256;
inline constexpr std::size_t kRasMaxPhoneNumber = 128;
inline constexpr std::size_t kRasMaxCallbackNumber = 128;
inline constexpr std::size_t kRasMaxUserName = 256;
inline constexpr std::size_t kRasMaxPassword = 256;
inline constexpr std::size_t kRasMaxDomain = 15;
inline constexpr std::size_t kRasMaxDeviceType = 16;
inline constexpr std::size_t kRasMaxDeviceName = 128;
inline constexpr std::size_t kRasMaxIpAddress = 15;
inline constexpr std::size_t kRasErrorTextSize = 512;

// Every record starts with its size field; the caller sets it to the record's
// sizeof and a backend answers kRasInvalidSize to any other value. Texts are
// NUL-terminated and cut to their field.

struct RasEntryName {
    std::uint32_t size = sizeof(RasEntryName);
    char entryName[kRasMaxEntryName + 1] = {};
};

struct RasConnection {
    std::uint32_t size = sizeof(RasConnection);
    HRasConn handle = 0;
    char entryName[kRasMaxEntryName + 1] = {};
};

struct RasDialParams {
    std::uint32_t size = sizeof(RasDialParams);
    char entryName[kRasMaxEntryName + 1] = {};
    char phoneNumber[kRasMaxPhoneNumber + 1] = {};  // empty: the entry's own number
    char callbackNumber[kRasMaxCallbackNumber + 1] = {};
    char userName[kRasMaxUserName + 1] = {};  // empty: the entry's saved name
    char password[kRasMaxPassword + 1] = {};  // empty: the entry's saved password
    char domain[kRasMaxDomain + 1] = {};
};

struct RasConnStatus {
    std::uint32_t size = sizeof(RasConnStatus);
    std::uint32_t state = 0;  // kRasConnected, kRasDisconnected or a connecting state below 0x1000
    std::uint32_t error = 0;  // 0 or a dial-up error code (> 600)
    char deviceType[kRasMaxDeviceType + 1] = {};
    char deviceName[kRasMaxDeviceName + 1] = {};
};

struct RasPppIp {
    std::uint32_t size = sizeof(RasPppIp);
    std::uint32_t error = 0;
    char ipAddress[kRasMaxIpAddress + 1] = {};        // our (client) end
    char serverIpAddress[kRasMaxIpAddress + 1] = {};  // the server end
};

// Copies text into a fixed field, cut to the field, NUL-terminated.
template <std::size_t N>
void RasCopy(char (&field)[N], const std::string& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = '\0';
}

// Dial progress and errors: (handle, message, state, error, extended error).
// message is kRasDialEvent; error 0 reports progress, non-zero a failure.
inline constexpr std::uint32_t kRasDialEvent = 0xCCCD;
using RasDialNotifier = std::function<void(HRasConn handle, std::uint32_t message, std::uint32_t state,
                                           std::uint32_t error, std::uint32_t extendedError)>;

// Raised for entry-management functions a backend does not have, and when no
// backend is installed.
class ERasError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TRasApi {
public:
    virtual ~TRasApi() = default;

    // Fills entries[] with the phonebook's entry names in the phonebook's order.
    // In: byteCount = bytes of the buffer, entries[0].size = sizeof(RasEntryName).
    // Out on success (0): entryCount = entries written, byteCount = bytes used.
    // Buffer too small: returns kRasBufferTooSmall with entryCount = entries
    // needed and byteCount = bytes needed; the buffer is not written.
    // Other non-zero results are failures (nothing reported).
    virtual std::uint32_t RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount,
                                         std::uint32_t& entryCount) = 0;

    // The open connections (dialled by us or by someone else), handle and entry
    // name each; same buffer protocol as RasEnumEntries.
    virtual std::uint32_t RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                             std::uint32_t& connectionCount) = 0;

    // Starts dialling params.entryName and returns at once. On 0 the new handle
    // is in conn before the call returns; failures are reported later through
    // notifier (error != 0) and through RasGetConnectStatus. A non-zero result
    // may leave conn 0 (the engine then dials again at its next step).
    // Handles are never reused while the process runs: a late notifier report
    // must not hit a newer connection.
    virtual std::uint32_t RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) = 0;

    // While conn is valid: 0 with status.state and status.error (the error
    // of a failed dial stays set until the handle goes away). Once the
    // connection is gone (hang-up completed, line dropped, dial failed and hung
    // up) and for conn 0: kRasInvalidHandle. Other non-zero results are
    // transient failures. Every hang-up must make the handle invalid in the end.
    virtual std::uint32_t RasGetConnectStatus(HRasConn conn, RasConnStatus& status) = 0;

    // Starts the hang-up and returns at once; completion shows as
    // kRasInvalidHandle from RasGetConnectStatus.
    virtual std::uint32_t RasHangUp(HRasConn conn) = 0;

    // projection is kRasProjectionPppIp; 0 with both address texts while up.
    virtual std::uint32_t RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                               std::uint32_t& size) = 0;

    // 0 and the message for a dial-up error code; non-zero when unknown.
    virtual std::uint32_t RasGetErrorString(std::uint32_t error, std::string& text) = 0;
    // The number really dialled for conn where it is not the one given to
    // RasDial (empty otherwise); whyOnce, once, an error number that says why.
    virtual std::string RasDialledNumber(HRasConn conn, std::uint32_t& whyOnce) {
        (void)conn;
        whyOnce = 0;
        return {};
    }

    // In: params.entryName. Out: the entry's saved user name, password and
    // domain; passwordSaved says whether a password was stored.
    virtual std::uint32_t RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) = 0;

    // The host's dialogs for a new entry and an entry's properties; a backend
    // whose host has its own dialogs may do nothing and return 0.
    virtual std::uint32_t RasCreatePhonebookEntry(void* ownerWindow) = 0;
    virtual std::uint32_t RasEditPhonebookEntry(void* ownerWindow, const std::string& entryName) = 0;

    // Run-time looked-up functions: "RasValidateEntryName", "RasRenameEntry",
    // "RasDeleteEntry". The engine asks HasFunction(name) before each call and
    // raises "Function " + name + " not found!" when it says false.
    virtual bool HasFunction(const std::string& name) const { (void)name; return true; }
    // 0 accepts a new entry name; non-zero rejects it (bad or already taken).
    // False when the entry dials without a number of its own, so the numbers
    // given to RasDial are not used for it.
    virtual bool EntryDialsANumber(const std::string& entryName) const { (void)entryName; return true; }
    virtual std::uint32_t RasValidateEntryName(const std::string& name) = 0;
    virtual std::uint32_t RasRenameEntry(const std::string& oldName, const std::string& newName) = 0;
    virtual std::uint32_t RasDeleteEntry(const std::string& name) = 0;
    // The same, for callers that act on the outcome: done gets it once the
    // phonebook took or refused the change; at once here, later (on the loop)
    // from a backend whose phonebook is a service that answers in its time.
    using EntryChangeDone = std::function<void(std::uint32_t rc)>;
    virtual void RasRenameEntryThen(const std::string& oldName, const std::string& newName, EntryChangeDone done) {
        done(RasRenameEntry(oldName, newName));
    }
    virtual void RasDeleteEntryThen(const std::string& name, EntryChangeDone done) { done(RasDeleteEntry(name)); }
};

// The process-wide backend, installed by the host (or a test) before the
// engine is used; the engine does not own it. nullptr removes it.
void SetRasApi(TRasApi* api);
// The installed backend; raises ERasError when none is installed.
TRasApi& RasApi();
bool HasRasApi();

// Returns the backend after checking that it has the run-time looked-up
// function name; raises ERasError "Function " + name + " not found!" if not.
TRasApi& RasLoader(const std::string& name);

// The single yield the engine makes after dial, hang-up and entry management.
void RasYield();

}  // namespace dv
