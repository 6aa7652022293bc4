// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on the NetworkManager backend (the stand-in, which can
// refuse): a rename or delete that NetworkManager refuses leaves the entry's
// settings where they were and the user is told why; one it takes moves them.

#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QTimer>

#include <optional>

#include "MainFormFixture.h"
#include "NmStandIn.h"
#include "engine/RasNetworkManager.h"

namespace {

using dv::testing::NmStandIn;

// Passes the region of every paint of a widget to a function.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* w, std::function<void(const QRegion&)> fn) : fn_(std::move(fn)) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) fn_(static_cast<QPaintEvent*>(e)->region());
        return false;
    }

private:
    std::function<void(const QRegion&)> fn_;
};

class NmMainFormTest : public MainFormTest {
protected:
    void SetUp() override {
        MainFormTest::SetUp();
        standIn = std::make_unique<NmStandIn>();
        Nm("add gsm Mobile");
        nmRas = std::make_unique<dv::TRasNetworkManager>();
        ASSERT_TRUE(nmRas->WaitReady(10000));
        dv::SetRasApi(nmRas.get());
        // A message box nobody answers would hold the test for good: one still
        // open after a while is a failure, and is closed.
        watchdog = std::make_unique<QTimer>();
        QObject::connect(watchdog.get(), &QTimer::timeout, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (w != lastModal) {
                lastModal = w;
                modalTicks = 0;
            } else if (w && ++modalTicks > 40) {
                ADD_FAILURE() << "a modal window stayed unanswered";
                if (auto* box = qobject_cast<QMessageBox*>(w)) box->button(QMessageBox::Ok)->click();
            }
        });
        watchdog->start(250);
    }
    void TearDown() override {
        watchdog.reset();
        MainFormTest::TearDown();
        nmRas.reset();
        standIn.reset();
    }
    void Nm(const std::string& command) {
        const std::string answer = standIn->Raw(command);
        EXPECT_EQ(answer.rfind("ok", 0), 0u) << command << " -> " << answer;
    }
    // Answers the next message box (it may come while the action that causes
    // it still runs); Said() waits for it and tells its title and text.
    void AnswerNextBox() {
        said.reset();
        WhenModal([this](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            said = box ? box->windowTitle() + "|" + box->text() : QStringLiteral("not a message box");
            if (box) box->button(QMessageBox::Ok)->click();
        });
    }
    QString Said() {
        RunUntil([&] { return said.has_value(); }, 20000);
        return said.value_or(QStringLiteral("no message box"));
    }
    void Delete(EntryRow* row) {
        Click(row);
        WhenModal([](QWidget* w) { static_cast<QMessageBox*>(w)->button(QMessageBox::Ok)->click(); });
        QTest::keyClick(View(), Qt::Key_Delete);
    }

    std::unique_ptr<NmStandIn> standIn;
    std::unique_ptr<dv::TRasNetworkManager> nmRas;
    std::optional<QString> said;
    std::unique_ptr<QTimer> watchdog;
    QWidget* lastModal = nullptr;
    int modalTicks = 0;
};

TEST_F(NmMainFormTest, ARefusedRenameOrDeleteKeepsTheEntrysSettingsAndSaysWhy) {
    Write("Mobile", "LT", "7");
    WriteList("Mobile", "Phones", {"*99***1#", "*99***2#"});
    Open();
    EntryRow* row = Row("Mobile");
    ASSERT_NE(row, nullptr);
    const auto unchanged = [&] {
        EXPECT_EQ(Captions(), (std::vector<std::string>{"Connection Manager", "Mobile"}));
        EXPECT_EQ(Read("Mobile", "LT"), "7");
        EXPECT_FALSE(Has("Work", "LT"));
    };

    Nm("lock Mobile Insufficient privileges");
    Click(row);
    AnswerNextBox();
    RenameInPlace("Work");
    EXPECT_EQ(Said(), "Dialvane|NetworkManager did not rename the connection: Insufficient privileges");
    unchanged();
    Delete(row);
    AnswerNextBox();
    EXPECT_EQ(Said(), "Dialvane|NetworkManager did not delete the connection: Insufficient privileges");
    unchanged();

    // Allowed: the settings follow the profile's new name, and go with it.
    Nm("lock Mobile");
    Click(row);
    // What is painted once the row has its new name: the old, longer caption's
    // place too, else it stays on screen beside the new one.
    const QRect oldPlace = View()->visualRect(row->Item->index());
    QRegion paintedAfter;
    auto watch = std::make_unique<PaintWatch>(View()->viewport(), [&](const QRegion& r) {
        if (row->Item->text() == "Work") paintedAfter += r;
    });
    RenameInPlace("Work");
    ASSERT_TRUE(RunUntil([&] { return Row("Work") != nullptr; }));
    RunUntil([&] { return (QRegion(oldPlace) - paintedAfter).isEmpty(); }, 1000);
    EXPECT_TRUE((QRegion(oldPlace) - paintedAfter).isEmpty()) << "the old caption was left on screen";
    watch.reset();
    EXPECT_EQ(Read("Work", "LT"), "7");
    EXPECT_FALSE(Has("Mobile", "LT"));
    Delete(Row("Work"));
    ASSERT_TRUE(RunUntil([&] { return Row("Work") == nullptr; }));
    EXPECT_FALSE(Has("Work", "LT"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
