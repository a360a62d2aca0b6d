"""The frame every file job runs in: the input read and inflated a chunk at
a time (input), the output written (output), the signals that stop a run as
Ctrl-C does (signals), blocks of whole records through a job on worker
threads, in input order (blocks), and the run that ties them together, its
partial file and its errors (run).

May import: _engine.
"""
