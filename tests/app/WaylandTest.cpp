// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on a real Wayland compositor: a headless weston of the
// test's own, the program's Qt on the wayland platform plugin. A left click on
// the tray icon shows and hides the window, the entries are in the icon's own
// menu, and neither the window nor its dialogs try to place themselves.
//
// WestonTest starts weston and runs this program again inside it with only the
// UnderWeston cases; those run nowhere else (see main()).
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "MainFormFixture.h"

namespace {

constexpr const char* kChildMark = "DV_UNDER_WESTON";

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// A process of this test: started with its own environment, ended with the
// test (also when the test program itself is killed), killed only by its pid.
class Child {
public:
    Child(std::vector<std::string> argv, const std::vector<std::string>& extraEnv, const std::string& output = {}) {
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& x : extraEnv) replaced = replaced || x.substr(0, x.find('=')) == name;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> args, envp;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            if (!output.empty()) {
                const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    ::dup2(fd, 1);
                    ::dup2(fd, 2);
                    ::close(fd);
                }
            }
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() { Stop(); }
    bool Started() const { return pid_ > 0; }
    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // The exit status, or -1 when it had to be killed after limitSeconds.
    int Wait(int limitSeconds) {
        for (int i = 0; i < limitSeconds * 10 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Running()) {
            Stop();
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    // SIGTERM, a few seconds to end, then SIGKILL.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WestonTest, TrayAndWindowOnARealCompositor) {
    if (!OnPath("weston")) GTEST_SKIP() << "weston is not installed (scripts/setup.sh installs it)";
    // Wayland clients and the compositor meet in XDG_RUNTIME_DIR: a fresh one,
    // only ours (mode 0700, as the compositor and Qt demand).
    char tmpl[] = "/tmp/dv-weston-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string runtime = tmpl;
    ::chmod(runtime.c_str(), 0700);
    const std::string socket = "dv-weston-" + std::to_string(::getpid());
    const std::string log = runtime + "/weston.log";
    std::string failure;
    {
        Child weston({"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0", "--no-config",
                      "--log=" + log},
                     {"XDG_RUNTIME_DIR=" + runtime}, runtime + "/weston.out");
        ASSERT_TRUE(weston.Started());
        // The socket appears once the compositor listens (bounded: a weston
        // that cannot start ends, one that hangs is given up on).
        bool up = false;
        for (int i = 0; i < 300 && !up && weston.Running(); ++i) {
            up = ::access((runtime + "/" + socket).c_str(), F_OK) == 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) {
            failure = "weston did not come up:\n" + ReadAll(log) + ReadAll(runtime + "/weston.out");
        } else {
            Child app({"/proc/self/exe", "--gtest_filter=UnderWeston.*"},
                      {std::string(kChildMark) + "=1", "QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + socket,
                       "XDG_RUNTIME_DIR=" + runtime, "XDG_SESSION_TYPE=wayland"});
            ASSERT_TRUE(app.Started());
            const int status = app.Wait(240);
            if (status != 0)
                failure = "the cases under weston " +
                          (status < 0 ? std::string("did not end") : "ended with " + std::to_string(status)) +
                          "; weston's log:\n" + ReadAll(log);
        }
        weston.Stop();
    }
    std::filesystem::remove_all(runtime);
    EXPECT_EQ(failure, "");
}

// Runs inside WestonTest only.
class UnderWeston : public MainFormTest {};

TEST_F(UnderWeston, TheWaylandPlatformIsTheOneInUse) {
    TestApp();
    EXPECT_EQ(QGuiApplication::platformName(), "wayland");
    EXPECT_EQ(TMainForm::ForceWayland, -1);
    EXPECT_TRUE(TMainForm::OnWayland());
}

TEST_F(UnderWeston, LeftClickShowsAndHidesTheWindowAndTheEntriesAreInTheTrayMenu) {
    ras.AddEntry("one");
    ras.AddEntry("a&b");
    ras.ScriptDials("one", {{dv::ScriptedRas::Outcome::NeverAnswer}});
    Open();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // No notification area under weston: the icon's signal is what a host
    // would deliver for a left click.
    emit form->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    Pump();
    EXPECT_TRUE(form->Hidden());
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->EntriesMenu()->isVisible());   // no menu at the cursor
    emit form->TrayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(RunUntil([&] { return form->isVisible(); }));
    EXPECT_FALSE(form->Hidden());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_FALSE(form->EntriesMenu()->isVisible());

    CheckTrayMenuHoldsTheEntries();
}

// The window and its dialogs are not moved: the compositor places them, and a
// stored place is not forced on it. Qt marks a widget the program has moved
// (or given a geometry) with WA_Moved; its own placing of a dialog over its
// owner does not count.
TEST_F(UnderWeston, NothingIsMovedByTheProgram) {
    Write("*", "WindowState", "0");
    Write("*", "WindowLeft", "345");
    Write("*", "WindowTop", "234");
    Write("*", "WindowWidth", "700");
    Write("*", "WindowHeight", "400");
    ras.AddEntry("one");
    Open();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    Pump();
    EXPECT_EQ(form->size(), QSize(700, 400));   // the stored size is kept
    EXPECT_FALSE(form->testAttribute(Qt::WA_Moved));

    // The entry dialog and Options, opened from the window's menus.
    QStringList moved;
    int seen = 0;
    auto look = [&] {
        WhenModal([&](QWidget* w) {
            ++seen;
            if (w->testAttribute(Qt::WA_Moved)) moved << w->objectName();
            if (auto* cancel = w->findChild<QPushButton*>("BtnCancel")) cancel->click();
            else w->close();
        });
    };
    form->SelectRow(Row("one"));
    look();
    form->ActionAdditionalPropertiesExecute();
    Pump();
    look();
    form->Action("ActionSettings")->trigger();
    Pump();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(moved.join(' ').toStdString(), "");
    EXPECT_FALSE(form->testAttribute(Qt::WA_Moved));
}

// Without a stored place the window is not centred by hand either.
TEST_F(UnderWeston, AFirstStartLeavesThePlaceToTheCompositor) {
    Open();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    Pump();
    EXPECT_FALSE(form->testAttribute(Qt::WA_Moved));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The UnderWeston cases need the compositor WestonTest starts.
    if (!std::getenv(kChildMark)) {
        const std::string filter = GTEST_FLAG_GET(filter);
        GTEST_FLAG_SET(filter, filter + (filter.find('-') == std::string::npos ? "-" : ":") + "UnderWeston.*");
    }
    return RUN_ALL_TESTS();
}
