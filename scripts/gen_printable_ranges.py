#!/usr/bin/env python3
# Writes src/config/printable_ranges.cpp, the table behind korvo::utf8::isPrintable, from the
# Unicode Character Database; it only prints the file, it never edits the tree itself.
#
#   scripts/gen_printable_ranges.py > src/config/printable_ranges.cpp
#   scripts/gen_printable_ranges.py PATH/UnicodeData.txt > src/config/printable_ranges.cpp
#
# The data comes from Debian's unicode-data package (`apt-get install unicode-data`), which in
# Debian 12 ships Unicode 15.0.0 as /usr/share/unicode/UnicodeData.txt. No build or test runs this
# script: run it by hand when moving to a newer Unicode, and review the diff of the table.
#
# Printable means what a reader can see on one line: general categories L (letters), M (marks),
# N (numbers), P (punctuation) and S (symbols), plus the ASCII space U+0020. Other spaces (Zs,
# such as U+00A0), line and paragraph separators, controls, format characters, surrogates,
# private use and unassigned code points are not printable, so quoting shows them as escapes.
import argparse
import pathlib
import re
import sys

PRINTABLE_CATEGORIES = ("L", "M", "N", "P", "S")
RANGES_PER_LINE = 4

HEAD = """\
// Generated from Unicode {version} UnicodeData.txt: the ranges of printable characters
// (general categories L, M, N, P, S, and U+0020), used when quoting text for error messages.
// Do not edit: `scripts/gen_printable_ranges.py > src/config/printable_ranges.cpp` writes it.
#include "config/utf8_text.hpp"

#include <algorithm>
#include <iterator>

namespace korvo::utf8 {{
namespace {{

struct Range {{
  char32_t first;
  char32_t last;
}};

constexpr Range kPrintable[] = {{
"""

TAIL = """\
};

}  // namespace

bool isPrintable(char32_t c) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->last;
}

}  // namespace korvo::utf8
"""


def printable_code_points(data_path):
    """Yields every printable code point, in order, from UnicodeData.txt.

    Large blocks (CJK ideographs, Hangul syllables, Tangut, ...) are written as two lines,
    "<..., First>" and "<..., Last>", and stand for every code point between them."""
    range_start = None
    with open(data_path, encoding="utf-8") as data:
        for line in data:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            code, name, category = int(fields[0], 16), fields[1], fields[2]
            printable = category[0] in PRINTABLE_CATEGORIES or code == 0x20
            if name.endswith(", First>"):
                range_start = code
                continue
            if name.endswith(", Last>"):
                if printable:
                    yield from range(range_start, code + 1)
                range_start = None
                continue
            if printable:
                yield code


def merge_ranges(code_points):
    ranges = []
    for c in code_points:
        if ranges and ranges[-1][1] + 1 == c:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def unicode_version(data_path, given):
    """The version for the header: as given, else from ReadMe.txt beside the data file."""
    if given:
        return given
    readme = pathlib.Path(data_path).with_name("ReadMe.txt")
    try:
        text = readme.read_text("utf-8")
    except OSError:
        text = ""
    match = re.search(r"Version (\d+)\.(\d+)\.\d+ of the Unicode Standard", text)
    if not match:
        sys.exit(f"{readme}: no Unicode version found; pass --unicode-version")
    return f"{match.group(1)}.{match.group(2)}"


def render(version, ranges):
    cells = [f"{{0x{first:X}, 0x{last:X}}}," for first, last in ranges]
    lines = [
        "    " + " ".join(cells[i : i + RANGES_PER_LINE]) + "\n"
        for i in range(0, len(cells), RANGES_PER_LINE)
    ]
    return HEAD.format(version=version) + "".join(lines) + TAIL


def main():
    parser = argparse.ArgumentParser(description="Print src/config/printable_ranges.cpp.")
    parser.add_argument("data", nargs="?", default="/usr/share/unicode/UnicodeData.txt",
                        help="UnicodeData.txt (default: %(default)s, from Debian's unicode-data)")
    parser.add_argument("--unicode-version", help="version for the header, e.g. 15.0 "
                        "(default: read from ReadMe.txt beside the data file)")
    args = parser.parse_args()
    try:
        ranges = merge_ranges(printable_code_points(args.data))
    except OSError as e:
        sys.exit(f"{args.data}: {e.strerror} (Debian's unicode-data package ships it)")
    sys.stdout.write(render(unicode_version(args.data, args.unicode_version), ranges))


if __name__ == "__main__":
    main()
