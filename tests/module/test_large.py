"""Large and hostile inputs: results checked by sampling against the models,
peak memory against input plus result, and sizes no list can hold."""

import random
import subprocess
import sys
import textwrap
from pathlib import Path

import models
import pytest
import tavrin
from conftest import UNDER_ASAN

MiB = 1 << 20


def random_bytes(n, seed):
    rng = random.Random(seed)
    chunk = 16 * MiB  # randbytes takes at most 2**31 bits at a time
    return b"".join(rng.randbytes(min(chunk, n - i)) for i in range(0, n, chunk))


def nucleotides(n, seed):
    """n bytes, mostly bases, some lower case and N, from a fast generator."""
    return random_bytes(n, seed).translate(bytes(b"ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTacgN"[b % 64] for b in range(256)))


@pytest.fixture(scope="module")
def big_dna():
    return nucleotides(256 * MiB + 1, seed=1)  # n % 3 == 2


def sample_codon_indices(letters, rng, count=20000):
    return [0, 1, letters - 2, letters - 1] + [rng.randrange(letters) for _ in range(count)]


@pytest.mark.slow_emulated
def test_translate_linear_256_mib(big_dna):
    out = tavrin.translate_linear(big_dna)
    n = len(big_dna)
    assert len(out) == -(-n // 3) and out[-1] == "_"
    rng = random.Random(2)
    for i in sample_codon_indices(n // 3, rng):
        assert out[i] == models.codon(big_dna[3 * i : 3 * i + 3]), i


@pytest.mark.slow_emulated
def test_translate_bidi_256_mib(big_dna):
    out = tavrin.translate_bidi(big_dna)
    n = len(big_dna)  # n % 3 == 2: two bytes under the gap at index 4
    assert len(out) == -(-n // 3) and out[4] == "_"
    assert out[:4] == models.translate_linear(big_dna[:12])
    rng = random.Random(3)
    for i in sample_codon_indices(len(out), rng):
        if i > 4:
            end = n - 3 * (len(out) - 1 - i)  # the tail is framed from the last byte
            assert out[i] == models.codon(big_dna[end - 3 : end]), i


@pytest.mark.slow_emulated
def test_aa_to_reduced_256_mib():
    raw = random_bytes(256 * MiB, 4)
    seq = raw.translate(bytes(b"ACDEFGHIKLMNPQRSTVWYX*_bcdefghijk"[b % 32] for b in range(256)))
    out = tavrin.aa_to_reduced(seq)
    assert len(out) == len(seq)
    rng = random.Random(5)
    for i in [0, len(seq) - 1] + [rng.randrange(len(seq)) for _ in range(20000)]:
        assert out[i] == models.aa_to_reduced(seq[i : i + 1]), i


@pytest.mark.parametrize(
    "name, n, k",
    [("tokenize_bytes", 8 * MiB, 31), ("tokenize_str", 4 * MiB, 12), ("tokenize_gapped_bytes", 1 * MiB, 3), ("tokenize_gapped_str", MiB // 2, 4)],
)
@pytest.mark.slow_emulated
def test_tokenizers_on_megabytes(name, n, k):
    seq = nucleotides(n, seed=n)
    if name.endswith("_str"):
        seq = seq.decode()
    args = (seq, k, 78) if "gapped" in name else (seq, k)
    out = getattr(tavrin, name)(*args)
    per_window = k if "gapped" in name else 1
    assert len(out) == (n - k + 1) * per_window
    rng = random.Random(n)
    raw = seq.encode() if isinstance(seq, str) else seq
    for w in [0, n - k] + [rng.randrange(n - k + 1) for _ in range(2000)]:
        window = raw[w : w + k]
        expected = getattr(models, name)(window, *args[1:])
        assert out[w * per_window : (w + 1) * per_window] == expected, w


@pytest.mark.parametrize("name", ["tokenize_bytes", "tokenize_str", "tokenize_gapped_bytes", "tokenize_gapped_str"])
def test_largest_valid_k(name):
    n = 4 * MiB if "gapped" not in name else 2048
    seq = nucleotides(n, seed=7)
    args = (seq, n, 78) if "gapped" in name else (seq, n)
    out = getattr(tavrin, name)(*args)
    assert len(out) == (n if "gapped" in name else 1)
    assert out[-1] == getattr(models, name)(seq, *args[1:])[-1]
    with pytest.raises(ValueError):
        getattr(tavrin, name)(seq, n + 1, *args[2:])
    with pytest.raises(ValueError):
        getattr(tavrin, name)(seq, 2**31 - 1, *args[2:])


def always_overcommits():
    try:
        return Path("/proc/sys/vm/overcommit_memory").read_text().strip() == "1"
    except OSError:
        return False


@pytest.mark.parametrize(
    "n, k",
    [
        # 2**38 slots (2 TiB): refused unless the kernel promises any amount
        pytest.param(1 << 20, 1 << 19, marks=pytest.mark.skipif(always_overcommits(), reason="overcommit_memory=1")),
        # 2**46 slots (512 TiB): more than the address space
        (1 << 24, 1 << 23),
    ],
)
@pytest.mark.parametrize("name", ["tokenize_gapped_bytes", "tokenize_gapped_str"])
def test_counts_no_list_can_hold(name, n, k):
    with pytest.raises(RuntimeError, match="^Could not allocate list object!$") as info:
        getattr(tavrin, name)(b"A" * n, k, 78)
    # The interpreter's own report is kept as the cause.  Raised while that
    # MemoryError was still pending, the binding library's failure routine
    # used to abort debug and sanitizer builds instead.
    assert isinstance(info.value.__cause__, MemoryError)


PEAK = """
import random, sys, tavrin
sys.path[:0] = [{tests!r}, {helpers!r}]
import conftest  # the helpers' folder on the path, as under pytest
from test_large import nucleotides
seq = {make}
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # reset the high-water mark: the input's own build does not count
before = status("VmRSS")
result = tavrin.{call}
print(status("VmHWM") - before, len(result))
"""


@pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(), reason="needs Linux /proc")
@pytest.mark.skipif(UNDER_ASAN, reason="resident memory is ASan's under the sanitizer")
@pytest.mark.parametrize(
    "make, call, result_bytes",
    [
        ("nucleotides(256 << 20, 1)", "translate_linear(seq)", lambda n: n),
        ("nucleotides((256 << 20) + 1, 1)", "translate_bidi(seq)", lambda n: n),
        ("nucleotides(256 << 20, 1).replace(b'T', b'W')", "aa_to_reduced(seq)", lambda n: n),
        ("nucleotides(256 << 20, 1).decode()", "aa_to_reduced(seq)", lambda n: n),
    ],
)
@pytest.mark.slow_emulated
def test_peak_memory_is_input_plus_result(make, call, result_bytes):
    script = PEAK.format(tests=str(Path(__file__).parent), helpers=str(Path(__file__).parents[1]), make=make, call=call)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    extra, length = map(int, out.stdout.split())
    # The result alone (one byte per ASCII character), plus a little slack:
    # no hidden copy of the input or of the result.
    assert extra < result_bytes(length) + 8 * MiB, (extra, length)
