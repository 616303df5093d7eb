#!/usr/bin/python3
"""Passes a Windows program's output on, with what Qt Test sent to the
debugger under Wine (WINEDEBUG=+debugstr) turned back into plain lines."""
import re
import sys

line_re = re.compile(r'^[0-9a-f]+:warn:debugstr:OutputDebugString[AW] [Lu]?"(.*)"(\.\.\.)?$')
out = sys.stdout.buffer
for raw in sys.stdin.buffer:
    text = raw.decode('utf-8', 'replace').rstrip('\n')
    m = line_re.match(text)
    if not m:
        out.write(raw)
    else:
        body = m.group(1).encode('latin-1', 'backslashreplace').decode('unicode_escape')
        out.write(body.encode('latin-1', 'replace').decode('utf-8', 'replace').encode('utf-8'))
    out.flush()
