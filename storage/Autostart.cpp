// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/Autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Convert.h"
#include "storage/DStorage.h"
#include "storage/FileAccess.h"

namespace dv {

namespace {

#ifndef DV_APP_ID
#define DV_APP_ID "dialvane"
#endif
constexpr const char* kAutostartIcon = DV_APP_ID;
constexpr const char* kAutostartComment = "Dial-up connection manager, started at log-in";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The path is matched after dropping leading and trailing backslashes, comparing ASCII letters
// without case, so "\software\microsoft\windows\currentversion\run\" matches kRunKeyPath while any
// other key is rejected.
bool IsRunKey(std::string_view path) {
    while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    const std::string_view run(kRunKeyPath);
    if (path.size() != run.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (LowerAscii(path[i]) != LowerAscii(run[i])) return false;
    return true;
}

// A value name becomes a file name: nothing that could leave the folder.
bool IsSafeName(const std::string& name) {
    // A NUL is refused because c_str() would cut the path there, turning the name into a different
    // file name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// AutostartDir may throw ERegistryError when no home directory can be found, so building a path
// can fail before any file is touched.
std::string EntryPath(const std::string& name) { return AutostartDir() + "/" + name + ".desktop"; }

void CheckKeyAndName(const std::string& keyPath, const std::string& name) {
    if (!IsRunKey(keyPath)) throw ERegistryError("Unsupported registry key: " + keyPath);
    if (!IsSafeName(name)) throw ERegistryError("Invalid registry value name: " + name);
}

// The escapes of desktop-entry string values, applied to the whole value.
std::string EscapeValue(std::string_view s) {
    // Backslash, newline, tab and CR become two-character escapes, so every value stays on its own
    // line; for example "a<TAB>b" is written as "a\tb".
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    // Only a leading space is written as \s, because Trim in ParseDesktopEntry would otherwise
    // strip it when the entry is read back; " x" becomes "\sx".
    if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
    return out;
}

std::string UnescapeValue(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end is kept as it is, and an unknown escape keeps both
        // characters, so "\q" stays "\q".
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += s[i];
        }
    }
    return out;
}

bool IsReserved(char c) {
    // Any of these characters forces QuoteExecArgument to wrap the argument in double quotes.
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr || c == '\r';
}

std::string Trim(std::string_view s) {
    // Space and tab are stripped from both ends, and CR only from the right end, so a line ending
    // in CRLF loses its CR.
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// The Exec and Hidden keys of the [Desktop Entry] group.
struct DesktopEntry {
    bool hasExec = false;
    std::string exec;
    bool hidden = false;
    bool disabled = false;   // X-GNOME-Autostart-enabled=false: session tools' "off"
};

// Lines are split on '\n', and comments and lines outside [Desktop Entry] are skipped. The first
// Exec wins, while a later Hidden or X-GNOME-Autostart-enabled overwrites an earlier one.
DesktopEntry ParseDesktopEntry(const std::string& text) {
    DesktopEntry entry;
    bool inGroup = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = Trim(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other group header leaves the group, and a repeated [Desktop Entry] enters it
            // again.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(std::string_view(line).substr(0, eq));
        const std::string value = Trim(std::string_view(line).substr(eq + 1));
        if (key == "Exec" && !entry.hasExec) {
            entry.hasExec = true;
            entry.exec = value;
        } else if (key == "Hidden") {
            entry.hidden = value == "true";
        } else if (key == "X-GNOME-Autostart-enabled") {
            entry.disabled = value == "false";
        }
    }
    return entry;
}

}  // namespace

std::string AutostartDir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used. A relative or unset one falls back to HOME, then
    // to the password database.
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    std::string base;
    if (home && home[0] == '/') {
        base = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        base = pw->pw_dir;
    } else {
        throw ERegistryError("Cannot find the home directory");
    }
    return base + "/.config/autostart";
}

std::string QuoteExecArgument(std::string_view argument) {
    // An empty argument is quoted so it still appears as "".
    bool quote = argument.empty();
    for (char c : argument)
        if (IsReserved(c)) quote = true;
    std::string cmd;
    cmd.reserve(argument.size() + 8);
    if (quote) cmd += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) cmd += '\\';
        cmd += c;
        if (c == '%') cmd += '%';   // a lone % would start a field code
    }
    if (quote) cmd += '"';
    return EscapeValue(cmd);
}

std::string UnquoteExecLine(std::string_view execValue) {
    // File escapes are undone first, then the quoting. The whole line comes back as one string,
    // with the blanks between arguments kept.
    const std::string cmd = UnescapeValue(execValue);
    std::string out;
    out.reserve(cmd.size());
    std::size_t keep = 0;   // blanks outside quotes at the end are dropped
    bool quoted = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        const char c = cmd[i];
        // A % in last place is copied as a literal. Field codes such as %u are dropped together
        // with their letter.
        if (c == '%' && i + 1 < cmd.size()) {
            // "%%" is a percent sign; other field codes stand for nothing here.
            if (cmd[++i] == '%') {
                out += '%';
                keep = out.size();
            }
            continue;
        }
        if (quoted) {
            // Within quotes, a backslash escapes only these four characters and is otherwise kept.
            // The NUL test stops strchr from matching its own terminator.
            if (c == '\\' && i + 1 < cmd.size() && cmd[i + 1] != '\0' && std::strchr("\"`$\\", cmd[i + 1])) {
                out += cmd[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                out += c;
            }
            // Quoted characters, blanks included, always count as content, so a closing "a " keeps
            // its blank.
            keep = out.size();
        } else if (c == '"') {
            quoted = true;
        } else {
            out += c;
            if (c != ' ' && c != '\t') keep = out.size();
        }
    }
    // Unquoted blanks at the end are cut, so "prog  " yields "prog".
    out.resize(keep);
    return out;
}

std::string ReadRegValue(TRegRoot, const std::string& keyPath, const std::string& name) {
    // An unsupported key or unsafe name reads as absent instead of throwing as it does in
    // WriteRegValue and DeleteRegValue.
    if (!IsRunKey(keyPath) || !IsSafeName(name)) return {};
    std::string text;
    try {
        ReadWholeFile(EntryPath(name), text);
    } catch (const EInOutError&) {
        return {};   // no entry: the value does not exist
    }
    const DesktopEntry entry = ParseDesktopEntry(text);
    // An entry that is hidden or switched off by session tools reads as no value, the same as a
    // missing file.
    if (!entry.hasExec || entry.hidden || entry.disabled) return {};
    return UnquoteExecLine(entry.exec);
}

void WriteRegValue(TRegRoot, const std::string& keyPath, const std::string& name, int type,
                   const std::string& value) {
    CheckKeyAndName(keyPath, name);
    std::string data;
    switch (type) {
        case kRegString:
        case kRegExpandString: data = value; break;
        // The integer text is normalised through StoredInt and IntToStr, so a text that is not an
        // integer throws before anything is written.
        case kRegInteger: data = IntToStr(StoredInt(value)); break;
        default: throw ERegistryError("Unsupported registry value type " + std::to_string(type));
    }
    const std::string dir = AutostartDir();
    try {
        // Failures to make the folder or write the file arrive as EInOutError and are rethrown
        // below as ERegistryError.
        MakeDirectories(dir, 0755);
        const std::string path = EntryPath(name);
        // TryExec names the program itself: a program removed since leaves an
        // entry the session skips instead of a failing start.
        std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(name) +
                           "\nComment=" + EscapeValue(kAutostartComment) + "\nIcon=" + EscapeValue(kAutostartIcon) +
                           "\nTryExec=" + EscapeValue(data) + "\nExec=" + QuoteExecArgument(data) +
                           "\nX-GNOME-Autostart-enabled=true\n";
        // The entry is written through path + ".tmp" in the same folder with mode 0644.
        ReplaceFileAtomically(path, path + ".tmp", text, 0644);
    } catch (const EInOutError& e) {
        throw ERegistryError(e.what());
    }
}

void DeleteRegValue(TRegRoot, const std::string& keyPath, const std::string& name) {
    CheckKeyAndName(keyPath, name);
    const std::string path = EntryPath(name);
    // A missing file (ENOENT), or a path component that is not a directory (ENOTDIR), counts as
    // already deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        throw ERegistryError("Cannot delete " + path + ": " + std::strerror(errno));
}

}  // namespace dv
