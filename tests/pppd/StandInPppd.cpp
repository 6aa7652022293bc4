// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for pppd: takes pppd's arguments, prints what pppd logs for the
// scenario the test asks for, and exits with pppd's documented statuses.
//
// Environment:
//   DV_STANDIN_SCENARIO  words: "connect" or "fail"; status=N (exit status of a
//                        failure or a drop); local=A remote=A (addresses);
//                        device=D iface=I; delay=MS (before the result);
//                        hold=MS (connected this long, then the modem hangs
//                        up); ignoreterm (SIGTERM is ignored); runconnect
//                        (runs the connect command, as pppd does, through
//                        /bin/sh -c with the "set" variables in its
//                        environment; a failure is exit status 8);
//                        modem (with runconnect: the connect command's
//                        standard input and output are the peer file's
//                        device, opened and set raw as pppd does, and its
//                        standard error is pppd's log, this output)
//   DV_STANDIN_RECORD    file to write what arrived (arguments, password,
//                        user, phone number) as lines key=value
//   DV_STANDIN_PEERS     peers directory: "call NAME" must name a file there
//
// Like pppd, it refuses the privileged options connect and plugin on the
// command line of a user who is not root (exit status 2).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <fstream>
#include <string>
#include <termios.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t terminated = 0;
void onTerminate(int) { terminated = 1; }

// Sleeps up to ms (forever when negative); false when a signal ends it.
bool waitFor(long ms) {
    const long step = 20;
    for (long waited = 0; ms < 0 || waited < ms; waited += step) {
        if (terminated) return false;
        struct timespec ts{0, step * 1000000L};
        nanosleep(&ts, nullptr);
    }
    return !terminated;
}

int terminate() {
    std::printf("Terminating on signal 15\n");
    std::printf("Connection terminated.\n");
    return 5;
}

std::string word(const std::string& scenario, const std::string& key, const std::string& fallback) {
    std::istringstream in(scenario);
    std::string w;
    while (in >> w)
        if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return fallback;
}

bool has(const std::string& scenario, const std::string& flag) {
    std::istringstream in(scenario);
    std::string w;
    while (in >> w)
        if (w == flag) return true;
    return false;
}

// The words of pppd option-file text: blanks separate, double quotes
// group, a backslash takes the next character, # starts a comment.
std::vector<std::string> optionWords(const std::string& text) {
    std::vector<std::string> words;
    std::string w;
    bool in = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) w += text[++i], in = true;
        else if (c == '"') quoted = !quoted, in = true;
        else if (!quoted && c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            if (in) words.push_back(w);
            w.clear(), in = false;
        } else if (!quoted && std::strchr(" \t\r\n", c)) {
            if (in) words.push_back(w);
            w.clear(), in = false;
        } else w += c, in = true;
    }
    if (in) words.push_back(w);
    return words;
}

// The connect script as pppd runs it; its exit status, -1 when it could not run.
int runConnect(const std::string& command, const std::vector<std::string>& variables, int deviceFd = -1) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        for (const std::string& v : variables) putenv(const_cast<char*>(v.c_str()));
        const int io = deviceFd >= 0 ? deviceFd : open("/dev/null", O_RDWR);
        dup2(io, 0);
        dup2(io, 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* s = std::getenv("DV_STANDIN_SCENARIO");
    const std::string scenario = s ? s : "connect";
    if (has(scenario, "ignoreterm")) {
        std::signal(SIGTERM, SIG_IGN);
    } else {
        std::signal(SIGTERM, onTerminate);
        std::signal(SIGINT, onTerminate);
        std::signal(SIGHUP, onTerminate);
    }

    std::string name, user, phone, remoteNumber, password, connect, peerDevice;
    std::vector<std::string> variables;
    bool plugin = false, passwordFdSeen = false, privileged = false;
    int passwordFd = -1;
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const std::string next = i + 1 < args.size() ? args[i + 1] : "";
        if (a == "call") name = next, ++i;
        else if (a == "plugin") plugin = plugin || next.find("passwordfd.so") != std::string::npos, privileged = true, ++i;
        else if (a == "passwordfd") passwordFd = std::atoi(next.c_str()), passwordFdSeen = true, ++i;
        else if (a == "user") user = next, ++i;
        else if (a == "remotenumber") remoteNumber = next, ++i;
        else if (a == "set") {
            if (next.rfind("DIALVANE_PHONE=", 0) == 0) phone = next.substr(15);
            variables.push_back(next);
            ++i;
        } else if (a == "connect") connect = next, privileged = true, ++i;
    }
    if (privileged && getuid() != 0) {
        std::fprintf(stderr, "pppd: using the connect or plugin option requires root privilege\n");
        return 2;
    }
    if (const char* peers = std::getenv("DV_STANDIN_PEERS"); peers && !name.empty()) {
        const std::string path = std::string(peers) + "/" + name;
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "pppd: In file %s: No such file or directory\n", path.c_str());
            return 2;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("plugin passwordfd.so") != std::string::npos) plugin = true;
        // The command line's connect wins over the file's.
        const auto words = optionWords(text);
        std::string fileConnect;
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "connect") fileConnect = words[i + 1];
        if (connect.empty()) connect = fileConnect;
        for (const std::string& w : words)
            if (w.rfind("/dev/", 0) == 0 && peerDevice.empty()) peerDevice = w;
    }
    if (passwordFdSeen && !plugin) {
        std::fprintf(stderr, "pppd: unrecognized option 'passwordfd'\n");
        return 2;
    }
    if (passwordFd >= 0) {
        char buf[512];
        ssize_t n;
        while ((n = read(passwordFd, buf, sizeof buf)) > 0) password.append(buf, static_cast<std::size_t>(n));
        if (n < 0) {
            std::fprintf(stderr, "pppd: cannot read the password from fd %d\n", passwordFd);
            return 1;
        }
    }
    if (const char* record = std::getenv("DV_STANDIN_RECORD")) {
        const std::string tmp = std::string(record) + ".tmp";
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        if (f) {
            for (std::size_t i = 0; i < args.size(); ++i) std::fprintf(f, "arg=%s\n", args[i].c_str());
            std::fprintf(f, "pid=%d\nname=%s\nuser=%s\nphone=%s\nremotenumber=%s\npassword=%s\n", getpid(),
                         name.c_str(), user.c_str(), phone.c_str(), remoteNumber.c_str(), password.c_str());
            // Whether the password could be read anywhere but the descriptor.
            bool elsewhere = false;
            for (std::size_t i = 1; i < args.size() && !password.empty(); ++i)
                elsewhere = elsewhere || args[i].find(password) != std::string::npos;
            for (char** e = environ; *e && !password.empty(); ++e)
                elsewhere = elsewhere || std::strstr(*e, password.c_str()) != nullptr;
            std::fprintf(f, "passwordelsewhere=%d\n", elsewhere ? 1 : 0);
            std::fclose(f);
            std::rename(tmp.c_str(), record);
        }
    }

    if (has(scenario, "runconnect") && !connect.empty()) {
        int deviceFd = -1;
        if (has(scenario, "modem")) {
            deviceFd = open(peerDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (deviceFd < 0) {
                std::printf("Failed to open %s: %s\n", peerDevice.c_str(), std::strerror(errno));
                return 7;
            }
            termios raw{};
            tcgetattr(deviceFd, &raw);
            cfmakeraw(&raw);
            cfsetspeed(&raw, B115200);
            raw.c_cflag |= CLOCAL | CREAD;
            tcsetattr(deviceFd, TCSANOW, &raw);
        }
        std::fflush(stdout);
        const int rc = runConnect(connect, variables, deviceFd);
        if (deviceFd >= 0) close(deviceFd);
        if (rc != 0) {
            std::printf("Connect script failed\n");
            return 8;
        }
    }

    const long delay = std::atol(word(scenario, "delay", "0").c_str());
    const std::string device = word(scenario, "device", "/dev/ttyS0");
    const std::string iface = word(scenario, "iface", "ppp0");
    const int status = std::atoi(word(scenario, "status", "0").c_str());
    if (has(scenario, "fail")) {
        if (status == 7) {
            std::printf("Failed to open %s: No such file or directory\n", device.c_str());
        } else if (status == 8) {
            std::printf("Script /usr/sbin/chat -v -f /etc/chatscripts/%s finished (pid 1), status = 0x3\n", name.c_str());
            std::printf("Connect script failed\n");
        } else {
            std::printf("Using interface %s\n", iface.c_str());
            std::printf("Connect: %s <--> %s\n", iface.c_str(), device.c_str());
            if (status == 19) std::printf("PAP authentication failed\n");
            if (status == 16) std::printf("Modem hangup\n");
            std::printf("Connection terminated.\n");
        }
        if (!waitFor(delay)) return has(scenario, "ignoreterm") ? status : terminate();
        return status;
    }

    std::printf("Using interface %s\n", iface.c_str());
    std::printf("Connect: %s <--> %s\n", iface.c_str(), device.c_str());
    if (!waitFor(delay)) return terminate();
    std::printf("local  IP address %s\n", word(scenario, "local", "10.64.64.64").c_str());
    std::printf("remote IP address %s\n", word(scenario, "remote", "127.0.0.1").c_str());
    const long hold = std::atol(word(scenario, "hold", "-1").c_str());
    if (!waitFor(hold)) return terminate();
    std::printf("Modem hangup\n");
    std::printf("Connection terminated.\n");
    return status ? status : 16;
}
