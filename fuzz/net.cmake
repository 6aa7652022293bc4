# SPDX-License-Identifier: GPL-3.0-or-later
# Line mode of the asynchronous socket, fed through a socket pair.
dv_add_fuzzer(net_line_mode ${CMAKE_CURRENT_SOURCE_DIR}/net/LineModeFuzz.cpp dv_net)
