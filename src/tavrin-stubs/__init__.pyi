"""C-native sequence translation and tokenization"""

from typing import SupportsIndex

# Every function reads the byte form of `seq` (the UTF-8 encoding of a str);
# lengths, k and positions count bytes.  k and mask_byte take ints and objects
# with __index__; a float is refused at run time, as it is here.

def translate_linear(seq: str | bytes | bytearray) -> str:
    """Translate nucleotide sequence to amino acids (linear, incomplete codon → '_')"""

def translate_bidi(seq: str | bytes | bytearray) -> str:
    """Translate nucleotide sequence to amino acids (bidirectional, gap '_' inserted)"""

def aa_to_reduced(seq: str | bytes | bytearray) -> str:
    """Convert amino acid sequence to reduced alphabet"""

def tokenize_bytes(seq: str | bytes | bytearray, k: SupportsIndex) -> list[bytes]:
    """Sliding window k-mers as list[bytes]"""

def tokenize_str(seq: str | bytes | bytearray, k: SupportsIndex) -> list[str]:
    """Sliding window k-mers as list[str]"""

def tokenize_gapped_bytes(seq: str | bytes | bytearray, k: SupportsIndex, mask_byte: SupportsIndex) -> list[bytes]:
    """Gapped k-mers (each position masked) as list[bytes]"""

def tokenize_gapped_str(seq: str | bytes | bytearray, k: SupportsIndex, mask_byte: SupportsIndex) -> list[str]:
    """Gapped k-mers (each position masked) as list[str]"""
