// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/DBusConnection.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dv {

namespace {

std::uint64_t monotonicUsec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000u + std::uint64_t(ts.tv_nsec) / 1000u;
}

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& fn = *static_cast<TDBusConnection::ReplyFn*>(userdata);
    fn(m, sd_bus_message_get_error(m));
    return 1;
}

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    try {
        (*static_cast<TDBusConnection::SignalFn*>(userdata))(m);
    } catch (const std::exception&) {
    }
    return 0;  // other matches see it too
}

template <class Fn>
void deleteFn(void* userdata) {
    delete static_cast<Fn*>(userdata);
}

}  // namespace

std::unique_ptr<TDBusConnection> TDBusConnection::OpenSystem(MessageLoop& loop) {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) throw EDBusError(std::string("Cannot connect to the system bus: ") + std::strerror(-r));
    return std::make_unique<TDBusConnection>(bus, loop);
}

TDBusConnection::TDBusConnection(sd_bus* bus, MessageLoop& loop) : bus_(bus), loop_(loop) {
    const int fd = sd_bus_get_fd(bus_);
    if (fd < 0) {
        sd_bus_unref(bus_);
        throw EDBusError(std::string("Cannot use the D-Bus connection: ") + std::strerror(-fd));
    }
    watch_ = loop_.watch(fd, true, false, [this](bool, bool) { Process(); });
    Rearm();
}

TDBusConnection::~TDBusConnection() {
    if (watch_) loop_.unwatch(watch_);
    if (timer_) loop_.stopTimer(timer_);
    // No flush: it would block; the engine waits for its hang-ups on the loop.
    sd_bus_close_unref(bus_);
}

std::string TDBusConnection::UniqueName() const {
    const char* name = nullptr;
    if (sd_bus_get_unique_name(bus_, &name) < 0 || !name) return {};
    return name;
}

TDBusMessagePtr TDBusConnection::NewCall(const char* destination, const char* path, const char* interface,
                                         const char* member) {
    sd_bus_message* m = nullptr;
    dbus::Check(sd_bus_message_new_method_call(bus_, &m, destination, path, interface, member), member);
    return TDBusMessagePtr(m);
}

void TDBusConnection::Call(sd_bus_message* call, ReplyFn fn) {
    if (closed_) throw EDBusError("The D-Bus connection is closed.");
    if (inFlight_ >= kMaxInFlight) {
        queued_.push_back({TDBusMessagePtr(sd_bus_message_ref(call)), std::move(fn)});
        return;
    }
    Send(call, std::move(fn));
}

void TDBusConnection::Send(sd_bus_message* call, ReplyFn fn) {
    auto* userdata = new ReplyFn([this, fn = std::move(fn)](sd_bus_message* reply, const sd_bus_error* error) {
        --inFlight_;
        // The next waiting call goes out after this reply, whatever its handler does.
        struct SendNext {
            TDBusConnection* self;
            ~SendNext() { self->SendQueued(); }
        } next{this};
        Answer(fn, reply, error);
    });
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(bus_, &slot, call, onReply, userdata, 0);
    if (r < 0) {
        delete userdata;
        dbus::Check(r, sd_bus_message_get_member(call));
    }
    ++inFlight_;
    // The bus owns the slot; the callback is freed with it (reply or close).
    sd_bus_slot_set_destroy_callback(slot, deleteFn<ReplyFn>);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    // No processing here: a reply already waiting would run its handler inside
    // the caller, before the caller has noted what it sent. The loop writes
    // what is left and reads the answers.
    Rearm();
}

void TDBusConnection::SendQueued() {
    while (inFlight_ < kMaxInFlight && !queued_.empty()) {
        Queued q = std::move(queued_.front());
        queued_.pop_front();
        try {
            Send(q.call.get(), q.fn);
        } catch (const EDBusError& e) {
            Fail(q.fn, e.what());
        }
    }
}

void TDBusConnection::Answer(const ReplyFn& fn, sd_bus_message* reply, const sd_bus_error* error) {
    try {
        fn(reply, error);
        return;
    } catch (const std::exception& e) {
        // A reply the handler could not read ends as an error, so that its
        // bookkeeping (counts, waiting links) still runs.
        if (error) return;
        Fail(fn, std::string("Unreadable reply: ") + e.what());
    }
}

void TDBusConnection::Fail(const ReplyFn& fn, const std::string& message) {
    const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.Failed", message.c_str());
    try {
        fn(nullptr, &error);
    } catch (const std::exception&) {
        // Its error path failed too: nothing more can be done for it.
    }
}

void TDBusConnection::Match(const std::string& rule, SignalFn fn) {
    auto* userdata = new SignalFn(std::move(fn));
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match_async(bus_, &slot, rule.c_str(), onSignal, nullptr, userdata);
    if (r < 0) {
        delete userdata;
        dbus::Check(r, "AddMatch");
    }
    sd_bus_slot_set_destroy_callback(slot, deleteFn<SignalFn>);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    Rearm();
}

void TDBusConnection::AddObject(const char* path, const char* interface, const sd_bus_vtable* vtable,
                                void* userdata) {
    dbus::Check(sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, userdata), "add object");
}

void TDBusConnection::Process() {
    // sd-bus must not be entered again from one of its own callbacks: what a
    // callback queues is sent by a pass posted for after it.
    if (processing_) {
        if (!processPosted_) {
            processPosted_ = true;
            loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
                if (alive.expired()) return;
                processPosted_ = false;
                Process();
            });
        }
        return;
    }
    if (closed_) return;
    processing_ = true;
    int r = 0;
    // Bounded, so a flood of messages cannot starve the rest of the loop.
    for (int i = 0; i < 256; ++i)
        if ((r = sd_bus_process(bus_, nullptr)) <= 0) break;
    processing_ = false;
    if (r < 0 || !sd_bus_is_open(bus_)) return Close();
    Rearm();
}

void TDBusConnection::Close() {
    if (closed_) return;
    closed_ = true;
    // A dead socket stays readable: it is no longer watched.
    loop_.unwatch(watch_);
    watch_ = 0;
    if (timer_) loop_.stopTimer(timer_);
    timer_ = 0;
    // Every call still waiting ends in its handler with an error: sd-bus
    // answers those it sent ("Connection terminated"), the rest are answered here.
    processing_ = true;
    for (int i = 0; i < 100000 && sd_bus_process(bus_, nullptr) > 0; ++i) {}
    processing_ = false;
    std::deque<Queued> waiting;
    waiting.swap(queued_);
    for (auto& q : waiting) Fail(q.fn, "The D-Bus connection is closed.");
    if (onClosed_) onClosed_();
}

void TDBusConnection::Rearm() {
    if (closed_) return;
    const int events = sd_bus_get_events(bus_);
    if (events >= 0) loop_.setInterest(watch_, true, (events & POLLOUT) != 0);
    if (timer_) loop_.stopTimer(timer_);
    timer_ = 0;
    std::uint64_t due = 0;
    if (sd_bus_get_timeout(bus_, &due) < 0 || due == UINT64_MAX) return;
    const std::uint64_t now = monotonicUsec();
    const int ms = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((due - now + 999) / 1000, 60000));
    timer_ = loop_.singleShot(ms, [this] {
        timer_ = 0;
        Process();
    });
}

// ---- readers ----

namespace dbus {

bool SentBy(sd_bus_message* m, const std::string& name) {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !name.empty() && name == sender;
}

bool SentByBus(sd_bus_message* m) { return SentBy(m, "org.freedesktop.DBus"); }

int Check(int r, const char* what) {
    if (r < 0) throw EDBusError(std::string("D-Bus ") + (what ? what : "message") + ": " + std::strerror(-r));
    return r;
}

void Skip(sd_bus_message* m) { Check(sd_bus_message_skip(m, nullptr), "skip"); }

void ReadVardict(sd_bus_message* m, const std::function<void(const std::string&)>& fn) {
    Check(sd_bus_message_enter_container(m, 'a', "{sv}"), "a{sv}");
    while (Check(sd_bus_message_enter_container(m, 'e', "sv"), "{sv}") > 0) {
        const char* key = nullptr;
        Check(sd_bus_message_read(m, "s", &key), "key");
        fn(key);
        Check(sd_bus_message_exit_container(m), "{sv}");
    }
    Check(sd_bus_message_exit_container(m), "a{sv}");
}

void ReadSettings(sd_bus_message* m, const std::function<void(const std::string&, const std::string&)>& fn) {
    Check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), "a{sa{sv}}");
    while (Check(sd_bus_message_enter_container(m, 'e', "sa{sv}"), "{sa{sv}}") > 0) {
        const char* setting = nullptr;
        Check(sd_bus_message_read(m, "s", &setting), "setting");
        const std::string name = setting;
        ReadVardict(m, [&](const std::string& key) { fn(name, key); });
        Check(sd_bus_message_exit_container(m), "{sa{sv}}");
    }
    Check(sd_bus_message_exit_container(m), "a{sa{sv}}");
}

namespace {
// Enters the variant when it holds one of the given contents; else skips it.
std::optional<std::string> enterVariant(sd_bus_message* m, std::initializer_list<const char*> wanted) {
    char type = 0;
    const char* contents = nullptr;
    Check(sd_bus_message_peek_type(m, &type, &contents), "variant");
    if (type == 'v' && contents)
        for (const char* w : wanted)
            if (std::strcmp(contents, w) == 0) {
                const std::string found = contents;
                Check(sd_bus_message_enter_container(m, 'v', contents), "variant");
                return found;
            }
    Skip(m);
    return std::nullopt;
}
}  // namespace

std::optional<std::string> VariantText(sd_bus_message* m) {
    const auto c = enterVariant(m, {"s", "o"});
    if (!c) return std::nullopt;
    const char* text = nullptr;
    Check(sd_bus_message_read_basic(m, (*c)[0], &text), "text");
    Check(sd_bus_message_exit_container(m), "variant");
    return std::string(text ? text : "");
}

std::optional<std::uint32_t> VariantU32(sd_bus_message* m) {
    if (!enterVariant(m, {"u"})) return std::nullopt;
    std::uint32_t v = 0;
    Check(sd_bus_message_read(m, "u", &v), "u");
    Check(sd_bus_message_exit_container(m), "variant");
    return v;
}

std::optional<std::vector<std::string>> VariantTexts(sd_bus_message* m) {
    const auto c = enterVariant(m, {"as", "ao"});
    if (!c) return std::nullopt;
    std::vector<std::string> out;
    Check(sd_bus_message_enter_container(m, 'a', c->c_str() + 1), "array");
    const char* text = nullptr;
    while (Check(sd_bus_message_read_basic(m, (*c)[1], &text), "text") > 0) out.emplace_back(text);
    Check(sd_bus_message_exit_container(m), "array");
    Check(sd_bus_message_exit_container(m), "variant");
    return out;
}

std::vector<std::string> ReadPaths(sd_bus_message* m) {
    std::vector<std::string> out;
    Check(sd_bus_message_enter_container(m, 'a', "o"), "ao");
    const char* path = nullptr;
    while (Check(sd_bus_message_read_basic(m, 'o', &path), "o") > 0) out.emplace_back(path);
    Check(sd_bus_message_exit_container(m), "ao");
    return out;
}

}  // namespace dbus

}  // namespace dv
