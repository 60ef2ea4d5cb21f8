"""The tests' terminal: a pseudo-terminal that becomes the controlling terminal of the program
started on it, and a model of what such a terminal shows.

The model meets two writers. The program itself writes to a terminal only its report and, on
POSIX hosts, the title sequence; under wine, wine's console draws the same report with cursor and
erase controls of its own. Any other control fails the comparison, so that a stray sequence
cannot pass unseen.
"""

import errno
import os
import re
import select
import subprocess
import tempfile
import tty

import fcntl
import pty
import termios

from harness import CLOSED, TIMEOUT, Outcome


class Screen:
    """What a terminal shows after the given bytes: its rows of text and the titles set on it."""

    TOKEN = re.compile(rb"\x1b\](?P<osc>[^\x07\x1b]*)(?:\x07|\x1b\\)"
                       rb"|\x1b\[(?P<params>[0-9;?]*)(?P<final>[@-~])"
                       rb"|(?P<control>[\x00-\x1f\x7f])"
                       rb"|(?P<text>[^\x00-\x1f\x7f]+)")

    def __init__(self, data):
        self.rows = [[]]
        self.row = self.col = 0
        self.titles = []  # each title with the number of characters shown before it was set
        self.shown = 0
        position = 0
        while position < len(data):
            token = self.TOKEN.match(data, position)
            if not token:
                raise ValueError(f"a sequence no terminal shows: {data[position:position + 20]!r}")
            self._apply(token)
            position = token.end()

    def text(self):
        rows = ["".join(cells).rstrip() for cells in self.rows]
        while rows and not rows[-1]:
            rows.pop()
        return rows

    def _apply(self, token):
        if token["osc"] is not None:
            kind, _, title = token["osc"].partition(b";")
            if kind not in (b"0", b"2"):
                raise ValueError(f"an operating system command other than a title: {token[0]!r}")
            self.titles.append((title.decode(), self.shown))
        elif token["final"] is not None:
            self._csi(token["params"].decode(), token["final"].decode())
        elif token["control"] is not None:
            control = token["control"]
            if control == b"\r":
                self.col = 0
            elif control == b"\n":
                self.row += 1
                self.rows.append([])
            else:
                raise ValueError(f"an unexpected control character {control!r}")
        else:
            for char in token["text"].decode():
                self._cells()[self.col] = char
                self.col += 1
                self.shown += 1

    def _csi(self, params, final):
        if params.startswith("?") and final in "hl":
            pass  # private modes such as cursor visibility change nothing shown
        elif final == "C":
            self.col += int(params or 1)
        elif final == "K" and params in ("", "0"):
            del self._cells()[self.col:]
        else:
            raise ValueError(f"an unexpected control sequence CSI {params}{final}")

    def _cells(self):
        cells = self.rows[self.row]
        while len(cells) <= self.col:
            cells.append(" ")
        return cells


class Shows:
    """Equal to the bytes after which a terminal shows these rows and has these titles set (each
    with the number of characters shown before it); with title_optional, also to those after
    which it shows the rows and no title at all."""

    def __init__(self, rows, titles=(), title_optional=False):
        self.rows = list(rows)
        self.titles = list(titles)
        self.title_optional = title_optional

    def __eq__(self, other):
        if not isinstance(other, bytes):
            return NotImplemented
        try:
            screen = Screen(other)
        except ValueError:
            return False
        titles_allowed = [self.titles] + ([[]] if self.title_optional else [])
        return screen.text() == self.rows and screen.titles in titles_allowed

    def __repr__(self):
        optional = ", title_optional=True" if self.title_optional else ""
        return f"Shows(rows={self.rows!r}, titles={self.titles!r}{optional})"


class Terminal:
    """A pseudo-terminal; raw, it passes every byte written to it unchanged, and with tostop it
    stops a background job that writes to it."""

    def __init__(self, raw=False, tostop=False):
        self.master, self.slave = pty.openpty()
        if raw:
            tty.setraw(self.slave)
        if tostop:
            attributes = termios.tcgetattr(self.slave)
            attributes[3] |= termios.TOSTOP
            termios.tcsetattr(self.slave, termios.TCSANOW, attributes)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)

    def start(self, command, stdout=None, before_exec=None):
        """Starts command as the leader of a new session on this terminal; stdout defaults to it."""
        def acquire():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            if before_exec:
                before_exec()
        return subprocess.Popen(command, stdin=self.slave,
                                stdout=self.slave if stdout is None else stdout,
                                stderr=self.slave, start_new_session=True, preexec_fn=acquire)

    def read_until_closed(self, process):
        """Returns all that was written to this terminal once every writer has closed it, and
        waits for process."""
        os.close(self.slave)
        self.slave = None
        data = b""
        while True:
            ready, _, _ = select.select([self.master], [], [], TIMEOUT)
            if not ready:
                process.kill()
                raise AssertionError(f"terminal went quiet without closing; so far {data!r}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError as error:  # Linux says EIO once the last writer has closed
                if error.errno != errno.EIO:
                    raise
                chunk = b""
            if not chunk:
                break
            data += chunk
        process.wait(timeout=TIMEOUT)
        return data


# Where standard output goes in run_on_terminal.
TO_TERMINAL, TO_FILE = "terminal", "file"


def run_on_terminal(command, stdout=TO_TERMINAL, raw=False, tostop=False, before_start=None,
                    while_running=None):
    """Runs command as the leader of a session on a new terminal, with standard output on the
    terminal, in a file, or CLOSED. before_start(terminal) and while_running(terminal, process),
    if given, act on them before the command starts and before the terminal is read."""
    with Terminal(raw=raw, tostop=tostop) as terminal, tempfile.TemporaryFile() as file:
        if before_start:
            before_start(terminal)
        if stdout == CLOSED:
            process = terminal.start(command, stdout=subprocess.DEVNULL,
                                     before_exec=lambda: os.close(1))
        else:
            process = terminal.start(command, stdout=file if stdout == TO_FILE else None)
        if while_running:
            while_running(terminal, process)
        received = terminal.read_until_closed(process)
        file.seek(0)
        return Outcome(process.returncode, received, file.read() if stdout == TO_FILE else None)
