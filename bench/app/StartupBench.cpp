// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up time of the main window against a bare Qt main window (the peer),
// both in fresh processes of this executable, and the CPU the real program
// uses while idle.
//
//   startup_bench [runs]        (QT_QPA_PLATFORM=offscreen unless a display is wanted)
//
// A probe process prints "shown" once its window is visible and Qt's loop has
// handled the show; the driver measures from fork to that line.

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/LoopBridge.h"
#include "app/MainForm.h"
#include "platform/MessageLoop.h"
#include "storage/DStorage.h"

namespace {

using Clock = std::chrono::steady_clock;

int Probe(const std::string& kind, const std::string& dir) {
    int argc = 1;
    char name[] = "probe";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<QWidget> window;
    std::unique_ptr<LoopBridge> bridge;
    if (kind == "dialvane") {
        bridge = std::make_unique<LoopBridge>(dv::MessageLoop::instance());
        window = std::make_unique<TMainForm>(dir);
    } else {
        auto* w = new QMainWindow;
        w->resize(TMainForm::DesignWidth, TMainForm::DesignHeight);
        w->setWindowTitle("peer");
        w->show();
        window.reset(w);
    }
    QTimer::singleShot(0, [&] {
        std::printf(window->isVisible() ? "shown\n" : "hidden\n");
        std::fflush(stdout);
        std::_Exit(0);
    });
    return app.exec();
}

// Milliseconds from fork to the probe's "shown".
double RunProbe(const char* self, const std::string& kind, const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(self, self, "--probe", kind.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[64] = {};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return n > 0 && std::strncmp(buf, "shown", 5) == 0 ? ms : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--probe") return Probe(argv[2], argv[3]);
    if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    char tmpl[] = "/tmp/dv-startup-XXXXXX";
    const std::string dir = std::string(::mkdtemp(tmpl)) + "/";
    // A data file with a few entries' sections and the FTP server off line,
    // so the probe measures the window and the storage, not port 21.
    {
        dv::TDStorage s(dir + "Dvnw.dat", true);
        s.WriteValue("*", "FSLS", "1");
        s.WriteValue("*", "PeersDir", dir + "peers");
    }
    std::filesystem::create_directories(dir + "peers");
    for (int i = 0; i < 20; ++i) std::ofstream(dir + "peers/entry" + std::to_string(i)) << "/dev/ttyS0\n";

    std::vector<double> program, peer;
    for (int i = 0; i < runs; ++i) {
        peer.push_back(RunProbe(argv[0], "bare", dir));
        program.push_back(RunProbe(argv[0], "dialvane", dir));
    }
    const double p = Median(program), q = Median(peer);
    std::printf("start-up to a shown window, median of %d (20 entries):\n", runs);
    std::printf("  dialvane main window   %8.1f ms\n", p);
    std::printf("  bare Qt main window    %8.1f ms\n", q);
    std::printf("  ratio                  %8.2f\n", q > 0 ? p / q : 0.0);

    // Idle CPU of the real program: five seconds after it has settled.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DIALVANE_APPDIR", dir.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        ::execl(DIALVANE_PATH, DIALVANE_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::sleep(2);
    const long before = CpuTicks(pid);
    ::sleep(5);
    const long used = CpuTicks(pid) - before;
    const double pct = 100.0 * static_cast<double>(used) / (5.0 * static_cast<double>(::sysconf(_SC_CLK_TCK)));
    std::printf("idle program: %ld clock ticks in 5 s (%.2f%% of one core)\n", used, pct);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
