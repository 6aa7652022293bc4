// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A desktop notification service of the test's own (notify_recorder.py: a
// private session dbus-daemon with org.freedesktop.Notifications on it) as a
// child process; its bus becomes this process's session bus while it lives.
// The notifications it received are read back from its record file.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so the child gets this process's environment, including whatever session
// bus address is set at that moment.
extern char** environ;

class NotificationRecorder {
public:
    // One line of the record file. Notes() always overwrites urgency, so the default of 1 is never
    // what it returns.
    struct Note {
        std::string summary, body;
        int urgency = 1;
        std::string app, icon, desktopEntry;
    };

    explicit NotificationRecorder(const std::string& recordFile) : record_(recordFile) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto descriptors 0 and
        // 1 gives the child its own copies without that flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The script path comes from the NOTIFY_RECORDER macro. The record file path is the
        // script's only argument.
        std::vector<std::string> args = {"/usr/bin/python3", NOTIFY_RECORDER, record_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The write end of the child's stdin is kept open. Closing it in the destructor is what
        // ends the child.
        toChild_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the notification recorder");
        }
        // One line, "ready ADDRESS"; the child writes it once its name is owned.
        std::string line;
        // Reads one byte at a time up to a newline. Because the parent has closed its copy of the
        // child's stdout, read returns 0 if the child exits early. The line then lacks "ready "
        // and the constructor throws.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // rfind with position 0 tests for a prefix. From "ready ADDR", substr(6) skips the six
        // characters of "ready " and leaves "ADDR".
        if (line.rfind("ready ", 0) != 0) throw std::runtime_error("the notification recorder did not start: " + line);
        address_ = line.substr(6);
        // hadAddress_ tells an unset variable apart from one set to an empty string, so the
        // destructor can restore either case.
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (old) oldAddress_ = old, hadAddress_ = true;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~NotificationRecorder() {
        ::close(toChild_);  // the recorder ends when its input closes
        int status = 0;
        // Retries only when interrupted by a signal. The child is reaped before the bus address is
        // put back.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        if (hadAddress_) ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_.c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Copying is disabled, since two copies would each close the same descriptor and wait on the
    // same child.
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    const std::string& Address() const { return address_; }

    // Every notification received so far, in order.
    std::vector<Note> Notes() const {
        std::vector<Note> notes;
        // The file is reopened on every call, so lines appended since the last call are seen. A
        // file that does not exist yet gives an empty list.
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line)) {
            // A line that is not a JSON object gives an empty object. Its note then has empty
            // strings and urgency 0.
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            Note n;
            n.summary = o.value(QStringLiteral("summary")).toString().toStdString();
            n.body = o.value(QStringLiteral("body")).toString().toStdString();
            n.urgency = o.value(QStringLiteral("urgency")).toInt();
            n.app = o.value(QStringLiteral("app")).toString().toStdString();
            n.icon = o.value(QStringLiteral("icon")).toString().toStdString();
            n.desktopEntry = o.value(QStringLiteral("desktop_entry")).toString().toStdString();
            notes.push_back(n);
        }
        return notes;
    }
    // Goes through Notes(), so it rereads the whole file each time.
    std::vector<std::string> Summaries() const {
        std::vector<std::string> out;
        for (const Note& n : Notes()) out.push_back(n.summary);
        return out;
    }

private:
    std::string record_;
    std::string address_;
    std::string oldAddress_;
    bool hadAddress_ = false;
    pid_t pid_ = 0;
    int toChild_ = -1;
};
