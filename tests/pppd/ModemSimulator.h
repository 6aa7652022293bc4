// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A Hayes modem on a pseudo-terminal, answering on the message loop: what a
// dial-up peer's device is to pppd and chat. It takes command lines ended by
// a carriage return and answers as a modem in verbose mode does: "OK" to AT,
// ATZ, AT&F... and the other settings, and to a dial (ATD, ATDT, ATDP) the
// answer the test chose: CONNECT, BUSY, NO CARRIER, NO DIALTONE, NO ANSWER,
// or nothing at all. Every command line is kept, so a test sees what the
// modem was asked to dial.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"

namespace dv::testing {

class ModemSimulator {
public:
    // The answer to a dial.
    enum class Answer { Connect, Busy, NoCarrier, NoDialtone, NoAnswer, Silent };

    ModemSimulator() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        device_ = name;
        // Raw both ways, as pppd sets the line; the simulator keeps the slave
        // open so the master does not see a hang-up between two calls.
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        watch_ = MessageLoop::instance().watch(master_, true, false, [this](bool, bool) { Read(); });
    }
    ~ModemSimulator() {
        MessageLoop::instance().unwatch(watch_);
        ::close(master_);
        ::close(slave_);
    }
    ModemSimulator(const ModemSimulator&) = delete;
    ModemSimulator& operator=(const ModemSimulator&) = delete;

    // The device a peer file names ("/dev/pts/N").
    const std::string& Device() const { return device_; }
    // The answers to the next dials, in order; the last one stays.
    void AnswerDials(std::vector<Answer> answers) { answers_ = std::move(answers); }
    // Every command line received, without its carriage return.
    const std::vector<std::string>& Commands() const { return commands_; }
    // The numbers of the dials, in order.
    std::vector<std::string> Dialed() const {
        std::vector<std::string> numbers;
        for (const std::string& c : commands_) {
            std::string up = Upper(c);
            if (up.rfind("ATD", 0) != 0) continue;
            std::string number = c.substr(3);
            if (!number.empty() && (number[0] == 'T' || number[0] == 't' || number[0] == 'P' || number[0] == 'p'))
                number.erase(0, 1);
            numbers.push_back(number);
        }
        return numbers;
    }

private:
    static std::string Upper(std::string s) {
        for (char& ch : s) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        return s;
    }
    void Read() {
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;  // EIO while no one else has the line open
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\r') {
                Command(line_);
                line_.clear();
            } else if (c != '\n') {
                line_ += c;
            }
        }
    }
    void Command(const std::string& text) {
        if (text.empty()) return;
        commands_.push_back(text);
        const std::string up = Upper(text);
        if (up.rfind("AT", 0) != 0) {
            Say("ERROR");
            return;
        }
        if (up.rfind("ATD", 0) == 0) {
            Answer a = answers_.empty() ? Answer::Connect : answers_.front();
            if (answers_.size() > 1) answers_.erase(answers_.begin());
            switch (a) {
            case Answer::Connect: Say("CONNECT 33600"); break;
            case Answer::Busy: Say("BUSY"); break;
            case Answer::NoCarrier: Say("NO CARRIER"); break;
            case Answer::NoDialtone: Say("NO DIALTONE"); break;
            case Answer::NoAnswer: Say("NO ANSWER"); break;
            case Answer::Silent: break;
            }
            return;
        }
        // AT, ATZ, AT&F..., ATE0V1... : settings a modem takes.
        Say("OK");
    }
    void Say(const std::string& result) {
        const std::string out = "\r\n" + result + "\r\n";
        const ssize_t n = ::write(master_, out.data(), out.size());
        (void)n;
    }

    int master_ = -1, slave_ = -1;
    std::string device_;
    MessageLoop::WatchId watch_ = 0;
    std::string line_;
    std::vector<std::string> commands_;
    std::vector<Answer> answers_;
};

}  // namespace dv::testing
