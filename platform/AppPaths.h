// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where Dialvane keeps its files.

#include <string>

namespace dv {

// The program file's directory (from /proc/self/exe) with a trailing "/",
// when it is writable and not an installed bin/ folder (one with
// ../share/dialvane beside it); else $XDG_DATA_HOME/dialvane/ (default
// ~/.local/share/dialvane/), created when missing. DIALVANE_APPDIR, when set,
// names the directory instead (tests run side by side, each with its own).
std::string AppDir();

// Full path of the running program file.
std::string ProgramPath();

// Creates a directory and its parents; true if it exists afterwards.
bool MakeDirs(const std::string& path);

}  // namespace dv
