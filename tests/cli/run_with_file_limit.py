#!/usr/bin/env python3
"""Runs a program with standard output sent to a file whose size is capped.

Usage: run_with_file_limit.py LIMIT_BYTES OUTPUT_FILE PROGRAM [ARGS...]

Writes past the cap fail with EFBIG (SIGXFSZ is ignored), so a test can make
exactly the last bytes of a run's output unwritable.
"""
import os
import resource
import signal
import sys

limit = int(sys.argv[1])
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(fd, 1)
os.close(fd)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
os.execv(sys.argv[3], sys.argv[3:])
