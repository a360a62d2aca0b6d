"""What is measured or found along a genome: signal tracks read at random
from bigWig files (bigwig), and the variants of a VCF (variants).

May import: _engine, _files.
"""
