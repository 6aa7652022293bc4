// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TEvRAS: one connection job. It dials one phonebook entry, watches the
// connection, redials after failures and drops, rotates the phone numbers,
// keeps the attempt limit and the longest online time, pings the server end
// if asked, and reports every change through OnNotify. It is stepped once per
// host tick by the manager; it ends by setting Done.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/Elements.h"
#include "engine/Icmp.h"
#include "engine/Ras.h"
#include "platform/DateTime.h"

namespace dv {

// An entry's stored key texts, as the host reads them (missing keys empty).
struct TJobSettings {
    std::string StartTimeOut;  // "LT", seconds
    std::string StopTimeOut;   // "AT" (or a scheduled event's), seconds
    std::string AttemptLimit;  // "LA"
    std::string Ping;          // "1" on
    std::string Stat;          // "1" on
    std::string UserName;      // empty: the phonebook's saved one
    std::string Password;
    std::string SndConnect;
    std::string SndDisConnect;
    std::string ExeConnect;
    std::string ExeDisConnect;
    std::vector<std::string> Phones;  // the enabled numbers, in order
};

// Errors that no redial can cure (pppd missing or not runnable, a kernel
// without PPP, the password plugin line missing, NetworkManager refusing the
// activation): a job that meets one hangs up and ends instead of redialing.
// Busy lines, lost carriers, drops and failed negotiations are not among them.
bool ErrorEndsJob(std::int32_t error);

class TEvRAS : public TElement {
public:
    // Raises EConvertError for a time-out or limit that is not an integer and
    // TICMPException when the pinger cannot be had; nothing is left behind.
    TEvRAS(const std::string& entryName, const TJobSettings& settings, void* row, TNotifyEvent onNotify);
    // Stops the ping, hangs up and waits (keeping the loop's work going, at
    // most HangUpWaitMs) until the connection handle has become invalid.
    ~TEvRAS() override;

    const char* KindName() const override { return "TEvRAS"; }

    bool Step() override;
    void ThreadExecute() override;

    void Dial();
    void CheckStatus();
    void HangUp();
    void NextPhone();
    void ReadProjection();
    std::string FindEntry(const std::string& name);
    HRasConn FindConnection(const std::string& name);
    // "No error." or the backend's text for LastError.
    std::string ErrorText();

    // Handed to RasDial; may run on any thread. Posts an error report to the
    // message loop, where the job holding that handle (if any) records it.
    static void DialNotifier(HRasConn handle, std::uint32_t message, std::uint32_t state, std::uint32_t error,
                             std::uint32_t extendedError);

    std::unique_ptr<TICMP> Pinger;
    bool HangingUp = false;
    bool StatsEnabled = false;
    std::vector<std::string> Phones;
    std::uint32_t State = kRasDisconnected;
    std::int32_t PhoneIndex = 0;
    TDateTime LastChange = 0;
    double LastChangeMonotonic = 0;  // seconds (engine clock); the start time-out runs from it
    double StartTimeOut = 0;  // days
    double StopTimeOut = 0;   // days; 0 no limit
    TDateTime ConnectTime = 0;
    // Elapsed monotonic time online (days): a change of the wall clock
    // neither adds nor takes away, and a suspend does not count.
    double OnlineTime = 0;
    double OnlineCheckMonotonic = 0;  // seconds at the last status check while up
    double StatCounted = 0;           // days of OnlineTime already in the statistics
    double StatTotal = 0, StatDay = 0, StatWeek = 0, StatMonth = 0;
    RasDialParams DialParams;
    RasConnStatus Status;
    HRasConn Conn = 0;
    std::int32_t LastError = 0;
    std::int32_t StatDayRef = 0, StatWeekRef = 0, StatMonthRef = 0;
    std::int32_t Breaks = 0;
    std::int32_t Attempts = 0;
    std::int32_t MaxAttempts = 0;
    std::string LocalIP, ServerIP;
    std::string SndConnect, SndDisConnect, ExeConnect, ExeDisConnect;

    // Set when the dial notifier reported an error for the current handle;
    // the next status check hangs up even if the status shows no error.
    bool DialErrorReported = false;

    // Bound of the destructor's wait for a hang-up to complete (tests shorten it).
    inline static int HangUpWaitMs = 15000;

private:
    static void DeliverDialError(HRasConn handle, std::uint32_t error);
};

}  // namespace dv
