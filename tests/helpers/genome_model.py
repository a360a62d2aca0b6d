"""A plain model of a genome's index and reads, a byte at a time, as samtools
faidx indexes a FASTA file: the engine's Genome is compared with it (and it
with pysam) on generated and fuzzed files.

faidx(data) gives the .fai's records, or raises ModelError with the line at
fault; fetch(data, record, start, end) the bases a read gives.  Where
samtools refuses a file only because its last record has no bases, or writes
a record whose first line has no bases, the model keeps tavrin's rule: the
bare record is left out, the other refused.
"""

SPACE = b" \t\n\v\f\r"


class ModelError(ValueError):
    def __init__(self, line, what, unreadable=False):
        super().__init__(f"line {line}: {what}")
        self.line = line
        # A record samtools indexes but no read could use (tavrin refuses it).
        self.unreadable = unreadable


def _graph(byte):
    return 33 <= byte <= 126


def faidx(data):
    """[(name, length, offset, line_bases, line_width)] of a FASTA file's bytes."""
    records, names = [], set()
    state = "out"            # out: between records, or after a record's short line; seq: in its lines
    seen_header = False
    record = None            # [name, length, offset, line_bases, line_width, has_bases, header line, end]
    line_no = 1
    at = 0

    def insert():
        if record is None or not record[5]:
            return
        if record[3] == 0 and record[1] == 0:
            return
        if record[3] == 0 or (record[1] and _place(record, record[1] - 1) >= record[7]):
            raise ModelError(record[6], "bases past the lines that hold them", unreadable=True)
        if record[0] not in names:
            names.add(record[0])
            records.append(tuple(record[:5]))

    while at < len(data):
        end = data.find(b"\n", at)
        last = end < 0
        line = data[at:] if last else data[at:end]
        first = line[0] if line else ord("\n")
        if first == ord(">"):
            insert()
            record = None
            seen_header = True
            if not last:
                name = bytes(line[1:]).lstrip(SPACE)
                cut = next((j for j, b in enumerate(name) if b in SPACE), len(name))
                record = [name[:cut].decode("latin-1"), 0, end + 1, 0, 0, False, line_no, 0]
                state = "seq"
        elif not line and not last:
            state = "out"
        elif state == "seq":
            width = len(line) + 1
            bases = sum(1 for b in line if _graph(b))
            record[5] = True
            record[7] = len(data) if last else end + 1
            record[1] += bases
            if record[4] == 0:
                record[3], record[4] = bases, width
            elif record[4] > width:
                state = "out"
            elif record[4] < width:
                raise ModelError(line_no, "a line wider than the first")
        elif first == ord("\r"):
            if line != b"\r" or last:
                raise ModelError(line_no, "a carriage return without a line feed")
        elif not seen_header:
            raise ModelError(line_no, "FASTQ" if first == ord("@") else "not FASTA")
        else:
            raise ModelError(line_no, "a line after a shorter one")
        line_no += 1
        at = len(data) if last else end + 1
    if not records and not seen_header:
        raise ModelError(line_no, "no record")
    insert()
    return records


def _place(record, i):
    return record[2] + i // record[3] * record[4] + i % record[3]


def fai_text(records):
    return "".join(f"{name}\t{n}\t{offset}\t{bases}\t{width}\n" for name, n, offset, bases, width in records).encode()


def fetch(data, record, start, end):
    """Bases [start, end) of a record as samtools reads them: line_bases bytes
    of each line, from where the index says the line starts."""
    _, n, offset, bases, width = record
    end = min(end, n)
    return bytes(data[offset + i // bases * width + i % bases] for i in range(start, end))


def bgzf_bytes(data, block_size):
    """data as BGZF, as bgzip writes it (blocks of block_size bytes of data,
    then the empty end-of-file block), with blocks as small as a test likes."""
    import struct
    import zlib

    out = bytearray()
    for at in list(range(0, len(data), block_size)) + [len(data)]:
        chunk = data[at:at + block_size]
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        payload = deflate.compress(chunk) + deflate.flush()
        out += b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", 18 + len(payload) + 8 - 1)
        out += payload + struct.pack("<II", zlib.crc32(chunk), len(chunk))
    return bytes(out)
