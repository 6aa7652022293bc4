#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The packages' strip: as Debian's dh_strip does, also without the compiler's
# .comment and .note sections, which nothing reads at run time.
exec strip --remove-section=.comment --remove-section=.note "$@"
