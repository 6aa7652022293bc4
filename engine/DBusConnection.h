// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A D-Bus connection (sd-bus) driven by the process's message loop: its
// descriptor is a loop watch, its time-out a loop timer, so no second event
// loop runs and no call ever blocks the loop's thread. Method calls are
// asynchronous: the reply (or the error) reaches a callback on the loop.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"

namespace dv {

class EDBusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one reference to an sd-bus message.
struct TDBusMessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using TDBusMessagePtr = std::unique_ptr<sd_bus_message, TDBusMessageUnref>;

class TDBusConnection {
public:
    // error is null on success; on failure the reply is the error message.
    using ReplyFn = std::function<void(sd_bus_message* reply, const sd_bus_error* error)>;
    using SignalFn = std::function<void(sd_bus_message* signal)>;

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS where set). Raises EDBusError.
    static std::unique_ptr<TDBusConnection> OpenSystem(MessageLoop& loop = MessageLoop::instance());
    // Takes over bus, which must not be attached to any event loop.
    TDBusConnection(sd_bus* bus, MessageLoop& loop);
    ~TDBusConnection();
    TDBusConnection(const TDBusConnection&) = delete;
    TDBusConnection& operator=(const TDBusConnection&) = delete;

    sd_bus* Bus() const { return bus_; }
    // Our unique name once the bus has answered Hello (empty before).
    std::string UniqueName() const;

    // A method call to fill with sd_bus_message_append; raises EDBusError.
    TDBusMessagePtr NewCall(const char* destination, const char* path, const char* interface, const char* member);
    // Sends call; onReply runs later on the loop, exactly once: with the reply,
    // or with an error (refused, timed out, unreadable, bus closed). Raises EDBusError when the
    // message cannot be queued. At most kMaxInFlight calls wait for their
    // replies at a time (the bus refuses a connection too many); later ones
    // wait here, in order.
    void Call(sd_bus_message* call, ReplyFn onReply);
    static constexpr int kMaxInFlight = 32;
    // Calls fn for every signal matching the rule, for the connection's life.
    void Match(const std::string& rule, SignalFn fn);
    // Serves vtable at path/interface for the connection's life.
    void AddObject(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata);

    // Lets sd-bus do what is due now (also after queueing outside the loop).
    void Process();
    // Called once when the bus goes away (the daemon ended or dropped us),
    // after every waiting call got its error; every later Call raises EDBusError.
    void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
    bool Closed() const { return closed_; }

private:
    struct Queued {
        TDBusMessagePtr call;
        ReplyFn fn;
    };
    void Send(sd_bus_message* call, ReplyFn fn);
    // Runs fn; should it throw on the reply, fn runs again with an error.
    static void Answer(const ReplyFn& fn, sd_bus_message* reply, const sd_bus_error* error);
    static void Fail(const ReplyFn& fn, const std::string& message);
    void SendQueued();
    void Rearm();
    void Close();

    sd_bus* bus_ = nullptr;
    MessageLoop& loop_;
    MessageLoop::WatchId watch_ = 0;
    MessageLoop::TimerId timer_ = 0;
    int inFlight_ = 0;
    std::deque<Queued> queued_;
    bool processPosted_ = false;
    bool closed_ = false;
    std::function<void()> onClosed_;
    bool processing_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Readers for the parts of replies and signals this program looks at; each
// raises EDBusError on a malformed message.
namespace dbus {
// The unique name that sent m is name (signals from a well-known name are not
// checked by sd-bus: a match rule's sender is only a hint to the bus).
bool SentBy(sd_bus_message* m, const std::string& name);
// Its sender is the bus itself.
bool SentByBus(sd_bus_message* m);

// Reads a{sv}: fn(key) must consume the value with one of the readers below.
void ReadVardict(sd_bus_message* m, const std::function<void(const std::string& key)>& fn);
// a{sa{sv}}: fn(setting, key) as above.
void ReadSettings(sd_bus_message* m, const std::function<void(const std::string& setting, const std::string& key)>& fn);
// The value of a variant: text (s or o), 32-bit unsigned, or a list of texts
// (as or ao); nullopt (and consumed) when the variant holds something else.
std::optional<std::string> VariantText(sd_bus_message* m);
std::optional<std::uint32_t> VariantU32(sd_bus_message* m);
std::optional<std::vector<std::string>> VariantTexts(sd_bus_message* m);
// Object paths of an ao value (not in a variant).
std::vector<std::string> ReadPaths(sd_bus_message* m);
void Skip(sd_bus_message* m);
// Raises EDBusError for a negative sd-bus result.
int Check(int r, const char* what);
}  // namespace dbus

}  // namespace dv
