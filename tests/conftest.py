"""Set-up shared by every test file."""

import signal

# A suite started as a background job of a non-interactive shell inherits
# SIGINT ignored, and so would every process it starts: the Ctrl-C tests
# need the default handler (children get it back on exec).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
