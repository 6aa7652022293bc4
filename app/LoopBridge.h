// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Drives the process's dv::MessageLoop from Qt's event loop: one
// QSocketNotifier on the loop's epoll descriptor, so the engine timer, the FTP
// server and posted calls keep running inside modal dialogs and open menus.

#include <QObject>

class QSocketNotifier;

namespace dv {
class MessageLoop;
}

class LoopBridge : public QObject {
    Q_OBJECT
public:
    explicit LoopBridge(dv::MessageLoop& loop, QObject* parent = nullptr);
    ~LoopBridge() override;

private:
    void OnReady();

    dv::MessageLoop& loop_;
    QSocketNotifier* notifier_;
};
