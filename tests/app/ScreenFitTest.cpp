// SPDX-License-Identifier: GPL-3.0-or-later
// Windows on a small screen: a 1280 x 800 screen at QT_SCALE_FACTOR=2 (640 x
// 400 for the program). The dialogs fit it and scroll what does not, OK and
// Cancel stay in reach, and a window stored for a larger or another screen
// comes back onto this one.
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "MainFormFixture.h"
#include "dialogs/EntryCfg.h"
#include "dialogs/Options.h"

namespace {

// Before the application exists: one screen of 1280 x 800 pixels, drawn at twice the size.
const bool kSmallScreen = [] {
    const std::string config = "/tmp/dv-screenfit-" + std::to_string(::getpid()) + ".json";
    std::ofstream(config) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 800,
                                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    return true;
}();

// The dialog lies on the screen, OK and Cancel inside it, and its pages
// scroll so that the lowest control of the page can be reached.
void CheckFits(QWidget* dialog, const char* lowest) {
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_EQ(screen.size(), QSize(640, 400));
    const QRect frame = dialog->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                        << frame.height();
    for (const char* name : {"BtnOk", "BtnCancel"}) {
        auto* b = dialog->findChild<QWidget*>(name);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(dialog->rect().contains(QRect(b->mapTo(dialog, QPoint(0, 0)), b->size()))) << name;
    }
    auto* scroll = dialog->findChild<QScrollArea*>("FitScrollArea");
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    QWidget* last = dialog->findChild<QWidget*>(lowest);
    ASSERT_NE(last, nullptr);
    scroll->ensureWidgetVisible(last);
    const QRect inView(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(inView)) << lowest;
}

TEST_F(MainFormTest, DialogsFitASmallScreenAndScroll) {
    ASSERT_TRUE(kSmallScreen);
    Open();
    form->show();
    Pump();
    bool checked = false;
    WhenModal([&](QWidget* w) {
        CheckFits(w, "BtnPlAdd");
        checked = true;
        static_cast<QDialog*>(w)->reject();
    });
    dv::TDStorage storage(dir + "entry.dat", true);
    ExecuteEntryCfg(form.get(), storage, "office", TEntryCfgForm::DialTab, nullptr);
    EXPECT_TRUE(checked);

    checked = false;
    WhenModal([&](QWidget* w) {
        CheckFits(w, "BtnClearLog");
        checked = true;
        static_cast<QDialog*>(w)->reject();
    });
    form->Action("ActionSettings")->trigger();
    EXPECT_TRUE(checked);
}

TEST_F(MainFormTest, StoredPlacesComeBackOntoTheScreen) {
    const struct {
        int left, top, width, height;
    } cases[] = {
        {3000, 2000, 400, 300},    // a second screen that is gone
        {1500, 60, 400, 300},      // right of the screen
        {100, 50, 1600, 1200},     // stored on a larger screen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.top));
        Write("*", "WindowState", "0");
        Write("*", "WindowLeft", std::to_string(c.left));
        Write("*", "WindowTop", std::to_string(c.top));
        Write("*", "WindowWidth", std::to_string(c.width));
        Write("*", "WindowHeight", std::to_string(c.height));
        Open();
        form->show();
        Pump();
        const QRect screen = form->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(form->frameGeometry()))
            << form->frameGeometry().x() << "," << form->frameGeometry().y() << " " << form->frameGeometry().width()
            << "x" << form->frameGeometry().height();
        Close();
    }
}

}  // namespace
