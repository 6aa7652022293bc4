// SPDX-License-Identifier: GPL-3.0-or-later
// What the program tells the person without the window: desktop
// notifications (to a recording service on a private session bus), the tray
// icon and its tooltip, errors that end a job, and the guidance for a user
// who cannot dial at all.

#include <QLabel>
#include <QSystemTrayIcon>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "MainFormFixture.h"
#include "NotificationRecorder.h"
#include "app/DesktopNotifier.h"
#include "app/FtpHost.h"
#include "app/FtpLogMemo.h"
#include "engine/EvRas.h"

using Outcome = dv::ScriptedRas::Outcome;

namespace {

class NotificationsTest : public MainFormTest {
protected:
    void SetUp() override {
        MainFormTest::SetUp();
        recorder = std::make_unique<NotificationRecorder>(dir + "notes.jsonl");
    }
    void TearDown() override {
        MainFormTest::TearDown();
        recorder.reset();
    }
    // The summaries once the service has received count notifications.
    std::vector<std::string> Said(std::size_t count) {
        RunUntil([&] { return recorder->Notes().size() >= count; }, 10000);
        return recorder->Summaries();
    }
    // Nothing more arrives: a few more ticks, and the count stays.
    void NothingMore(std::size_t count) {
        for (int i = 0; i < 4; ++i) Tick();
        RunUntil([] { return false; }, 300);
        EXPECT_EQ(recorder->Notes().size(), count);
    }
    // Ticks until pred holds, for at most 10 s: a redial waits until the
    // clock has moved past the failure, which a fast run of ticks may not.
    template <class Pred>
    bool TickUntilInTime(Pred pred) {
        return RunUntil([&] {
            Tick();
            return pred();
        });
    }
    bool TrayShows(const char* name) {
        const QIcon want(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
        return form->TrayIcon()->icon().pixmap(16, 16).toImage() == want.pixmap(16, 16).toImage();
    }

    std::unique_ptr<NotificationRecorder> recorder;
};

// A listening socket on a port of the system's choosing, on every interface
// as the FTP server listens; its port.
int HoldPort(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

// Failure, connection, drop, redial and the end: one notification each, and
// the same failure again is not said again.
TEST_F(NotificationsTest, EachChangeIsSaidOnceAndRepeatedFailuresAreNot) {
    ras.AddEntry("office");
    ras.ScriptDials("office", {{Outcome::Fail, 678}, {Outcome::Fail, 678}, {Outcome::Connect, 0, true, 1}});
    Write("office", "LT", "0");
    Open();
    form->SelectRow(Row("office"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return Row("office")->Icon == IconOnline; }));
    EXPECT_EQ(ras.dials.size(), 3u);
    EXPECT_EQ(Said(2), (std::vector<std::string>{"office: dialing failed", "office connected"}));
    auto notes = recorder->Notes();
    EXPECT_EQ(notes[0].body, "678. Scripted error 678.");
    EXPECT_EQ(notes[0].urgency, 2);
    EXPECT_EQ(notes[1].body, "IP address 10.0.0.2");
    EXPECT_EQ(notes[1].app, "Dialvane");
    EXPECT_FALSE(notes[1].desktopEntry.empty());

    // The line drops: said with the online time, then the redial.
    for (int i = 0; i < 3; ++i) Tick();
    ras.Drop("office");
    ASSERT_TRUE(TickUntilInTime([&] { return Row("office")->Icon == IconOnline && ras.dials.size() == 4; }));
    EXPECT_EQ(Said(5), (std::vector<std::string>{"office: dialing failed", "office connected", "office dropped",
                                                 "Redialing office", "office connected"}));
    notes = recorder->Notes();
    EXPECT_EQ(notes[2].body.rfind("Online for 0:00:0", 0), 0u) << notes[2].body;
    EXPECT_EQ(notes[3].body, "Attempt 4.");

    // Stopped by the user: said with the online time.
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return Row("office")->Job == nullptr; }));
    EXPECT_EQ(Said(6).back(), "office disconnected");
    EXPECT_EQ(recorder->Notes().back().body.rfind("Online for ", 0), 0u);
    NothingMore(6);
}

// pppd's 704 and its kin: the job ends after one dial, says so once, and the
// row and the tray keep showing it until the entry is started again.
TEST_F(NotificationsTest, ErrorNoRedialCuresEndsTheJobAndStaysShown) {
    ras.AddEntry("office");
    ras.AddEntry("home");
    ras.ScriptDials("office", {{Outcome::Fail, 704}, {Outcome::Connect, 0, true, 1}});
    ras.ScriptDials("home", {{Outcome::Connect, 0, true, 1}});
    Open();
    EntryRow* office = Row("office");
    form->SelectRow(office);
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return office->Job == nullptr; }));
    EXPECT_EQ(ras.dials.size(), 1u);
    EXPECT_EQ(office->Icon, IconError);
    EXPECT_EQ(office->Columns.value(0), "Error");
    EXPECT_EQ(office->Columns.value(3), "704. Scripted error 704.");
    EXPECT_EQ(form->TrayState(), IconError);
    EXPECT_TRUE(TrayShows("row-error"));
    EXPECT_TRUE(form->TrayToolTip().contains("office: stopped by error 704.")) << form->TrayToolTip().toStdString();
    EXPECT_EQ(Said(1), (std::vector<std::string>{"office: dialing stopped"}));
    EXPECT_EQ(recorder->Notes()[0].body,
              "704. Scripted error 704. Dialing again cannot help, so Dialvane does not.");
    NothingMore(1);
    EXPECT_EQ(ras.dials.size(), 1u);

    // Another entry online does not hide the error from the tray.
    form->SelectRow(Row("home"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return Row("home")->Icon == IconOnline; }));
    EXPECT_EQ(form->TrayState(), IconError);

    // Started again, the entry leaves the error behind.
    form->SelectRow(office);
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return office->Icon == IconOnline; }));
    EXPECT_EQ(form->TrayState(), IconOnline);
    EXPECT_TRUE(TrayShows("row-online"));
}

// The tray follows the most important state; its tooltip names the online
// entries with their time.
TEST_F(NotificationsTest, TrayIconAndTooltipFollowTheEntries) {
    ras.AddEntry("office");
    ras.AddEntry("home");
    ras.ScriptDials("office", {{Outcome::Connect, 0, true, 1}});
    ras.ScriptDials("home", {{Outcome::NeverAnswer}});
    Open();
    EXPECT_EQ(form->TrayState(), IconIdle);
    EXPECT_TRUE(TrayShows("app"));
    EXPECT_EQ(form->TrayIcon()->toolTip(), "Dialvane");

    form->SelectRow(Row("office"));
    form->ActionStartStopExecute();
    EXPECT_EQ(form->TrayState(), IconDialing) << "waiting to dial counts as dialing";
    EXPECT_TRUE(TrayShows("row-dialing"));
    ASSERT_TRUE(TickUntilInTime([&] { return Row("office")->Icon == IconOnline; }));
    EXPECT_EQ(form->TrayState(), IconOnline);
    EXPECT_TRUE(TrayShows("row-online"));
    for (int i = 0; i < 3; ++i) Tick();
    const QString tip = form->TrayIcon()->toolTip();
    EXPECT_TRUE(tip.startsWith("Dialvane\noffice: online 0:00:0")) << tip.toStdString();

    // Dialing outranks online.
    form->SelectRow(Row("home"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return Row("home")->Icon == IconDialing; }));
    EXPECT_EQ(form->TrayState(), IconDialing);
    EXPECT_TRUE(form->TrayIcon()->toolTip().contains("\nhome: dialing"));

    form->ActionStartStopExecute();
    form->SelectRow(Row("office"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return !Row("office")->Job && !Row("home")->Job; }));
    EXPECT_EQ(form->TrayState(), IconIdle);
    EXPECT_TRUE(TrayShows("app"));
    EXPECT_EQ(form->TrayIcon()->toolTip(), "Dialvane");
}

// The FTP server's start, or why it did not start, reaches the desktop.
TEST_F(NotificationsTest, FtpServerStartAndFailureAreSaid) {
    int held = -1;
    const int port = HoldPort(held);
    ASSERT_GT(port, 0);
    Write("*", "FSLS", "0");
    Write("*", "FSUN", "ann");
    Write("*", "FSPT", std::to_string(port));
    Open();
    EXPECT_EQ(Said(1), (std::vector<std::string>{"FTP server not started"}));
    EXPECT_EQ(recorder->Notes()[0].body, "Port " + std::to_string(port) +
                                             " is in use by another program: choose another port, or end that program.");
    // The log keeps its own line.
    EXPECT_TRUE(form->FtpSrvLogMemo()->Lines().join("\n").contains("FtpServer not started!"));
    ::close(held);
    Write("*", "FSPT", "0");
    form->FtpHost()->StopFtpServer();
    form->FtpHost()->ApplyFtpSettings();
    EXPECT_EQ(Said(2).back(), "FTP server started");
}

// With the setting off nothing is sent.
TEST_F(NotificationsTest, TheSettingSwitchesThemOff) {
    ras.AddEntry("office");
    ras.ScriptDials("office", {{Outcome::Connect, 0, true, 1}});
    Write("*", "Notify", "0");
    Open();
    EXPECT_FALSE(form->NotificationsOn());
    form->SelectRow(Row("office"));
    form->ActionStartStopExecute();
    ASSERT_TRUE(TickUntilInTime([&] { return Row("office")->Icon == IconOnline; }));
    NothingMore(0);
    EXPECT_EQ(form->Notifier()->Sent(), 0);
}

// An ordinary user outside group dip, whose peers directory cannot be read:
// the list says why and what to do, in its place, with a link to the help.
TEST_F(NotificationsTest, GuidanceForAUserWhoCannotDial) {
    std::string peers;
    if (const char* given = std::getenv("DV_TEST_CLOSED_PEERS")) {
        peers = given;   // the run as nobody, started below
    } else {
        peers = dir + "peers";
        std::filesystem::create_directories(peers);
        std::ofstream(peers + "/provider") << "/dev/ttyS0\n";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory another user cannot read";
        ::chmod(dir.c_str(), 0755);
        ::chmod(peers.c_str(), 0750);
        EXPECT_EQ(RunAsNobody("NotificationsTest.GuidanceForAUserWhoCannotDial", "DV_TEST_CLOSED_PEERS=" + peers), 0);
        return;
    }
    dv::SetRasApi(nullptr);   // the backend of the settings: pppd's
    Write("*", "PeersDir", peers);
    Open();
    form->show();
    Pump();
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager"}));
    QLabel* banner = form->GuidanceBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isVisible());
    const QString text = form->GuidanceText();
    EXPECT_TRUE(text.contains(QString::fromStdString("The peers directory " + peers + " cannot be read by this user")))
        << text.toStdString();
    EXPECT_TRUE(text.contains("then log in again")) << text.toStdString();
    EXPECT_TRUE(text.contains("href=\"errors.html\"")) << text.toStdString();
}
