"""What the benchmarks share for their reports: the machine line, and generated
sections of Markdown files kept between a pair of HTML comments."""

import os
import platform
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
BENCHMARKS_DOC = ROOT / "docs" / "benchmarks.md"
# The end-to-end benchmark's section, in docs/benchmarks.md and in the README.
END_TO_END_MARKERS = ("<!-- end-to-end: written by make bench-e2e -->", "<!-- end of end-to-end -->")


def machine():
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.machine()}, Linux {platform.release()}, Python {platform.python_version()}"


def section(path, start, end):
    """The marked section of a file, markers included, or "" when it has none."""
    text = Path(path).read_text() if Path(path).exists() else ""
    if start in text and end in text:
        return start + text.split(start, 1)[1].split(end, 1)[0] + end
    return ""


def replace_section(path, start, end, lines):
    """Put lines between the markers, or append the marked section where there is none."""
    path = Path(path)
    text = path.read_text() if path.exists() else ""
    block = "\n".join([start, *lines, end])
    if start in text and end in text:
        head, rest = text.split(start, 1)
        text = head + block + rest.split(end, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    path.write_text(text)
