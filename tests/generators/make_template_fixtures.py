#!/usr/bin/env python3
"""Turns the line-by-line template tables of a Markdown document into the
expected-text fixtures of the generator tests.

Usage: make_template_fixtures.py DOCUMENT.md OUTPUT_DIR

Two kinds of table are read, each recognised by its header row:

  | Line | Indent | Text | Blanks |                 -> vxserver_cfg.fixture
  | Line | Indent | Text | Filled with | Blanks |    -> slta_sh.fixture

A row gives one line: Indent blanks, then the Text cell without its
backticks; "(empty line)" stands for an empty line. The configuration
template names its insertions {Name} already. In the script template each
%s becomes the {Name} of the value in the "Filled with" cell, so that both
fixtures use the same placeholder form: {InstallDir}, {ProductName} and
{Notice}. Run it again only when the tables change, and commit the output.
"""

import os
import re
import sys

CONFIG_HEADER = ["Line", "Indent", "Text", "Blanks"]
SCRIPT_HEADER = ["Line", "Indent", "Text", "Filled with", "Blanks"]

# What each "Filled with" cell puts into the %s fields of its line, in order.
SCRIPT_FIELDS = {
    "": [],
    "install directory": ["{InstallDir}"],
    "product name": ["{ProductName}"],
    'first "SLTA", second the notice line': ["SLTA", "{Notice}"],
}

WORDS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7}


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def fail(msg):
    sys.exit("make_template_fixtures: " + msg)


def line_text(number, indent, text):
    if text == "(empty line)":
        return ""
    if not (len(text) >= 2 and text.startswith("`") and text.endswith("`")):
        fail("line %d: text cell is not in backticks: %r" % (number, text))
    return " " * int(indent or "0") + text[1:-1]


def check_blanks(number, line, note):
    """Cross-checks the text against the spelled-out runs of blanks."""
    for count, word in re.findall(r"(\d+) before `([^`]*)`", note):
        if (" " * int(count) + word) not in line or (" " * (int(count) + 1) + word) in line:
            fail("line %d: expected exactly %s blanks before %r" % (number, count, word))
    if "at the end" in note and not line.endswith(" "):
        fail("line %d: expected a blank at the end" % number)
    for word, what in re.findall(r"\b(one|two|three|four|five|six|seven) blanks? (before|after)", note):
        if " " * WORDS[word] not in line:
            fail("line %d: expected a run of %d blanks" % (number, WORDS[word]))


def read_tables(path):
    config, script = {}, {}
    current = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            if not raw.startswith("|"):
                current = None
                continue
            row = cells(raw)
            if row == CONFIG_HEADER:
                current = config
                continue
            if row == SCRIPT_HEADER:
                current = script
                continue
            if current is None or not row[0].isdigit():
                continue
            number = int(row[0])
            if number in current:
                fail("line %d appears twice" % number)
            line = line_text(number, row[1], row[2])
            if current is script:
                fields = SCRIPT_FIELDS.get(row[3])
                if fields is None:
                    fail("line %d: unknown insertion %r" % (number, row[3]))
                if line.count("%s") != len(fields):
                    fail("line %d: %d fields for %r" % (number, len(fields), line))
                for value in fields:
                    line = line.replace("%s", value, 1)
                check_blanks(number, line, row[4])
            else:
                check_blanks(number, line, row[3])
            current[number] = line
    return config, script


def write_fixture(lines, path):
    numbers = sorted(lines)
    if numbers != list(range(1, len(numbers) + 1)):
        fail("%s: the lines are not numbered 1 to %d" % (path, len(numbers)))
    with open(path, "w", encoding="ascii", newline="\n") as f:
        for n in numbers:
            f.write(lines[n] + "\n")
    print("%s: %d lines" % (path, len(numbers)))


def main():
    if len(sys.argv) != 3:
        fail("usage: make_template_fixtures.py DOCUMENT.md OUTPUT_DIR")
    config, script = read_tables(sys.argv[1])
    if not config or not script:
        fail("template tables not found")
    write_fixture(config, os.path.join(sys.argv[2], "vxserver_cfg.fixture"))
    write_fixture(script, os.path.join(sys.argv[2], "slta_sh.fixture"))


if __name__ == "__main__":
    main()
