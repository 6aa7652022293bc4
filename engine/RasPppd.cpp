// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/RasPppd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/PeerFile.h"
#include "engine/RasErrorTexts.h"
#include "engine/RasRecords.h"

// The process environment, handed unchanged to the spawned pppd by posix_spawn.
extern char** environ;

namespace dv {

namespace {

// The child finds the password pipe at this descriptor and the passwordfd option names the same
// number, so the two always agree; the closefrom in RasDial then starts just above it.
constexpr int kPasswordFd = 3;           // where the child finds the password
// Keeps a child that prints without newlines from growing pending without bound: past 4096 bytes
// the unfinished text is dropped.
constexpr std::size_t kMaxLogLine = 4096;  // longer output without a newline is cut
// Interval of the repeating exit check used when openPidFd gives -1, so an exit is then noticed up
// to about 200 ms late.
constexpr int kExitPollMs = 200;         // where a process descriptor cannot be had

// Returns a close-on-exec process descriptor for pid, or -1 where the system call is not defined
// at build time or fails; callers then fall back to polling by pid.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// A signal to exactly that process: through its descriptor where there is one.
void signalProcess(pid_t pid, int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    // A descriptor refers only to the process it was opened for, so a reused pid cannot receive
    // this signal; on success nothing more is done.
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return;
    // ESRCH through the descriptor means that process has already ended, so there is no fallback
    // to kill by a pid that another process may now hold.
    if (pidfd >= 0 && errno == ESRCH) return;
#endif
    (void)pidfd;
    // Without a descriptor, or when the descriptor call failed for another reason, the signal goes
    // by pid; a pid of 0 or less would address a process group, so it is skipped.
    if (pid > 0) ::kill(pid, sig);
}

// The text after the last slash, or the whole path when there is none: "/usr/sbin/pppd" gives
// "pppd".
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads a whole file as bytes; a file that cannot be opened yields the empty string, which callers
// treat as absent.
std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits /proc/PID/cmdline at its NUL bytes: "pppd\0call\0isp\0" gives {pppd, call, isp}. A last
// argument without a trailing NUL is kept too; an unreadable or vanished process gives an empty
// list.
std::vector<std::string> processArgs(pid_t pid) {
    const std::string raw = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < raw.size()) args.push_back(raw.substr(start));
    return args;
}

// A process counts as alive unless kill with signal 0 reports ESRCH or its stat file shows state Z
// or X; an EPERM from kill, as for another user's pppd, still goes on to the stat check.
bool processAlive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A zombie has ended although its parent has not reaped it yet.
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ')' and one space, so a command name containing
    // parentheses cannot shift it: in "123 (a) b) S ..." the letter is S.
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size()) return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
    // A stat file too short to hold a state counts as alive if anything was read; an empty read
    // means the process is gone.
    return !stat.empty();
}

// An entry name is one file name in the peers directory: non-empty, no slash, not starting with a
// dot (so neither "." nor ".."), under 256 bytes; every path built from it stays inside peersDir_.
bool nameAllowed(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name[0] != '.' && name.size() < 256;
}

}  // namespace

// Where a program without a slash is looked for: the PATH, then where
// Debian installs pppd (not on an ordinary user's PATH); one that is there
// but not executable is named too, so the error can say why it cannot run.
std::string FindProgram(const std::string& program) {
    // A name with a slash is used as given, relative or absolute, with no search.
    if (program.find('/') != std::string::npos) return program;
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    // The two system directories are searched last, so a program earlier on PATH wins.
    path += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    std::string present;  // one that is there but not executable for this user
    // Walks each colon-separated directory; an empty element, as from "::" or a leading colon, is
    // skipped rather than taken as the current directory.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + program;
            // The first candidate this user may execute is returned at once.
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (present.empty() && ::access(candidate.c_str(), F_OK) == 0) present = candidate;
        }
        start = end + 1;
    }
    // With no executable match, the first existing file is returned so a later access check can
    // explain the refusal; with neither, the bare name comes back unchanged.
    return present.empty() ? program : present;
}

// State of one dial, or of one pppd adopted from elsewhere, owned through conns_ by handle. exited
// and gone differ: an exited connection keeps its error readable until hang-up, while gone marks
// the handle dead ahead of the posted erase.
struct TRasPppd::Connection {
    HRasConn handle = 0;
    std::string entry;
    pid_t pid = 0;
    bool ours = true;         // our child (reaped here) or a pppd started elsewhere
    // Process descriptor from openPidFd, or -1; when set, the exit is watched on it and signals go
    // through it.
    int pidfd = -1;
    // Loop registrations for exit detection and the delayed SIGKILL; 0 means none, and each is
    // released before the connection is dropped.
    MessageLoop::WatchId exitWatch = 0;
    MessageLoop::TimerId pollTimer = 0;
    MessageLoop::TimerId killTimer = 0;
    // Read end of the pipe carrying pppd's standard output and error; -1 once end of output was
    // read or the connection finished, and always -1 for an adopted process.
    int outFd = -1;
    MessageLoop::WatchId outWatch = 0;
    std::string pending;      // output not yet ended by a newline
    RasDialNotifier notifier;

    // Filled from pppd's log lines by ParseLine: device is the line after "<-->", iface the
    // interface after "Connect:" or "Using interface".
    std::string localIp, remoteIp, device, iface;
    bool linkUp = false;      // "Connect:" seen
    bool connected = false;   // both addresses seen
    bool hangUpRequested = false;
    bool exited = false;
    std::uint32_t error = 0;  // 700 + exit status of a failed pppd, until hung up
    bool gone = false;        // the handle is invalid
};

// Only stores the directory, program and loop; nothing is scanned or spawned until the first call.
TRasPppd::TRasPppd(std::string peersDir, std::string pppdPath, MessageLoop& loop)
    : peersDir_(std::move(peersDir)), pppdPath_(std::move(pppdPath)), loop_(loop) {}

// Unregisters every watch and timer before closing descriptors, so the loop keeps no callbacks
// into this object. Children still running are killed and reaped synchronously, retrying waitpid
// on EINTR, so none is left unreaped; adopted pppd processes are left running.
TRasPppd::~TRasPppd() {
    for (auto& [handle, c] : conns_) {
        if (c->outWatch) loop_.unwatch(c->outWatch);
        if (c->exitWatch) loop_.unwatch(c->exitWatch);
        if (c->pollTimer) loop_.stopTimer(c->pollTimer);
        if (c->killTimer) loop_.stopTimer(c->killTimer);
        if (c->ours && !c->exited) {
            signalProcess(c->pid, c->pidfd, SIGKILL);
            while (::waitpid(c->pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
        if (c->outFd >= 0) ::close(c->outFd);
        if (c->pidfd >= 0) ::close(c->pidfd);
    }
}

// The pid behind a handle, or 0 when the handle is unknown, gone or its process has exited, so a
// caller never gets the pid of an ended process.
pid_t TRasPppd::ProcessOf(HRasConn conn) const {
    const auto it = conns_.find(conn);
    return it == conns_.end() || it->second->gone || it->second->exited ? 0 : it->second->pid;
}

// An entry is a readable regular file under an allowed name; directories, sockets and unreadable
// files are not entries. stat follows symlinks, so a link to a readable file counts.
bool TRasPppd::EntryExists(const std::string& name) const {
    if (!nameAllowed(name)) return false;
    const std::string path = peersDir_ + "/" + name;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The peer file of an existing entry; false when there is none or it cannot be read.
bool TRasPppd::LoadEntry(const std::string& name, TPeerFile& peer) const {
    if (!EntryExists(name)) return false;
    // A peer file that fails to parse is reported as a missing entry rather than letting the
    // exception escape.
    try {
        peer = TPeerFile::Load(peersDir_, name);
    } catch (const EPeerFileError&) {
        return false;
    }
    return true;
}

// ---- phonebook ----

std::uint32_t TRasPppd::RasEnumEntries(RasEntryName* entries, std::uint32_t& byteCount, std::uint32_t& entryCount) {
    // A directory that cannot be opened fails the whole listing; names that fail EntryExists,
    // including "." and "..", are skipped silently.
    DIR* dir = ::opendir(peersDir_.c_str());
    if (!dir) return kRasCannotOpenPhonebook;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (EntryExists(name)) names.push_back(name);
    }
    ::closedir(dir);
    // Sorted by name so the listing does not depend on readdir's order.
    std::sort(names.begin(), names.end());
    std::vector<RasEntryName> records(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) RasCopy(records[i].entryName, names[i]);
    return FillRasRecords(entries, byteCount, entryCount, records);
}

std::uint32_t TRasPppd::RasGetEntryDialParams(RasDialParams& params, bool& passwordSaved) {
    // Cleared first so every early return reports no saved password.
    passwordSaved = false;
    // The caller must set size to this structure's size; any other value is refused before the
    // name is read.
    if (params.size != sizeof(RasDialParams)) return kRasInvalidSize;
    const std::string name = params.entryName;
    TPeerFile peer;
    if (!LoadEntry(name, peer)) return kRasCannotFindEntry;
    // Only the user name comes from the peer file.
    RasCopy(params.userName, peer.UserName);
    // The number is the peer file's business: a dial without a number of
    // Dialvane's runs the peer exactly as written.
    // Passwords stay in pppd's secrets files; they are never read back.
    RasCopy(params.password, "");
    RasCopy(params.domain, "");
    return kRasSuccess;
}

// Creating and editing return success without touching the peers directory.
std::uint32_t TRasPppd::RasCreatePhonebookEntry(void*) { return kRasSuccess; }
std::uint32_t TRasPppd::RasEditPhonebookEntry(void*, const std::string&) { return kRasSuccess; }

// A name failing nameAllowed is invalid; one whose path exists in any form (lstat also sees a
// dangling symlink), or that PeerNameInUse reports, already exists.
std::uint32_t TRasPppd::RasValidateEntryName(const std::string& name) {
    if (!nameAllowed(name)) return kRasInvalidName;
    struct stat st{};
    if (::lstat((peersDir_ + "/" + name).c_str(), &st) == 0) return kRasAlreadyExists;
    if (!PeerNameInUse(peersDir_, name).empty()) return kRasAlreadyExists;
    return kRasSuccess;
}

std::uint32_t TRasPppd::RasRenameEntry(const std::string& oldName, const std::string& newName) {
    if (!EntryExists(oldName)) return kRasCannotFindEntry;
    // The new name passes the same checks as a new entry, so a rename never overwrites an existing
    // file.
    if (const std::uint32_t rc = RasValidateEntryName(newName)) return rc;
    const std::string oldPath = peersDir_ + "/" + oldName, newPath = peersDir_ + "/" + newName;
    TPeerFile peer;
    try {
        // Loaded only to confirm the file parses; a broken peer file is reported as no entry.
        peer = TPeerFile::Load(peersDir_, oldName);
    } catch (const EPeerFileError&) {
        return kRasCannotFindEntry;
    }
    // A chat script of the entry's own moves with it; one another peer runs too stays.
    std::string oldChat = ChatScriptOwnedBy(peersDir_, oldName), newChat;
    if (!oldChat.empty()) {
        // The script path keeps everything before the trailing old name and appends the new one:
        // with oldName "isp", "DIR/isp" becomes "DIR/work" for newName "work".
        newChat = oldChat.substr(0, oldChat.size() - oldName.size()) + newName;
        struct stat st{};
        // An existing file at the new script path stops the rename before anything moves.
        if (::lstat(newChat.c_str(), &st) == 0) return kRasAlreadyExists;
    }
    // The peer file moves first; if that fails nothing has changed.
    if (::rename(oldPath.c_str(), newPath.c_str()) != 0) return EntryChangeFailed(errno);
    if (oldChat.empty()) return kRasSuccess;
    // When the script cannot move, the peer file is moved back so the entry stays whole under its
    // old name.
    if (::rename(oldChat.c_str(), newChat.c_str()) != 0) {
        const int err = errno;
        ::rename(newPath.c_str(), oldPath.c_str());
        return EntryChangeFailed(err);
    }
    // Point the connect line at the moved script; the rest of the file stays as written.
    const std::string text = WithChatScript(readSmallFile(newPath), newChat);
    const int fd = ::open(newPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        // A peer file we may move but not write: both go back, nothing is renamed.
        const int err = errno;
        ::rename(newChat.c_str(), oldChat.c_str());
        ::rename(newPath.c_str(), oldPath.c_str());
        return EntryChangeFailed(err);
    }
    // Success only when one write call took every byte; otherwise the result is access denied.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? kRasSuccess : kRasAccessDenied;
}

// A peers directory the user may not change (read-only, root's, a read-only
// file system) is refused with the system's reason; a vanished file is no entry.
std::uint32_t TRasPppd::EntryChangeFailed(int err) {
    // ENOENT means the file vanished between check and change, so it is reported as a missing
    // entry and lastChangeErrno_ keeps its earlier value.
    if (err == ENOENT) return kRasCannotFindEntry;
    // Kept for RasGetErrorString, which builds the access-denied text from it.
    lastChangeErrno_ = err;
    return kRasAccessDenied;
}

std::uint32_t TRasPppd::RasDeleteEntry(const std::string& name) {
    if (!EntryExists(name)) return kRasCannotFindEntry;
    // The owned script is looked up while the peer file still exists.
    const std::string chat = ChatScriptOwnedBy(peersDir_, name);
    if (::unlink((peersDir_ + "/" + name).c_str()) != 0) return EntryChangeFailed(errno);
    // A failure to delete the script is ignored: the entry itself is already gone.
    if (!chat.empty()) ::unlink(chat.c_str());
    return kRasSuccess;
}

// ---- dialing ----

std::uint32_t TRasPppd::RasDial(const RasDialParams& params, RasDialNotifier notifier, HRasConn& conn) {
    // conn stays 0 on every refusal made before a Connection exists.
    conn = 0;
    if (params.size != sizeof(RasDialParams)) return kRasInvalidSize;
    const std::string name = params.entryName;
    TPeerFile peer;
    if (!LoadEntry(name, peer)) return kRasCannotFindEntry;
    // Empty fields add no options, leaving the peer file's own settings in force.
    const std::string user = params.userName, phone = params.phoneNumber;
    std::string password = params.password;
    // The copy is wiped once it is in the pipe.
    struct Wipe {
        std::string& s;
        ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
    } wipe{password};
    // Being root decides which options may be passed on the command line below.
    const bool root = ::getuid() == 0;

    // nodetach keeps pppd in the foreground as our child, so waitpid gets its exit status and its
    // log reaches the pipe.
    std::vector<std::string> args = {pppdPath_, "call", name, "nodetach"};
    // Privileged options (plugin, connect) are accepted from the command line
    // only when pppd is run by root; others need them in the peer file.
    const bool passPassword = !password.empty() && (peer.UsesPasswordPlugin || root);
    // Dialing without the password would fail at authentication with no hint why.
    if (!password.empty() && !passPassword) {
        // Reported as a successful dial whose connection has already failed, so the error arrives
        // through the notifier and the status like any pppd failure.
        conn = FailedDial(name, std::move(notifier), kPppdPasswordNeedsPlugin);
        return kRasSuccess;
    }
    if (passPassword) {
        // The plugin is added only when the peer file does not load it already.
        if (!peer.UsesPasswordPlugin) args.insert(args.end(), {"plugin", kPasswordPlugin});
        args.insert(args.end(), {"passwordfd", std::to_string(kPasswordFd)});
    }
    if (!user.empty()) args.insert(args.end(), {"user", user});
    if (!phone.empty()) {
        // The number is passed both as remotenumber and as the variable kPhoneVariable names, both
        // through pppd options.
        args.insert(args.end(), {"remotenumber", phone, "set", std::string(kPhoneVariable) + "=" + phone});
        // Only root may override connect, and only when the peer does not already take the number
        // from the variable; ReplaceOptionValue swaps the value of the command's -T option for the
        // quoted number.
        if (!peer.PhoneFromVariable && root) {
            // pppd's shell runs the command: only the number changes.
            const std::string command = ReplaceOptionValue(peer.ConnectCommand, "-T", ShellQuote(phone));
            // When it returns empty, no connect option is added and the peer file's own command
            // runs.
            if (!command.empty()) args.insert(args.end(), {"connect", command});
        }
    }

    int out[2] = {-1, -1}, pw[2] = {-1, -1};
    // Every pipe end is close-on-exec, so the child gets only what the file actions duplicate.
    if (::pipe2(out, O_CLOEXEC) != 0) return kPppdNotStarted;
    if (passPassword) {
        int raw[2];
        if (::pipe2(raw, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return kPppdNotStarted;
        }
        // Keep the read end clear of the descriptor number the child uses.
        pw[0] = ::fcntl(raw[0], F_DUPFD_CLOEXEC, 10);
        pw[1] = raw[1];
        ::close(raw[0]);
        // At most 256 bytes: fits the pipe, so this never blocks.
        const bool written = pw[0] >= 0 && ::write(pw[1], password.data(), password.size()) ==
                                               static_cast<ssize_t>(password.size());
        ::close(pw[1]);
        pw[1] = -1;
        // Any failure here closes every end opened so far; no Connection exists yet, so
        // kPppdNotStarted is returned directly rather than through a failed connection.
        if (!written) {
            if (pw[0] >= 0) ::close(pw[0]);
            ::close(out[0]);
            ::close(out[1]);
            return kPppdNotStarted;
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output first: with standard input closed in this process the pipe may be descriptor 0.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // Standard input is /dev/null, so pppd never reads from this process's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (passPassword) posix_spawn_file_actions_adddup2(&fa, pw[0], kPasswordFd);
    // Nothing else of this process (sockets, files) reaches pppd.
    posix_spawn_file_actions_addclosefrom_np(&fa, passPassword ? kPasswordFd + 1 : 3);
    posix_spawnattr_t attr;
    // The child starts with no signal blocked and every catchable signal reset to its default,
    // whatever this process blocks or ignores; SIGKILL and SIGSTOP are removed because their
    // actions cannot be changed.
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // argv points into the strings of args, which must outlive the posix_spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The file run is the one FindProgram resolves, while argv[0] keeps pppdPath_ as written.
    const std::string program = FindProgram(pppdPath_);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (pw[0] >= 0) ::close(pw[0]);

    // posix_spawn returns the error number instead of setting errno; it is kept for
    // NotStartedText.
    if (rc != 0) {
        ::close(out[0]);
        lastSpawnErrno_ = rc;
        conn = FailedDial(name, std::move(notifier), kPppdNotStarted);
        return kRasSuccess;
    }
    auto c = std::make_unique<Connection>();
    c->handle = nextHandle_++;
    c->entry = name;
    c->notifier = std::move(notifier);
    conn = c->handle;
    // The reference stays valid after the move, since the map holds the unique_ptr and the
    // Connection itself never moves.
    Connection& ref = *c;
    conns_[c->handle] = std::move(c);
    ref.pid = pid;
    ref.outFd = out[0];
    ::fcntl(ref.outFd, F_SETFL, ::fcntl(ref.outFd, F_GETFL) | O_NONBLOCK);
    const HRasConn handle = ref.handle;
    // The watch captures the handle, not the reference, and looks it up on each call, so a
    // connection already erased is skipped.
    ref.outWatch = loop_.watch(ref.outFd, true, false, [this, handle](bool, bool) {
        const auto it = conns_.find(handle);
        if (it != conns_.end()) ReadOutput(*it->second);
    });
    WatchProcess(ref);
    return kRasSuccess;
}

HRasConn TRasPppd::FailedDial(const std::string& entry, RasDialNotifier notifier, std::uint32_t error) {
    // Reported like a pppd that failed: the job hangs up, waits and redials.
    auto c = std::make_unique<Connection>();
    // A fresh handle that is already exited with its error set, so RasGetConnectStatus reports it
    // disconnected from the start.
    const HRasConn handle = c->handle = nextHandle_++;
    c->entry = entry;
    c->notifier = std::move(notifier);
    c->exited = true;
    c->error = error;
    conns_[handle] = std::move(c);
    // The notice is posted, not called, so it reaches the caller after RasDial has returned and
    // conn is set. The weak pointer to alive_ drops it if this object was destroyed meanwhile; a
    // handle hung up before then gets no notice.
    loop_.post([this, handle, error, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired()) return;
        const auto it = conns_.find(handle);
        if (it != conns_.end() && it->second->notifier && !it->second->gone)
            it->second->notifier(handle, kRasDialEvent, kRasDisconnected, error, 0);
    });
    return handle;
}

// The exit is watched through readability of the process descriptor where one opens, otherwise by
// a repeating timer every kExitPollMs; both lead to CheckExit with the handle.
void TRasPppd::WatchProcess(Connection& c) {
    const HRasConn handle = c.handle;
    c.pidfd = openPidFd(c.pid);
    if (c.pidfd >= 0)
        c.exitWatch = loop_.watch(c.pidfd, true, false, [this, handle](bool, bool) { CheckExit(handle); });
    else
        c.pollTimer = loop_.startTimer(kExitPollMs, true, [this, handle] { CheckExit(handle); });
}

// Drains the pipe until it would block, passing each complete line to ParseLine and keeping the
// unfinished tail in pending.
void TRasPppd::ReadOutput(Connection& c) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(c.outFd, buf, sizeof buf);
        if (n > 0) {
            c.pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = c.pending.find('\n')) != std::string::npos) {
                ParseLine(c, c.pending.substr(0, nl));
                c.pending.erase(0, nl + 1);
            }
            // A tail longer than kMaxLogLine is discarded; the rest of that line, when its newline
            // arrives, is parsed on its own.
            if (c.pending.size() > kMaxLogLine) c.pending.clear();
            continue;
        }
        // Interrupted reads are retried; EAGAIN means the pipe is empty for now and the watch
        // stays.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of output (or a read error): nothing more will come.
        if (!c.pending.empty()) ParseLine(c, c.pending);
        c.pending.clear();
        // The watch is removed before the close, so the loop never polls a closed or reused
        // descriptor.
        loop_.unwatch(c.outWatch);
        c.outWatch = 0;
        ::close(c.outFd);
        c.outFd = -1;
        return;
    }
}

// Derives the connection's state from one log line: the checks run in order and a line sets at
// most one group of fields, then connected is recomputed.
void TRasPppd::ParseLine(Connection& c, const std::string& rawLine) {
    std::string line = rawLine;
    // A trailing carriage return is dropped so it cannot end up in a parsed value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto after = [&line](const std::string& key, std::string& value) {
        const auto at = line.find(key);
        if (at == std::string::npos) return false;
        std::istringstream rest(line.substr(at + key.size()));
        rest >> value;
        return !value.empty();
    };
    std::string word;
    if (after("local  IP address", word)) {
        c.localIp = word;
    } else if (after("remote IP address", word)) {
        c.remoteIp = word;
    } else if (line.find("Connect:") != std::string::npos && line.find("<-->") != std::string::npos) {
        // "Connect: ppp0 <--> /dev/ttyS0"
        std::string iface, device;
        after("Connect:", iface);
        after("<-->", device);
        c.iface = iface;
        c.device = device;
        // linkUp moves the reported state from connecting the device to authenticating.
        c.linkUp = true;
    } else if (after("Using interface", word)) {
        c.iface = word;
    } else if (line.find("Connection terminated") != std::string::npos) {
        // With "persist" pppd redials by itself; until then the link is down.
        c.connected = c.linkUp = false;
        c.localIp.clear();
        c.remoteIp.clear();
    }
    // connected turns on once both addresses are known and stays on until a termination line
    // clears them or Finish runs.
    if (!c.localIp.empty() && !c.remoteIp.empty()) c.connected = true;
}

// For our own child, waitpid with WNOHANG reaps it and yields its status; a result of 0 means
// still running and leaves the watch in place.
void TRasPppd::CheckExit(HRasConn handle) {
    const auto it = conns_.find(handle);
    if (it == conns_.end()) return;
    Connection& c = *it->second;
    if (c.exited) return;
    if (!c.ours) {
        // An adopted process cannot be reaped here, so its end is judged by liveness; when polling
        // by pid, an empty command line also counts as ended. No status is known, so it ends
        // without error.
        if (!processAlive(c.pid) || (c.pidfd < 0 && processArgs(c.pid).empty())) Finish(c, false, 0);
        return;
    }
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) Finish(c, true, status);
    else if (r < 0 && errno == ECHILD) Finish(c, false, 0);  // reaped by someone else: status unknown
}

// Ends a connection once: exited is set first so later CheckExit calls return early, then every
// watch, timer and descriptor is released.
void TRasPppd::Finish(Connection& c, bool reaped, int waitStatus) {
    c.exited = true;
    if (c.exitWatch) loop_.unwatch(c.exitWatch);
    if (c.pollTimer) loop_.stopTimer(c.pollTimer);
    if (c.killTimer) loop_.stopTimer(c.killTimer);
    c.exitWatch = c.pollTimer = c.killTimer = 0;
    if (c.pidfd >= 0) ::close(c.pidfd);
    c.pidfd = -1;
    // What pppd printed last is read before its end is judged.
    if (c.outFd >= 0) ReadOutput(c);
    if (c.outWatch) loop_.unwatch(c.outWatch);
    if (c.outFd >= 0) ::close(c.outFd);
    c.outWatch = 0;
    c.outFd = -1;
    c.connected = false;

    std::uint32_t error = 0;
    // Only an unrequested end of a reaped child is an error: an exit after our hang-up, an adopted
    // process and an unknown status all count as clean.
    if (reaped && !c.hangUpRequested) {
        if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0)
            error = kPppdErrorBase + static_cast<std::uint32_t>(WEXITSTATUS(waitStatus));
        else if (WIFSIGNALED(waitStatus))
            error = kPppdErrorBase + 5;  // ended by a signal it did not get from us
    }
    // A clean end drops the connection at once and sends no notice.
    if (error == 0) {
        Forget(c.handle);
        return;
    }
    // The error stays readable through the status until the job hangs up.
    c.error = error;
    if (c.notifier) c.notifier(c.handle, kRasDialEvent, kRasDisconnected, error, 0);
}

// Marks the handle gone at once, so every Ras call refuses it, and erases it on a later loop turn;
// a second call for the same handle does nothing.
void TRasPppd::Forget(HRasConn handle) {
    const auto it = conns_.find(handle);
    if (it == conns_.end() || it->second->gone) return;
    it->second->gone = true;
    // Dropped after the current handler, which may belong to this connection.
    loop_.post([this, handle, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired()) return;
        const auto found = conns_.find(handle);
        if (found == conns_.end()) return;
        Connection& c = *found->second;
        if (c.outWatch) loop_.unwatch(c.outWatch);
        if (c.exitWatch) loop_.unwatch(c.exitWatch);
        if (c.pollTimer) loop_.stopTimer(c.pollTimer);
        if (c.killTimer) loop_.stopTimer(c.killTimer);
        if (c.outFd >= 0) ::close(c.outFd);
        if (c.pidfd >= 0) ::close(c.pidfd);
        conns_.erase(found);
    });
}

// Three outcomes: exited gives disconnected with the kept error; connected, or any running adopted
// process, gives connected; otherwise authenticating once the link is up, else connecting the
// device.
std::uint32_t TRasPppd::RasGetConnectStatus(HRasConn conn, RasConnStatus& status) {
    if (status.size != sizeof(RasConnStatus)) return kRasInvalidSize;
    const auto it = conns_.find(conn);
    if (conn == 0 || it == conns_.end() || it->second->gone) return kRasInvalidHandle;
    const Connection& c = *it->second;
    if (c.exited) {
        status.state = kRasDisconnected;
        status.error = c.error;
    } else if (!c.ours || c.connected) {
        // A pppd started elsewhere is taken as up while it runs: its log is not ours to read.
        status.state = kRasConnected;
        status.error = 0;
    } else {
        status.state = c.linkUp ? kRasStateAuthenticate : kRasStateConnectDevice;
        status.error = 0;
    }
    RasCopy(status.deviceType, "modem");
    // The line device is preferred to the interface name; an adopted process, whose log is never
    // read, has neither and reports an empty name.
    RasCopy(status.deviceName, !c.device.empty() ? c.device : c.iface);
    return kRasSuccess;
}

// Hang-up repeats harmlessly: an exited connection is forgotten at once, and a second request on a
// running one is ignored.
std::uint32_t TRasPppd::RasHangUp(HRasConn conn) {
    const auto it = conns_.find(conn);
    if (conn == 0 || it == conns_.end() || it->second->gone) return kRasInvalidHandle;
    Connection& c = *it->second;
    if (c.exited) {
        Forget(conn);
        return kRasSuccess;
    }
    if (c.hangUpRequested) return kRasSuccess;
    c.hangUpRequested = true;
    // SIGTERM first, then SIGKILL after killDelayMs_ if the process is still not reaped; CheckExit
    // still observes the exit, and because hangUpRequested suppresses the error, Finish then
    // forgets the connection.
    signalProcess(c.pid, c.pidfd, SIGTERM);
    c.killTimer = loop_.singleShot(killDelayMs_, [this, conn] {
        const auto found = conns_.find(conn);
        if (found == conns_.end()) return;
        Connection& k = *found->second;
        k.killTimer = 0;
        // Still not reaped, so the pid is still this process.
        if (!k.exited) signalProcess(k.pid, k.pidfd, SIGKILL);
    });
    return kRasSuccess;
}

std::uint32_t TRasPppd::RasGetProjectionInfo(HRasConn conn, std::uint32_t projection, RasPppIp& info,
                                             std::uint32_t& size) {
    // Both the structure's own size field and the caller's buffer size must fit; only the PPP IP
    // projection is known.
    if (info.size != sizeof(RasPppIp) || size < sizeof(RasPppIp)) return kRasInvalidSize;
    if (projection != kRasProjectionPppIp) return kRasProtocolNotConfigured;
    const auto it = conns_.find(conn);
    if (conn == 0 || it == conns_.end() || it->second->gone) return kRasInvalidHandle;
    const Connection& c = *it->second;
    std::string local = c.localIp, remote = c.remoteIp;
    // A running adopted process has no parsed log, so its addresses are read live: the IPv4
    // address as local and, on a point-to-point link, the peer address as remote; with several
    // IPv4 addresses the last one listed wins.
    if (!c.ours && !c.exited) {
        // The addresses of the interface that pppd's pid file names.
        const std::string iface = InterfaceOf(c.pid);
        ifaddrs* list = nullptr;
        if (!iface.empty() && ::getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a; a = a->ifa_next) {
                if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) continue;
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
                local = text;
                if ((a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr) {
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_dstaddr)->sin_addr, text, sizeof text);
                    remote = text;
                }
            }
            ::freeifaddrs(list);
        }
    } else if (!c.connected) {
        // Otherwise, including after an exit, where Finish cleared connected, addresses come only
        // while the log-derived state is connected.
        return kRasProjectionNotComplete;
    }
    if (local.empty() || remote.empty()) return kRasProjectionNotComplete;
    info.error = 0;
    RasCopy(info.ipAddress, local);
    RasCopy(info.serverIpAddress, remote);
    size = sizeof(RasPppIp);
    return kRasSuccess;
}

// Finds a pid file in runDir_ whose first number equals pid: "ppp0.pid" names the interface by its
// file name, while "ppp-LINK.pid" carries it as the word after the pid. The last matching file
// read wins; none gives empty.
std::string TRasPppd::InterfaceOf(pid_t pid) const {
    DIR* dir = ::opendir(runDir_.c_str());
    if (!dir) return {};
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Only names starting with ppp, at least 8 characters and ending in .pid are read;
        // "ppp0.pid" is the shortest.
        if (name.rfind("ppp", 0) != 0 || name.size() < 8 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
        std::istringstream in(readSmallFile(runDir_ + "/" + name));
        long filePid = 0;
        std::string iface;
        in >> filePid >> iface;
        if (filePid != pid) continue;
        // ppp0.pid names the interface; ppp-LINK.pid has it on its second line.
        if (name[3] != '-') iface = name.substr(0, name.size() - 4);
        if (!iface.empty()) found = iface;
    }
    ::closedir(dir);
    return found;
}

// ---- connections made elsewhere ----

void TRasPppd::ScanOutside() {
    std::map<pid_t, std::string> outside;  // pid -> entry
    const std::string ownProgram = baseName(pppdPath_);
    const auto isPppd = [&](const std::vector<std::string>& args) {
        if (args.empty()) return false;
        const std::string prog = baseName(args[0]);
        // A program counts as pppd by its base name, either "pppd" or that of the configured path.
        return prog == "pppd" || prog == ownProgram;
    };
    DIR* proc = ::opendir("/proc");
    if (proc) {
        while (const dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            // Only all-digit names are process directories, and this process itself is skipped.
            if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
            const auto args = processArgs(static_cast<pid_t>(pid));
            if (!isPppd(args)) continue;
            // When "call" appears more than once, the last one wins.
            for (std::size_t i = 1; i + 1 < args.size(); ++i)
                if (args[i] == "call") outside[static_cast<pid_t>(pid)] = args[i + 1];
        }
        ::closedir(proc);
    }
    // A pppd given "linkname NAME" leaves ppp-NAME.pid.
    if (DIR* run = ::opendir(runDir_.c_str())) {
        while (const dirent* e = ::readdir(run)) {
            const std::string file = e->d_name;
            if (file.rfind("ppp-", 0) != 0 || file.size() <= 8 || file.compare(file.size() - 4, 4, ".pid") != 0) continue;
            std::istringstream in(readSmallFile(runDir_ + "/" + file));
            long pid = 0;
            in >> pid;
            // Pids already found by command line keep that entry name; pid files only add pppd
            // processes that had no call argument.
            if (pid <= 0 || outside.count(static_cast<pid_t>(pid))) continue;
            if (!isPppd(processArgs(static_cast<pid_t>(pid)))) continue;
            // "ppp-work.pid" gives the entry name "work".
            outside[static_cast<pid_t>(pid)] = file.substr(4, file.size() - 8);
        }
        ::closedir(run);
    }
    // Processes already tracked under a live handle, our own children included, are not adopted
    // again.
    for (const auto& [handle, c] : conns_)
        if (!c->gone) outside.erase(c->pid);
    for (const auto& [pid, entry] : outside) {
        if (!processAlive(pid)) continue;
        auto c = std::make_unique<Connection>();
        c->handle = nextHandle_++;
        c->entry = entry;
        c->pid = pid;
        c->ours = false;
        Connection& ref = *c;
        conns_[c->handle] = std::move(c);
        WatchProcess(ref);
        // The descriptor is for that process only if it still runs the same pppd.
        if (!isPppd(processArgs(pid))) Finish(ref, false, 0);
    }
}

std::uint32_t TRasPppd::RasEnumConnections(RasConnection* connections, std::uint32_t& byteCount,
                                           std::uint32_t& connectionCount) {
    // A null array is refused, and the first record's size field must match this structure's size.
    if (!connections || connections[0].size != sizeof(RasConnection)) return kRasInvalidSize;
    // Each listing first adopts pppd processes started elsewhere, so they appear with handles of
    // their own.
    ScanOutside();
    std::vector<RasConnection> records;
    for (const auto& [handle, c] : conns_) {
        // Exited connections waiting for hang-up are not listed, although their handles still
        // answer status calls.
        if (c->gone || c->exited) continue;
        RasConnection r;
        r.handle = handle;
        RasCopy(r.entryName, c->entry);
        records.push_back(r);
    }
    return FillRasRecords(connections, byteCount, connectionCount, records);
}

// ---- error texts ----

std::string TRasPppd::ExitStatusText(int status) {
    static const char* const texts[] = {
        "pppd ended normally: the connection was established and then terminated at the peer's request.",
        "pppd stopped on an immediately fatal error, such as an essential system call failing or running out of memory.",
        "pppd found an error in its options (in the peer file or on its command line).",
        "pppd is not setuid-root and the invoking user is not root.",
        "The kernel does not support PPP: the PPP driver is missing or cannot be loaded.",
        "pppd was stopped by a SIGINT, SIGTERM or SIGHUP signal.",
        "The serial port could not be locked.",
        "The serial port could not be opened.",
        "The connect script failed (it returned a non-zero exit status).",
        "The command given to the pty option could not be run.",
        "The PPP negotiation failed: no network protocol such as IP came up.",
        "The peer system failed or refused to authenticate itself.",
        "The link was established and then terminated because it was idle.",
        "The link was established and then terminated because the connect time limit was reached.",
        "Callback was negotiated: an incoming call should arrive shortly.",
        "The link was terminated because the peer is not responding to echo requests.",
        "The link was terminated by the modem hanging up.",
        "The PPP negotiation failed because serial loopback was detected.",
        "The init script failed (it returned a non-zero exit status).",
        "We failed to authenticate ourselves to the peer.",
    };
    if (status >= 0 && status < static_cast<int>(sizeof texts / sizeof texts[0])) return texts[status];
    return "pppd ended with exit status " + std::to_string(status) + ", which has no known meaning.";
}

namespace {

// Shared advice used whenever the group that is needed is dip.
const char* const kJoinDip = "add yourself to the group dip (adduser USER dip), then log in again";

// Falls back to the numeric gid when the group database has no name for it.
std::string groupName(gid_t gid) {
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

// strerrordesc_np gives the untranslated description, or null for an unknown number, which then
// falls back to "error N".
std::string describeErrno(int err) {
    const char* d = ::strerrordesc_np(err);
    return d ? d : "error " + std::to_string(err);
}

}  // namespace

// Empty when the resolved program can be executed; otherwise one sentence saying why: missing,
// executable only by a group the user is not in, or not executable at all. A file with
// group-execute but no other-execute permission is read as group-restricted.
std::string PppdProgramProblem(const std::string& pppdPath) {
    const std::string program = FindProgram(pppdPath);
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0)
        return "The pppd program (" + program + ") was not found: install the package ppp.";
    if (::access(program.c_str(), X_OK) != 0) {
        const std::string group = groupName(st.st_gid);
        if ((st.st_mode & S_IXGRP) && !(st.st_mode & S_IXOTH))
            return "The pppd program " + program + " may be run only by members of the group " + group +
                   ", and this user is not one: " + (group == "dip" ? std::string(kJoinDip)
                                                                    : "add yourself to the group " + group + ", then log in again") + ".";
        return "The pppd program " + program + " is not executable by this user.";
    }
    return {};
}

// A problem with the program itself comes first; otherwise the spawn's error number, when one was
// recorded, explains the failure.
std::string TRasPppd::NotStartedText() const {
    if (std::string problem = PppdProgramProblem(pppdPath_); !problem.empty()) return problem;
    const std::string program = FindProgram(pppdPath_);
    if (lastSpawnErrno_ != 0)
        return "The pppd program " + program + " could not be started: " + describeErrno(lastSpawnErrno_) + ".";
    return "The pppd program " + program + " could not be started.";
}

// The peers directory is checked first: only a permission refusal is reported, naming the
// directory's group when stat works and dip otherwise. Any other open failure falls through to the
// program check.
std::string TRasPppd::SetupProblem() const {
    if (DIR* d = ::opendir(peersDir_.c_str())) {
        ::closedir(d);
    } else if (errno == EACCES) {
        struct stat st{};
        const std::string group = ::stat(peersDir_.c_str(), &st) == 0 ? groupName(st.st_gid) : "dip";
        return "The peers directory " + peersDir_ + " cannot be read by this user, so no dial-up entry shows: " +
               (group == "dip" ? std::string(kJoinDip) : "add yourself to the group " + group + ", then log in again") + ".";
    }
    return PppdProgramProblem(pppdPath_);
}

// Texts common to all backends are tried first, then this backend's codes, then the pppd exit
// range.
std::uint32_t TRasPppd::RasGetErrorString(std::uint32_t error, std::string& text) {
    if (CommonRasErrorText(error, text)) return kRasSuccess;
    switch (error) {
    case kRasAccessDenied:
        // The English text whatever the user's locale: errors are shown as English.
        text = "The peers directory " + peersDir_ + " cannot be changed: " +
               (::strerrordesc_np(lastChangeErrno_) ? ::strerrordesc_np(lastChangeErrno_) : "error " + std::to_string(lastChangeErrno_)) + ".";
        return kRasSuccess;
    case kRasInvalidName: text = "The entry name is not valid."; return kRasSuccess;
    case kRasAlreadyExists: text = "An entry of that name already exists."; return kRasSuccess;
    case kRasCannotOpenPhonebook: text = "The pppd peers directory could not be read."; return kRasSuccess;
    case kRasCannotFindEntry: text = "The entry is not in the pppd peers directory."; return kRasSuccess;
    case kPppdNotStarted: text = NotStartedText(); return kRasSuccess;
    case kPppdPasswordNeedsPlugin:
        text = "The password cannot be handed to pppd: the peer file needs the line \"plugin passwordfd.so\" "
               "(or leave the password empty and keep it in pppd's secrets files).";
        return kRasSuccess;
    default: break;
    }
    // kPppdErrorBase up to base + 255 covers every possible exit status; the base itself maps to
    // status 0.
    if (error >= kPppdErrorBase && error <= kPppdErrorBase + 255) {
        text = ExitStatusText(static_cast<int>(error - kPppdErrorBase));
        return kRasSuccess;
    }
    return UnknownRasErrorText(error, text);
}

}  // namespace dv
