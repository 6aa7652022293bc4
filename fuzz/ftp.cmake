# SPDX-License-Identifier: GPL-3.0-or-later
# Control-connection line splitting and command parsing of the FTP server.
dv_add_fuzzer(ftp_commands ${CMAKE_CURRENT_LIST_DIR}/ftp_commands.cpp dv_ftp_core)
