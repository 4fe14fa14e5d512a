"""Python's csv module over the log, counting cycles per program and
result: the cost of reading the log with a spreadsheet user's first tool."""
import collections
import csv
import sys

counts = collections.Counter()
with open(sys.argv[1], newline="", encoding="utf-8", errors="replace") as log:
    rows = csv.reader(log)
    next(rows)
    for row in rows:
        counts[(row[2], row[5])] += 1
for key in sorted(counts):
    print(*key, counts[key])
