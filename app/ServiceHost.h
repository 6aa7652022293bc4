// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the service actions use of the window that holds them: the window (the
// owner of their actions and the parent of their dialogs), its actions by
// name, the storage and the FTP host, and its instance messages.

#include <string>

class QAction;
class QString;
class QWidget;
class TFtpHost;

namespace dv {
class TDStorage;
}

class IServiceHost {
public:
    virtual QWidget* HostWindow() = 0;
    virtual QAction* Action(const QString& objectName) const = 0;
    // Null while the program is starting or after it failed to start.
    virtual dv::TDStorage* Storage() const = 0;
    virtual TFtpHost* FtpHost() const = 0;
    // A request as from a later start ("show") or the window's own ("about").
    virtual void InstanceMessage(const std::string& message) = 0;

protected:
    ~IServiceHost() = default;
};
