# SPDX-License-Identifier: GPL-3.0-or-later
# The data file's record reader and scanner, fed arbitrary files.
dv_add_fuzzer(storage ${CMAKE_CURRENT_LIST_DIR}/storage/StorageFuzzer.cpp dv_storage)
