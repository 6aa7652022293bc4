// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A pppd peer file (one dial-up entry of the phonebook): reading what the
// program shows and edits (device, speed, phone number, user name, extra
// options) and writing it back. The API behind "Create Connection" and
// "Properties".
//
// The phone number reaches the modem through the chat script's \T, which chat
// takes from its -T argument. Files written here let that argument come from
// the environment variable DIALVANE_PHONE, which a dial sets with pppd's
// "set" option (allowed to non-root users, unlike "connect"), falling back to
// the number stored in the file:
//   connect "/usr/sbin/chat -v -f /etc/chatscripts/NAME -T \"${DIALVANE_PHONE:-5551234}\""

#include <stdexcept>
#include <string>
#include <vector>

namespace dv {

class EPeerFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultPeersDir = "/etc/ppp/peers";
inline constexpr const char* kDefaultChatDir = "/etc/chatscripts";
inline constexpr const char* kDefaultChatProgram = "/usr/sbin/chat";
inline constexpr const char* kPhoneVariable = "DIALVANE_PHONE";
inline constexpr const char* kPasswordPlugin = "passwordfd.so";

// Words of pppd option-file text: whitespace separates, double quotes group,
// a backslash quotes the next character, # starts a comment.
std::vector<std::string> PppdOptionWords(const std::string& text);
// Quotes a word for an option file so that PppdOptionWords gives it back.
std::string PppdQuote(const std::string& word);
// The word as it is, or quoted when it has to be.
std::string PppdQuoteIfNeeded(const std::string& word);
// Words of a shell command line (single and double quotes, backslashes);
// enough to find a chat script's arguments, no expansion.
std::vector<std::string> ShellWords(const std::string& command);
// A word of a shell command line and where its text lies in the line.
struct TShellWord {
    std::string Text;   // unquoted
    std::size_t Begin;  // the word's raw text is command.substr(Begin, End - Begin)
    std::size_t End;
};
std::vector<TShellWord> ShellWordSpans(const std::string& command);
// The word in single quotes, as the shell gives it back unchanged.
std::string ShellQuote(const std::string& word);
// The word as it is, or in single quotes when the shell would change it.
std::string ShellQuoteIfNeeded(const std::string& word);
// The command with the raw text of the word after option (e.g. "-T") replaced
// by shellText; everything else (quotes, variables, redirections) stays as
// written. Empty when the command has no such option with a value.
std::string ReplaceOptionValue(const std::string& command, const std::string& option, const std::string& shellText);

// The text of a peer file whose connect line runs the chat script script
// instead of the one it names; other lines stay as written. Unchanged when
// no connect line names a chat script.
std::string WithChatScript(const std::string& fileText, const std::string& script);

// The name of the peer file in peersDir whose name equals name when case is
// ignored (ASCII letters), or an empty text: entry names that differ only in
// case are one name to the program, though not to the file system.
std::string PeerNameInUse(const std::string& peersDir, const std::string& name);

class TPeerFile {
public:
    std::string Device;       // serial device, e.g. "/dev/ttyS0"; empty: none in the file
    int Speed = 0;            // baud rate; 0: none in the file
    std::string PhoneNumber;  // the number the chat script dials (its -T argument)
    std::string UserName;     // the "user" option
    std::string ChatScript;   // the chat script file the connect line runs (-f); empty: none
    std::string ConnectCommand;  // the connect option's command as written; empty: none
    std::vector<std::string> ExtraOptions;  // every other line, verbatim (comments too)

    bool UsesPasswordPlugin = false;  // the file loads passwordfd.so itself
    bool PhoneFromVariable = false;   // the connect line takes the number from DIALVANE_PHONE

    void Parse(const std::string& text);
    // The file's text. A missing or chat-with-script connect line is written
    // in the form above (the chat script defaults to chatDir/name); any other
    // connect command is kept as it was.
    std::string Format(const std::string& name, const std::string& chatDir = kDefaultChatDir) const;

    // Throws EPeerFileError with the path and the system's reason.
    static TPeerFile Load(const std::string& peersDir, const std::string& name);
    // Writes the peer file (keeping an existing file's owner and mode) and,
    // when it runs a chat script under chatDir that does not exist yet, a
    // default modem script there. Throws EPeerFileError, e.g. when the peers
    // directory is not writable.
    void Save(const std::string& peersDir, const std::string& name,
              const std::string& chatDir = kDefaultChatDir) const;

    // The entry dialog's save: the fields it edits, applied to the entry's
    // peer file (a new one, or the existing file for its properties), which
    // then loads the password plugin and takes the number from
    // DIALVANE_PHONE, so an ordinary user's dial can hand both to pppd.
    struct TEntryFields {
        std::string Device;
        int Speed = 0;
        std::string PhoneNumber;
        std::string UserName;
        std::vector<std::string> ExtraOptions;
    };
    static void SaveEntry(const std::string& peersDir, const std::string& name, const std::string& chatDir,
                          bool isNew, const TEntryFields& fields);

    // The chat script the connect line of this file names, resolved as written.
    std::string ChatScriptPath(const std::string& name, const std::string& chatDir) const;

    // Characters allowed in a phone number written into a peer file.
    static bool ValidPhoneNumber(const std::string& number);
    // The text of the default modem chat script.
    static std::string DefaultChatScript();
    // The option lines a new dial-up peer gets besides device, speed, user,
    // connect and the password plugin.
    static std::vector<std::string> DialUpOptions(const std::string& name);
};

// The chat script that belongs to entry name alone, so that it moves and goes
// with the entry: the one its connect line runs, named after the entry, there
// on disk and run by no other peer file of peersDir. Otherwise empty (a shared
// script such as Debian's /etc/chatscripts/pap stays where it is).
std::string ChatScriptOwnedBy(const std::string& peersDir, const std::string& name);

}  // namespace dv
