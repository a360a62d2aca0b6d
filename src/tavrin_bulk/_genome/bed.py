"""Labelled regions of a genome: a BED file (its 6th column the strand, the
columns from the 4th on carried as strings, or as the types columns= gives
them), or the same given as columns in memory."""

import os

from .._files.input import InputError


def past_end(name, start, end, length):
    """What is wrong with a region that runs past its record's end."""
    return f"the region {name}:{start}-{end} runs past the end of {name!r} ({length} bases); clip=True cuts it there"


def read_bed(path, genome, columns=None, clip=False):
    """(names, starts, ends, strands or None, extra columns) of a BED file;
    InputError naming the line for a line that is not BED, a name the
    genome lacks, or a region past its record's end (cut there with clip)."""
    path = os.fspath(path)
    names, starts, ends, strands, extra, lines = [], [], [], [], [], []
    fields_per_line = None
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip(b"\r\n").decode("utf-8", errors="replace")
            if not line.strip() or line.startswith(("#", "track", "browser")):
                continue
            fields = line.split("\t") if "\t" in line else line.split()
            where = f"{path}: line {number}: "
            if len(fields) < 3 or (fields_per_line is not None and len(fields) != fields_per_line):
                want = "at least 3" if fields_per_line is None else str(fields_per_line)
                raise InputError(f"{where}{len(fields)} fields where a BED line has {want}")
            fields_per_line = len(fields)
            try:
                start, end = int(fields[1]), int(fields[2])
            except ValueError:
                raise InputError(f"{where}start and end must be integers, not {fields[1]!r} and {fields[2]!r}") \
                    from None
            if start < 0 or start > end:
                raise InputError(f"{where}the region {start}-{end} is not one (0 <= start <= end)")
            if fields[0] not in genome:
                raise InputError(f"{where}{fields[0]!r} is not a record of {genome.path}")
            length = genome.lengths[fields[0]]
            if end > length:
                if not clip:
                    raise InputError(where + past_end(fields[0], start, end, length))
                start, end = min(start, length), length
            if len(fields) >= 6 and fields[5] not in ("+", "-", "."):
                raise InputError(f"{where}strand must be +, - or ., not {fields[5]!r}")
            names.append(fields[0])
            starts.append(start)
            ends.append(end)
            strands.append(fields[5] if len(fields) >= 6 else "+")
            extra.append(fields[3:])
            lines.append(number)
    width = (fields_per_line or 3) - 3
    labels = list(columns) if columns is not None else [f"column{j + 4}" for j in range(width)]
    kinds = columns if isinstance(columns, dict) else {}
    carried = {}
    for j, label in enumerate(labels[:width]):
        kind = kinds.get(label, str)
        try:
            carried[label] = [kind(row[j]) for row in extra]
        except (TypeError, ValueError):
            bad = next(k for k, row in enumerate(extra) if not _converts(kind, row[j]))
            raise InputError(f"{path}: line {lines[bad]}: column {label} ({extra[bad][j]!r}) is not "
                             f"{getattr(kind, '__name__', kind)}") from None
    return names, starts, ends, strands if (fields_per_line or 0) >= 6 else None, carried


def _converts(kind, text):
    try:
        kind(text)
    except (TypeError, ValueError):
        return False
    return True


def region_columns(regions, genome, columns=None, clip=False):
    """(names, starts, ends, strands or None, extra columns) of regions given as a BED path,
    a mapping of columns or a tuple (names, starts, ends[, strands]); a
    region past its record's end is an error, or with clip cut there."""
    if isinstance(regions, (str, os.PathLike)):
        return read_bed(regions, genome, columns, clip)
    if hasattr(regions, "keys"):
        keys = list(regions.keys())
        names, starts, ends = (list(regions[key]) for key in ("name", "start", "end"))
        strands = list(regions["strand"]) if "strand" in keys else None
        extra = {key: list(regions[key]) for key in keys if key not in ("name", "start", "end", "strand")}
    else:
        names, starts, ends, *rest = regions
        names, starts, ends = list(names), list(starts), list(ends)
        strands = list(rest[0]) if rest else None
        extra = {}
    for j, name in enumerate(names):
        if name not in genome:
            raise KeyError(f"region {j}: {name!r} is not a record of {genome.path}")
        length = genome.lengths[name]
        if ends[j] > length:
            if not clip:
                raise ValueError(f"region {j}: " + past_end(name, starts[j], ends[j], length))
            starts[j], ends[j] = min(starts[j], length), length
    return names, starts, ends, strands, extra
