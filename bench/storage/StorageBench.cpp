// SPDX-License-Identifier: GPL-3.0-or-later
// Data file costs beside the plain file work they cannot avoid, and the CPU
// an idle message loop uses.
//
//   storage_bench [DIR]     (files go to a new directory under DIR, default $TMPDIR or /tmp)
//
// For data files of 10, 100 and 1000 entry sections:
//   ReadValue   vs  a plain read of the same file (open, read it whole, close)
//   WriteValue  vs  a plain durable rewrite: read the file, write it to a
//                   temporary file, fsync, rename over, fsync the directory
//                   (the same steps the data file takes, without decoding)
// Ours and the plain peer run in turn; each figure is the median of many runs
// (wall clock, and for the rewrites also CPU time, which leaves out the wait
// for the disk); the ratio is ours / plain.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>
#include <vector>

#include "platform/MessageLoop.h"
#include "storage/DStorage.h"
#include "storage/RecordCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuMicros() {
    timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Sample {
    double wall = 0;   // median wall-clock time of one run, microseconds
    double cpu = 0;    // median CPU time of one run, microseconds
};

double Median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs ours and the plain peer in turn, so both see the same disk and cache
// conditions, and returns the medians of each.
std::pair<Sample, Sample> Compare(int runs, const std::function<void()>& ours, const std::function<void()>& plain) {
    ours();   // warm the page cache and the buffers
    plain();
    std::vector<double> wall[2], cpu[2];
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const double c0 = ThreadCpuMicros();
            const auto t0 = Clock::now();
            (k == 0 ? ours : plain)();
            wall[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            cpu[k].push_back(ThreadCpuMicros() - c0);
        }
    }
    return {{Median(wall[0]), Median(cpu[0])}, {Median(wall[1]), Median(cpu[1])}};
}

// The records of one entry as the program keeps them.
void AppendEntry(std::vector<std::string>& r, int n) {
    const std::string id = std::to_string(n);
    r.push_back("[Provider " + id + " dial-up]");
    for (const char* kv : {"LT=30", "AT=7200", "LA=5", "Ping=1", "Stat=1", "LoginType=0", "StartUp=0"})
        r.push_back(kv);
    r.push_back("UserName=user" + id + "@provider.example");
    r.push_back("Password=s3cret-" + id);
    r.push_back("SndConnect=/usr/share/sounds/freedesktop/stereo/service-login.oga");
    r.push_back("SndDisConnect=/usr/share/sounds/freedesktop/stereo/service-logout.oga");
    r.push_back("ExeConnect=/home/user/bin/on-connect.sh");
    r.push_back("ExeDisConnect=");
    r.push_back("PhoneList=\x03");
    r.push_back("0800555010" + id + "\x07\x07" "Main number");
    r.push_back("0800555020" + id + "\x07-\x07" "Backup, evenings only");
    r.push_back("0800555030" + id + "\x07\x07" "Roaming");
    r.push_back("\x04");
    r.push_back("OnTimeList=\x03");
    r.push_back("45658.2916666667\x07\x07" "3600\x07" "7");
    r.push_back("45658.75\x07-\x07" "1800\x07" "15");
    r.push_back("\x04");
    for (const char* k : {"NS", "TS", "DS", "WS", "MS", "PDS", "PWS", "PMS"})
        r.push_back(std::string(k) + "=0.0416666666666667");
    for (const char* k : {"RDS", "RWS", "RMS"}) r.push_back(std::string(k) + "=46000");
}

std::string BuildFile(int entries) {
    std::vector<std::string> r = {"[*]", "Left=100", "Top=100", "Width=640", "Height=480", "WindowHide=0",
                                  "FSUN=ftp", "FSPW=secret", "FSPT=21", "FSHD=/srv/ftp", "FSRO=1"};
    for (int i = 0; i < entries; ++i) AppendEntry(r, i);
    std::string bytes;
    for (const auto& rec : r) dv::AppendEncodedRecord(bytes, rec);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string PlainRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string buf(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return buf;
}

void PlainRewrite(const std::string& path, const std::string& dir) {
    const std::string bytes = PlainRead(path);
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
}

double CpuMillis() {
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void IdleLoop(bool withTimer) {
    dv::MessageLoop loop;
    int ticks = 0;
    if (withTimer) loop.startTimer(1000, true, [&] { ++ticks; });
    loop.singleShot(3000, [&] { loop.quit(); });
    const double cpu0 = CpuMillis();
    const auto t0 = Clock::now();
    loop.run();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("idle loop%-28s %.1f s wall, %.2f ms CPU (%d ticks)\n",
                withTimer ? " with a 1000 ms periodic timer:" : " with nothing to do:", wall, CpuMillis() - cpu0,
                ticks);
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    std::string dir = base + "/dv-storage-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("files in %s; times are medians in microseconds\n\n", dir.c_str());
    std::printf("%8s %9s | %9s %9s %6s | %9s %9s %6s | %9s %9s %6s\n", "entries", "bytes", "ReadValue", "read",
                "ratio", "WriteVal", "rewrite", "ratio", "WV cpu", "rw cpu", "ratio");
    for (int entries : {10, 100, 1000}) {
        const std::string path = dir + "/Dvnw.dat";
        const std::string bytes = BuildFile(entries);
        WriteFile(path, bytes);
        dv::TDStorage storage(path, true);
        // Reads of a file changed in the last 20 ms always scan it (time
        // stamps may be too coarse to see a change); measure the steady state.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::string last = "Provider " + std::to_string(entries - 1) + " dial-up";
        const std::string middle = "Provider " + std::to_string(entries / 2) + " dial-up";
        const int readRuns = entries >= 1000 ? 300 : 2000;
        const int writeRuns = entries >= 1000 ? 40 : 100;

        std::string value;
        // The last key of the last section: the whole file is scanned.
        const auto [readOurs, readPlain] = Compare(
            readRuns, [&] { if (!storage.ReadValue(last, "RMS", value)) std::abort(); }, [&] { PlainRead(path); });
        int n = 0;
        const auto [writeOurs, writePlain] = Compare(
            writeRuns, [&] { storage.WriteValue(middle, "NS", "0.00" + std::to_string(++n)); },
            [&] { PlainRewrite(path, dir); });
        std::printf("%8d %9zu | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f\n", entries, bytes.size(),
                    readOurs.wall, readPlain.wall, readOurs.wall / readPlain.wall, writeOurs.wall, writePlain.wall,
                    writeOurs.wall / writePlain.wall, writeOurs.cpu, writePlain.cpu, writeOurs.cpu / writePlain.cpu);
    }
    std::printf("\n(ratio = ours / plain; \"cpu\" columns: CPU time of the same rewrites, without the wait for the disk)\n\n");
    std::filesystem::remove_all(dir);

    IdleLoop(false);
    IdleLoop(true);
    return 0;
}
