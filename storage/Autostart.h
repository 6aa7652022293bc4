// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The registry value helpers of the autorun setting, over the desktop's
// autostart store: the Run key ("SOFTWARE\Microsoft\Windows\CurrentVersion\Run")
// is the folder $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), a
// value named NAME is the desktop entry NAME.desktop there, and the value's
// data is the entry's Exec= line (one command, quoted as desktop entries
// require). Both roots map to the user's autostart folder.

#include <stdexcept>
#include <string>
#include <string_view>

namespace dv {

enum class TRegRoot { CurrentUser, LocalMachine };

inline constexpr const char* kRunKeyPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Value types of WriteRegValue.
inline constexpr int kRegString = 1;
inline constexpr int kRegExpandString = 2;
inline constexpr int kRegInteger = 3;

// An unsupported key path or value name, or a failure of the store.
class ERegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value's data, or empty when the value (or the key) does not exist.
std::string ReadRegValue(TRegRoot root, const std::string& keyPath, const std::string& name);
// type 1 and 2 store the text as it is; 3 stores "0" + text as an integer
// (EConvertError when it is none).
void WriteRegValue(TRegRoot root, const std::string& keyPath, const std::string& name,
                   int type, const std::string& value);
// Removes the value; a value that does not exist is no error.
void DeleteRegValue(TRegRoot root, const std::string& keyPath, const std::string& name);

// The autostart folder the Run key maps to.
std::string AutostartDir();

// Desktop-entry quoting of one command-line argument for an Exec= line, and
// back. Exposed for tests.
std::string QuoteExecArgument(std::string_view argument);
std::string UnquoteExecLine(std::string_view execValue);

}  // namespace dv
