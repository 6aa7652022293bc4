#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""reaper.py COMMAND [ARGS...]: runs COMMAND and reaps every process it leaves
behind. Forking servers end sessions whose grandchildren are orphaned; the
system hands those to the nearest "child subreaper" instead of init, so this
process's cutime+cstime holds their CPU time too, which the benchmark reads.
Ends, with COMMAND's status, when COMMAND ends; SIGTERM is passed on to it."""
import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("reaper.py: prctl: " + os.strerror(ctypes.get_errno()))
child = os.fork()
if child == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
signal.signal(signal.SIGTERM, lambda *_: os.kill(child, signal.SIGTERM))
signal.signal(signal.SIGINT, signal.SIG_IGN)
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        break
    except InterruptedError:
        continue
    if pid == child:
        code = os.waitstatus_to_exitcode(status)
        # Orphans still running are left to end by themselves.
        sys.exit(code if code >= 0 else 128 - code)
