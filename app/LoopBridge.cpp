// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/LoopBridge.h"

#include <QSocketNotifier>

#include "platform/MessageLoop.h"

LoopBridge::LoopBridge(dv::MessageLoop& loop, QObject* parent)
    : QObject(parent), loop_(loop), notifier_(new QSocketNotifier(loop.descriptor(), QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, [this] { OnReady(); });
    // Work queued before Qt's loop started (posts from the window's creation).
    QMetaObject::invokeMethod(this, [this] { OnReady(); }, Qt::QueuedConnection);
}

LoopBridge::~LoopBridge() = default;

void LoopBridge::OnReady() {
    // A handler may open a modal dialog; its nested Qt loop must be able to
    // reach the engine again, so the notifier stays enabled meanwhile
    // (processReady is re-entrant).
    loop_.processReady();
}
