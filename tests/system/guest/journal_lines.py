# SPDX-License-Identifier: MIT
# Reads `journalctl -o json` from standard input and checks the example's
# numbered lines ("NAME: alive N"): every one carries the expected syslog
# fields and the sender's pid and came from the unit, and the numbers run
# 1, 2, 3... with none missing or twice.  Prints the numbers' count and range, or what is wrong.
# Usage: journal_lines.py TAG FACILITY PRIORITY UNIT
import json
import re
import sys

tag, facility, priority, unit = sys.argv[1:5]
pattern = re.compile(r"^" + re.escape(tag) + r": alive (\d+)$")
numbers = []
errors = []
for line in sys.stdin:
    entry = json.loads(line)
    message = entry.get("MESSAGE")
    if not isinstance(message, str):
        continue
    m = pattern.match(message)
    if not m:
        continue
    numbers.append(int(m.group(1)))
    want = {"SYSLOG_IDENTIFIER": tag, "SYSLOG_FACILITY": facility,
            "PRIORITY": priority, "_SYSTEMD_UNIT": unit, "_TRANSPORT": "syslog"}
    for key, value in want.items():
        if entry.get(key) != value:
            errors.append("%r: %s=%r, expected %r" % (message, key, entry.get(key), value))
    # The pid in the record is the sender's own: the supervisor's.
    if entry.get("SYSLOG_PID") is None or entry.get("SYSLOG_PID") != entry.get("_PID"):
        errors.append("%r: SYSLOG_PID=%r, sent by _PID=%r" % (message, entry.get("SYSLOG_PID"), entry.get("_PID")))
if not numbers:
    errors.append("no line of %s in the journal" % tag)
elif numbers != list(range(1, len(numbers) + 1)):
    errors.append("numbers not 1..%d in order: %s" % (len(numbers), numbers[:50]))
for e in errors[:10]:
    print(e)
if errors:
    sys.exit(1)
print("%d lines, 1..%d" % (len(numbers), numbers[-1]))
