#!/usr/bin/env python3
"""Reads a packet log (CSV) with Python's csv module and prints what the
tests check, one "name value" per line:

  header   fields of the header row
  rows     data rows (blank lines are not rows)
  bad      data rows that do not have 16 fields
  sent     distinct reliable numbers of Snd/Nrm rows with PktID ID
  received distinct reliable numbers of Rcv/Nrm rows with PktID ID

Usage: packet_log_summary.py FILE ID"""
import csv
import sys


def main():
    path, identifier = sys.argv[1], sys.argv[2]
    with open(path, newline="") as log:
        rows = [row for row in csv.reader(log) if row]
    header, data = rows[0], rows[1:]
    numbers = {"Snd": set(), "Rcv": set()}
    for row in data:
        if len(row) == 16 and row[2] == "Nrm" and row[5] == identifier and row[1] in numbers:
            numbers[row[1]].add(row[3].strip())
    print("header", len(header))
    print("rows", len(data))
    print("bad", sum(1 for row in data if len(row) != 16))
    print("sent", len(numbers["Snd"]))
    print("received", len(numbers["Rcv"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
