// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/PeerFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace dv {

namespace {

// Format writes this line first and Parse skips any line starting with it, so the entry name in it
// never ends up among ExtraOptions.
const char* const kHeader = "# Dialvane dial-up entry ";

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "a" stays "a"; "/etc/ppp/peers/a" gives "a".
std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a" gives ".", "/a" gives "/", "/etc/ppp/peers/a" gives "/etc/ppp/peers"; replaceFile uses it to
// put its temporary file beside the target.
std::string dirName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string systemError(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

// "${DIALVANE_PHONE:-123}" -> (true, "123"); anything else -> (false, text).
std::pair<bool, std::string> splitPhoneArgument(const std::string& arg) {
    const std::string var = kPhoneVariable;
    if (arg == "$" + var || arg == "${" + var + "}") return {true, ""};
    for (const char* sep : {":-", "-"}) {
        const std::string head = "${" + var + sep;
        if (arg.size() > head.size() && arg.compare(0, head.size(), head) == 0 && arg.back() == '}')
            return {true, arg.substr(head.size(), arg.size() - head.size() - 1)};
    }
    return {false, arg};
}

// Matched by base name, so "/usr/sbin/chat -v ..." counts as well as "chat".
bool isChatCommand(const std::vector<std::string>& words) {
    return !words.empty() && baseName(words[0]) == "chat";
}

// write may take fewer bytes than asked, so it loops; EINTR retries and any other error is thrown
// as a bare errno for replaceFile to catch.
void writeWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Replaces path through a temporary file beside it, keeping the old file's
// owner and mode (a new file gets mode).
void replaceFile(const std::string& path, const std::string& text, mode_t mode, const char* what) {
    struct stat old{};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    // The leading dot hides the temporary file; mkostemp fills in the six X's and opens it
    // exclusively.
    std::string tmp = dirName(path) + "/." + baseName(path) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw EPeerFileError(systemError(what, path, errno));
    try {
        writeWhole(fd, text);
        // 07777 keeps the permission bits plus setuid, setgid and sticky of the old file.
        if (::fchmod(fd, existed ? (old.st_mode & 07777) : mode) != 0) throw errno;
        // EPERM is tolerated: a process that is not root may not be able to give the file the old
        // owner, and the save still goes ahead.
        if (existed && (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)) throw errno;
        // Flushed before the rename so the name never points at data that is not yet on disk.
        if (::fsync(fd) != 0) throw errno;
    } catch (int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw EPeerFileError(systemError(what, path, err));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw EPeerFileError(systemError(what, path, err));
    }
}

// A line break would end the option's line in the peer file and start a new option line, so such
// text is refused.
void checkField(const std::string& text, const char* what) {
    if (text.find_first_of("\n\r") != std::string::npos)
        throw EPeerFileError(std::string("Invalid character in the ") + what);
}

}  // namespace

// Splits like pppd's option reader: backslash takes the next character literally, double quotes
// group blanks into a word and mark a word even when empty, and # outside quotes ends the line;
// e.g. user "a b" # x gives user and a b.
std::vector<std::string> PppdOptionWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// Case-insensitive, so "Home" finds an existing "home"; the spelling on disk is returned, and
// empty means no match or an unreadable directory.
std::string PeerNameInUse(const std::string& peersDir, const std::string& name) {
    DIR* dir = ::opendir(peersDir.c_str());
    if (!dir) return {};
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Escapes only " and \, the two characters PppdOptionWords treats specially inside quotes; a"b
// becomes "a\"b".
std::string PppdQuote(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An empty word must be quoted ("") or it would vanish when the line is read back.
std::string PppdQuoteIfNeeded(const std::string& word) {
    return word.empty() || word.find_first_of(" \t\n\"\\#") != std::string::npos ? PppdQuote(word) : word;
}

std::vector<TShellWord> ShellWordSpans(const std::string& command) {
    std::vector<TShellWord> words;
    TShellWord word{{}, 0, 0};
    bool inWord = false;
    char quote = 0;
    const auto begin = [&](std::size_t i) {
        if (!inWord) word.Begin = i;
        inWord = true;
    };
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word.Text += c;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else if (c == '\\' && i + 1 < command.size() && std::strchr("\"\\$`", command[i + 1])) word.Text += command[++i];
            else word.Text += c;
        } else if (c == '\'' || c == '"') {
            begin(i);
            quote = c;
        } else if (c == '\\' && i + 1 < command.size()) {
            begin(i);
            word.Text += command[++i];
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) {
                word.End = i;
                words.push_back(word);
            }
            // Reset for the next word so Text and Begin start fresh.
            word = TShellWord{{}, 0, 0};
            inWord = false;
        } else {
            begin(i);
            word.Text += c;
        }
    }
    // An unterminated quote or a word at the very end of the command still yields its word, ending
    // at the command's length.
    if (inWord) {
        word.End = command.size();
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> ShellWords(const std::string& command) {
    std::vector<std::string> words;
    for (const TShellWord& w : ShellWordSpans(command)) words.push_back(w.Text);
    return words;
}

// A single quote cannot appear inside single quotes, so it is closed, escaped and reopened: it's
// becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Words made only of the listed characters go out bare; any other character, or an empty word,
// gets single quotes.
std::string ShellQuoteIfNeeded(const std::string& word) {
    for (char c : word) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           std::strchr("+-./_:,@%=", c) != nullptr;
        if (!plain) return ShellQuote(word);
    }
    return word.empty() ? ShellQuote(word) : word;
}

// Only the first occurrence of option that has a word after it is used, and only that word's raw
// span is replaced, so the rest of the command keeps its quoting; e.g. "chat -f /a -T 123" with -T
// and X gives "chat -f /a -T X"; empty means not found.
std::string ReplaceOptionValue(const std::string& command, const std::string& option, const std::string& shellText) {
    const auto words = ShellWordSpans(command);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i].Text != option) continue;
        const TShellWord& value = words[i + 1];
        return command.substr(0, value.Begin) + shellText + command.substr(value.End);
    }
    return {};
}

// Only a line whose connect value runs chat and has -f is rewritten, and it is rebuilt from its
// words with pppd quoting, so a comment on that line is lost; every other line is kept byte for
// byte.
std::string WithChatScript(const std::string& fileText, const std::string& script) {
    std::string out;
    std::istringstream in(fileText);
    std::string line;
    while (std::getline(in, line)) {
        const auto words = PppdOptionWords(line);
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != "connect" || !isChatCommand(ShellWords(words[i + 1]))) continue;
            const std::string command = ReplaceOptionValue(words[i + 1], "-f", ShellQuoteIfNeeded(script));
            if (command.empty()) break;
            std::string rebuilt;
            for (std::size_t j = 0; j < words.size(); ++j)
                rebuilt += (j ? " " : "") + (j == i + 1 ? PppdQuote(command) : PppdQuoteIfNeeded(words[j]));
            line = rebuilt;
            break;
        }
        out += line + "\n";
    }
    // getline drops the final newline, so one is removed again when the input had none at its end.
    if (!fileText.empty() && fileText.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

// Resetting first means nothing from an earlier Parse or default survives.
void TPeerFile::Parse(const std::string& text) {
    *this = TPeerFile{};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(kHeader, 0) == 0) continue;
        const auto words = PppdOptionWords(line);
        // Take the options this class edits from the front of the line (the
        // last value wins, as in pppd); the rest stays as it was.
        std::size_t i = 0;
        while (i < words.size()) {
            const std::string& w = words[i];
            const bool hasValue = i + 1 < words.size();
            // Only the first /dev/ word is the device; a later one on another line stops the loop
            // and stays in ExtraOptions.
            if (w.rfind("/dev/", 0) == 0 && Device.empty()) {
                Device = w;
                i += 1;
            } else if (allDigits(w) && w.size() < 10 && Speed == 0) {
                Speed = std::stoi(w);
                i += 1;
            } else if (w == "user" && hasValue) {
                UserName = words[i + 1];
                i += 2;
            } else if (w == "connect" && hasValue) {
                ConnectCommand = words[i + 1];
                i += 2;
            } else if (w == "plugin" && hasValue && baseName(words[i + 1]) == kPasswordPlugin) {
                UsesPasswordPlugin = true;
                i += 2;
            } else {
                break;
            }
        }
        if (i == 0) {
            ExtraOptions.push_back(line);  // comments and blank lines too
        } else if (i < words.size()) {
            std::string rest;
            for (; i < words.size(); ++i) rest += (rest.empty() ? "" : " ") + PppdQuoteIfNeeded(words[i]);
            ExtraOptions.push_back(rest);
        }
    }
    // Read after all lines, so the last connect option decides; the last -f and -T pairs in it
    // win.
    const auto cmd = ShellWords(ConnectCommand);
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i) {
        if (cmd[i] == "-f") ChatScript = cmd[i + 1];
        else if (cmd[i] == "-T") std::tie(PhoneFromVariable, PhoneNumber) = splitPhoneArgument(cmd[i + 1]);
    }
}

// An explicit -f script, else the default script named after the entry in chatDir when Format will
// build the chat line itself, else empty.
std::string TPeerFile::ChatScriptPath(const std::string& name, const std::string& chatDir) const {
    if (!ChatScript.empty()) return ChatScript;
    if (ConnectCommand.empty()) return chatDir + "/" + name;
    return {};  // a connect command of its own, without a chat script file
}

std::string TPeerFile::Format(const std::string& name, const std::string& chatDir) const {
    std::string out = kHeader + name + "\n";
    if (!Device.empty()) out += Device + "\n";
    if (Speed > 0) out += std::to_string(Speed) + "\n";
    if (!UserName.empty()) out += "user " + PppdQuote(UserName) + "\n";
    // Double quotes let the shell running the connect line expand the variable at dial time,
    // falling back to the stored number; e.g. PhoneNumber 123 gives "${VAR:-123}" with VAR the
    // kPhoneVariable name.
    const std::string phone =
        std::string("\"${") + kPhoneVariable + (PhoneNumber.empty() ? "}" : ":-" + PhoneNumber + "}") + "\"";
    std::string command = ConnectCommand;
    if (ConnectCommand.empty()) {
        command = std::string(kDefaultChatProgram) + " -v -f " + ShellQuoteIfNeeded(ChatScriptPath(name, chatDir)) +
                  " -T " + phone;
    } else if (isChatCommand(ShellWords(ConnectCommand))) {
        // The chat line stays as written (quotes, variables, redirections);
        // only its number becomes the variable.
        command = ReplaceOptionValue(ConnectCommand, "-T", phone);
        // Without a -T to replace, -T is added only when the line has a -f script; a chat line
        // with neither is left as written.
        if (command.empty()) command = ConnectCommand + (ChatScript.empty() ? "" : " -T " + phone);
    }
    // The whole shell command becomes one pppd word, so pppd hands it to the shell unchanged.
    out += "connect " + PppdQuote(command) + "\n";
    if (UsesPasswordPlugin) out += std::string("plugin ") + kPasswordPlugin + "\n";
    for (const auto& line : ExtraOptions) out += line + "\n";
    return out;
}

// A peer file that opens is parsed however it looks; only a file that cannot be opened throws.
TPeerFile TPeerFile::Load(const std::string& peersDir, const std::string& name) {
    const std::string path = peersDir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EPeerFileError(systemError("Cannot read the peer file", path, errno));
    std::ostringstream text;
    text << in.rdbuf();
    TPeerFile file;
    file.Parse(text.str());
    return file;
}

void TPeerFile::Save(const std::string& peersDir, const std::string& name, const std::string& chatDir) const {
    // Names starting with a dot are refused, which also keeps apart replaceFile's hidden temporary
    // files and the directory's . and .. entries.
    const bool control = std::any_of(name.begin(), name.end(), [](char c) { return c >= 0 && c < ' '; });
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' || control)
        throw EPeerFileError("Invalid entry name \"" + name + "\"");
    checkField(Device, "device name");
    checkField(UserName, "user name");
    // An empty number passes, giving the variable without a default in Format.
    if (!ValidPhoneNumber(PhoneNumber)) throw EPeerFileError("Invalid phone number \"" + PhoneNumber + "\"");
    const std::string path = peersDir + "/" + name;
    // The chat script first: a peer file is only written when the script it
    // runs is there, and a peer file that cannot be written takes the script
    // made for it away again, so a failed save leaves nothing half made.
    const std::string script = ChatScriptPath(name, chatDir);
    struct stat st{};
    // Only a script that does not yet exist in chatDir counts as new; an existing script or one
    // elsewhere is neither written nor removed here.
    const bool newScript = !script.empty() && dirName(script) == chatDir && ::stat(script.c_str(), &st) != 0;
    // A peers directory we may not write is the cause to name, not the script.
    if (newScript && ::access(peersDir.c_str(), W_OK) != 0)
        throw EPeerFileError(systemError("Cannot write the peer file", path, errno));
    if (newScript) replaceFile(script, DefaultChatScript(), 0640, "Cannot write the chat script");
    try {
        replaceFile(path, Format(name, chatDir), 0640, "Cannot write the peer file");
    } catch (const EPeerFileError&) {
        // Only the script this call just created is removed.
        if (newScript) ::unlink(script.c_str());
        throw;
    }
}

std::vector<std::string> TPeerFile::DialUpOptions(const std::string& name) {
    return {
        "noauth",             // an ISP does not authenticate itself to its callers
        "defaultroute",       // the link becomes the way to the Internet
        "usepeerdns",         // with the ISP's name servers
        "noipdefault",        // the ISP assigns the local address
        "remotename " + PppdQuoteIfNeeded(name),
        "ipparam " + PppdQuoteIfNeeded(name),
        "nopersist",          // Dialvane redials by itself, with its own numbers and limits
        "hide-password",
    };
}

// An existing entry is loaded first so its connect command, chat script and device-independent
// state survive; ExtraOptions is replaced by the dialog's list.
void TPeerFile::SaveEntry(const std::string& peersDir, const std::string& name, const std::string& chatDir, bool isNew,
                          const TEntryFields& fields) {
    TPeerFile peer;
    if (!isNew) peer = Load(peersDir, name);
    peer.Device = fields.Device;
    peer.Speed = fields.Speed;
    peer.PhoneNumber = fields.PhoneNumber;
    peer.UserName = fields.UserName;
    peer.ExtraOptions = fields.ExtraOptions;
    if (isNew) {
        // What a dial-up peer needs, unless the dialog's extra options say
        // otherwise for the same option.
        auto optionOf = [](const std::string& line) {
            const auto words = PppdOptionWords(line);
            return words.empty() ? std::string() : words[0];
        };
        std::vector<std::string> given;
        for (const auto& line : fields.ExtraOptions) given.push_back(optionOf(line));
        for (const auto& line : DialUpOptions(name)) {
            const std::string option = optionOf(line);
            // An extra option of the opposite sense keeps the default out: with "persist" given,
            // nopersist is not added; likewise auth against noauth.
            const bool opposite = (option == "noauth" && std::count(given.begin(), given.end(), "auth")) ||
                                  (option == "nopersist" && std::count(given.begin(), given.end(), "persist"));
            if (!opposite && std::find(given.begin(), given.end(), option) == given.end())
                peer.ExtraOptions.push_back(line);
        }
    }
    // Set on every save, so the password always comes through the plugin and never through the
    // file.
    peer.UsesPasswordPlugin = true;
    peer.Save(peersDir, name, chatDir);
}

bool TPeerFile::ValidPhoneNumber(const std::string& number) {
    for (char c : number) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        std::strchr(" +*#,.()-/_:;=@&%", c) != nullptr;
        // strchr finds the terminator of its set for '\0', marking it ok, so NUL needs this check;
        // none of the allowed characters is special inside the double quotes Format puts around
        // the number.
        if (!ok || c == '\0') return false;
    }
    return true;
}

// In chat scripts \T stands for the number given with -T, \d waits a second and \c sends no
// carriage return.
std::string TPeerFile::DefaultChatScript() {
    // chat ends with status 4 + the ABORT's place on the first of these
    // answers; the modem is reset, set to hang up when DTR drops (how pppd
    // hangs up) and to report the carrier, then dials the number of -T.
    return "# Dialvane modem script: dials the number pppd's connect line passes with -T\n"
           "ABORT\t\tBUSY\n"
           "ABORT\t\t\"NO CARRIER\"\n"
           "ABORT\t\t\"NO DIALTONE\"\n"
           "ABORT\t\t\"NO DIAL TONE\"\n"
           "ABORT\t\t\"NO ANSWER\"\n"
           "ABORT\t\tERROR\n"
           "ABORT\t\tVOICE\n"
           "ABORT\t\tDELAYED\n"
           "TIMEOUT\t\t10\n"
           "\"\"\t\tATZ\n"
           "OK\t\tAT&FE0V1Q0&C1&D2\n"
           "TIMEOUT\t\t60\n"
           "OK\t\tATDT\\T\n"
           "CONNECT\t\t\\d\\c\n";
}

// Returns the script only if its base name is the entry name, it exists, and no other peer file
// names the same script; otherwise empty, including when the entry cannot be loaded.
std::string ChatScriptOwnedBy(const std::string& peersDir, const std::string& name) {
    std::string chat;
    try {
        chat = TPeerFile::Load(peersDir, name).ChatScript;
    } catch (const EPeerFileError&) {
        return {};
    }
    if (chat.empty() || baseName(chat) != name || ::access(chat.c_str(), F_OK) != 0) return {};
    DIR* dir = ::opendir(peersDir.c_str());
    if (!dir) return {};
    bool shared = false;
    while (const dirent* e = ::readdir(dir)) {
        // Dot names cover . and .. as well as temporary files; a peer file that fails to load
        // counts as not sharing.
        if (e->d_name[0] == '.' || name == e->d_name) continue;
        try {
            shared = TPeerFile::Load(peersDir, e->d_name).ChatScript == chat;
        } catch (const EPeerFileError&) {
        }
        if (shared) break;
    }
    ::closedir(dir);
    return shared ? std::string() : chat;
}

}  // namespace dv
