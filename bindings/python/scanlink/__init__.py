"""K410 and Q580 handheld scanners from Python, over Wirelane and Ferrix.

    with scanlink.Scanner("/dev/ttyUSB0") as scanner:   # links; unlinks on exit
        scanner.write(0, "program.bin", progress=print)

Every failure raises ScanError with Ferrix's error number and message.
Calls must come one at a time: the libraries drive one serial port per
process.

Interruptions: write() and read() run the library's transfer on a worker
thread. A Ctrl-C (KeyboardInterrupt) or an exception raised by the
`progress` callback during a transfer does not stop or abandon it: the
transfer runs to its end (its own reply time-outs bound it), and only then
does the interruption or exception reach the caller, so the transfer
object, its port and the memory the library writes into are never
released or reused while the library still uses them. After such an
exception the Scanner is still linked and usable, and leaving the `with`
block unlinks and releases it once. A PC file is never left half-written
by an interruption: an upload ends with the new file complete or, when the
transfer failed, the old file restored.
"""
import ctypes
import os
import signal
import sys
import threading
import time

__all__ = ["ScanError", "Scanner", "detect", "MODELS"]

MODELS = ("K410", "Q580")
ABI_VERSION = 1

# ---- Error numbers: the names of wirelane.h and ferrix.h ------------------

# Wirelane's own values (GetError; WirelaneError in wirelane.h).
WIRELANE_OK = 0
WIRELANE_ERROR_BAD_REPLY = 1
WIRELANE_ERROR_OPEN = 2
WIRELANE_ERROR_SYNC = 3
WIRELANE_ERROR_SEND = 4
WIRELANE_ERROR_RECEIVE = 5
# The device's codes that Wirelane passes on (WirelaneDeviceError).
WIRELANE_DEVICE_ABORT = 0x81
WIRELANE_DEVICE_MODE = 0x82
WIRELANE_DEVICE_PASSWORD = 0x83
WIRELANE_DEVICE_TIMEOUT = 0x84
WIRELANE_DEVICE_INVALID = 0x85
WIRELANE_DEVICE_KERNEL_LOCK = 0x86
WIRELANE_DEVICE_AUTHORITY = 0x87
WIRELANE_DEVICE_CHECKSUM = 0x88
WIRELANE_DEVICE_FILE_NOT_FOUND = 0x89
WIRELANE_DEVICE_FILE_EXISTS = 0x8A
WIRELANE_DEVICE_BLOCK_IN_USE = 0x8B
WIRELANE_DEVICE_OUT_OF_RANGE = 0x8C
WIRELANE_DEVICE_SEQUENCE = 0x8D
WIRELANE_DEVICE_FAIL = 0x8E
WIRELANE_DEVICE_DIR_END = 0x8F
WIRELANE_DEVICE_MEMORY_FULL = 0x90
# Ferrix's own numbers (FerrixError in ferrix.h).
FERRIX_ERROR_NO_FUNCTIONS = 6
FERRIX_ERROR_OPEN_FILE = 7
FERRIX_ERROR_FILE_TYPE = 8
FERRIX_ERROR_GET_HEAD = 9
FERRIX_ERROR_DELETE_FILE = 10
FERRIX_ERROR_WRITE_FILE = 11
FERRIX_ERROR_READ_FILE = 12
FERRIX_ERROR_GET_RTC = 13
FERRIX_ERROR_SET_RTC = 14

# Ferrix's own numbers reach the host only as their messages, so a message
# is found by its text here. The link's numbers and the device's codes are
# what Wirelane's GetError holds after the failed call (Ferrix shows the
# message of that very value).
_FERRIX_MESSAGES = {
    FERRIX_ERROR_NO_FUNCTIONS: "Load dll file fail!",
    FERRIX_ERROR_OPEN_FILE: "Can't not open file!",
    FERRIX_ERROR_FILE_TYPE: "File type error!",
    FERRIX_ERROR_GET_HEAD: "Get filehead fail!",
    FERRIX_ERROR_DELETE_FILE: "Delete file fail!",
    FERRIX_ERROR_WRITE_FILE: "Write file fail!",
    FERRIX_ERROR_READ_FILE: "Read file fail!",
    FERRIX_ERROR_GET_RTC: "Get RTC fail!",
    FERRIX_ERROR_SET_RTC: "Set RTC fail!",
}
_MESSAGE_NUMBERS = {message: number for number, message in _FERRIX_MESSAGES.items()}


class ScanError(Exception):
    """A failed operation: Ferrix's error number and its message.

    When Ferrix showed no message (a failure without a numbered text), number
    is Wirelane's last error and message says what failed.
    """

    def __init__(self, number, message):
        super().__init__("%s (error %d)" % (message, number))
        self.number = number
        self.message = message


# ---- The libraries ---------------------------------------------------------

_WINDOWS = sys.platform == "win32"
if _WINDOWS:
    _Library, _FUNCTYPE = ctypes.WinDLL, ctypes.WINFUNCTYPE  # __stdcall on 32-bit
else:
    _Library, _FUNCTYPE = ctypes.CDLL, ctypes.CFUNCTYPE


_HERE = os.path.dirname(os.path.abspath(__file__))
_dll_directory = None  # keeps this package's folder on the Windows DLL search path


def _load(base):
    """lib<base>.so.1 / <Base>.dll: the copy inside this package (a wheel
    that carries the libraries) first, else the system loader's."""
    global _dll_directory
    name = "%s.dll" % base.capitalize() if _WINDOWS else "lib%s.so.%d" % (base, ABI_VERSION)
    beside = os.path.join(_HERE, name)
    if os.path.exists(beside):
        if _WINDOWS and _dll_directory is None and hasattr(os, "add_dll_directory"):
            # Python 3.8+ no longer searches PATH for a DLL's own imports.
            _dll_directory = os.add_dll_directory(_HERE)
        target = beside
    else:
        target = name
    try:
        return _Library(target)
    except OSError as e:
        raise ImportError("scanlink: cannot load %s (%s); install the libraries or put them beside "
                          "the package" % (target, e)) from None


_u8, _u32, _i32, _bool, _vp = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_int32, ctypes.c_bool, ctypes.c_void_p
_text = ctypes.c_void_p  # ScanText
_charp = ctypes.c_char_p

_LINK_ENTRIES = (  # the LinkFunctionTable, in order: (entry, export, result, arguments)
    ("SetPort", "SetPort", None, (_text, _u32, _u8, _u8, _u8)),
    ("SetTimeOut", "SetTimeOut", None, (_u32,)),
    ("Spare", "ClearRxData", None, ()),
    ("GetError", "GetError", _i32, ()),
    ("PLink", "PLink", _bool, (_charp,)),
    ("OffLink", "OffLink", _bool, ()),
    ("AfterRead", "ClearRxData", None, ()),
    ("Delete_File", "Delete_File", _bool, (_charp, _charp)),
    ("Write_File", "Write_File", _bool, (_charp, _charp, _u32, _u32)),
    ("WriteData", "WriteData", _bool, (_u32, _vp, _u32)),
    ("Read_File", "Read_File", _bool, (_charp, _charp, _vp)),
    ("ReadData", "ReadData", _bool, (_vp, _vp, _u32)),
    ("BeforeCommand", "ClearRxData", None, ()),
    ("GetRTC", "GetRTC", _bool, (_vp,)),
    ("SetRTC", "SetRTC", _bool, (_u32,)),
)


class _LinkFunctionTable(ctypes.Structure):
    _fields_ = [(entry, _vp) for entry, _, _, _ in _LINK_ENTRIES]


# AlertProc(context, caption, message): 0-terminated UTF-16 texts.
_AlertProc = _FUNCTYPE(None, _vp, _vp, _vp)

_wirelane = _load("wirelane")
_ferrix = _load("ferrix")


def _declare(lib, name, result, *arguments):
    fn = getattr(lib, name)
    fn.restype = result
    fn.argtypes = list(arguments)
    return fn


_GetError = _declare(_wirelane, "GetError", _i32)
_TextCreate = _declare(_ferrix, "TextCreate", _text, _vp, _i32)
_TextRelease = _declare(_ferrix, "TextRelease", None, _text)
_TextChars = _declare(_ferrix, "TextChars", _vp, _text)
_TextLength = _declare(_ferrix, "TextLength", _i32, _text)
_GetTransObj = _declare(_ferrix, "GetTransObj", _vp, _text)
_ReleaseObj = _declare(_ferrix, "ReleaseObj", None, _vp)
_OnSetFunction = _declare(_ferrix, "OnSetFunction", None, _vp, ctypes.POINTER(_LinkFunctionTable))
_ObSetPort = _declare(_ferrix, "ObSetPort", None, _vp, _text, _text)
_ObSetExType = _declare(_ferrix, "ObSetExType", None, _vp, _i32)
_ObPLink = _declare(_ferrix, "ObPLink", _bool, _vp)
_ObOffLink = _declare(_ferrix, "ObOffLink", None, _vp)
_ObDelete = _declare(_ferrix, "ObDelete", _bool, _vp, _i32)
_ObGetRTC = _declare(_ferrix, "ObGetRTC", _bool, _vp, ctypes.POINTER(_u32))
_ObSetRTC = _declare(_ferrix, "ObSetRTC", _bool, _vp, _u32)
_ObWrite = _declare(_ferrix, "ObWrite", _bool, _vp, _i32, _i32, _text, ctypes.POINTER(_i32))
_ObRead = _declare(_ferrix, "ObRead", _bool, _vp, _i32, _text, ctypes.POINTER(_i32))
_OnAskType = _declare(_ferrix, "OnAskType", _text, _vp)
_OnSetAlert = _declare(_ferrix, "OnSetAlert", None, _AlertProc, _vp)

_table = _LinkFunctionTable(*[ctypes.cast(getattr(_wirelane, export), _vp) for _, export, _, _ in _LINK_ENTRIES])


def _to_text(value):
    """A new ScanText (one reference, handed to the callee) for a str."""
    units = value.encode("utf-16-le")
    if not units:
        return None
    buffer = ctypes.create_string_buffer(units)
    text = _TextCreate(buffer, len(units) // 2)
    if not text:
        raise MemoryError("scanlink: no memory for a text")
    return text


def _take_text(text):
    """The str of a returned ScanText, whose reference is released."""
    try:
        return ctypes.string_at(_TextChars(text), 2 * _TextLength(text)).decode("utf-16-le")
    finally:
        _TextRelease(text)


# ---- Messages: collected and raised ----------------------------------------

_messages = []
_messages_lock = threading.Lock()


def _utf16_at(address):
    if not address:
        return ""
    units = bytearray()
    i = 0
    while True:
        pair = ctypes.string_at(address + i, 2)
        if pair == b"\0\0":
            return units.decode("utf-16-le", "replace")
        units += pair
        i += 2


@_AlertProc
def _collect_alert(context, caption, message):
    with _messages_lock:
        _messages.append(_utf16_at(message))


_OnSetAlert(_collect_alert, None)


def _take_messages():
    with _messages_lock:
        taken = list(_messages)
        del _messages[:]
    return taken


def _failure(what):
    """ScanError for the failure that has just happened."""
    messages = _take_messages()
    if messages:
        message = messages[-1]
        number = _MESSAGE_NUMBERS.get(message)
        return ScanError(_GetError() if number is None else number, message)
    return ScanError(_GetError(), "%s failed" % what)


# ---- Transfer objects ------------------------------------------------------


class _Object:
    """One transfer object with the link table and the port installed."""

    def __init__(self, model, port, baud):
        _take_messages()
        self.handle = _GetTransObj(_to_text(model))
        if not self.handle:
            raise ValueError("unknown model %r (K410 or Q580)" % (model,))
        _OnSetFunction(self.handle, ctypes.byref(_table))
        _ObSetPort(self.handle, _to_text(port), _to_text(str(int(baud))))

    def close(self):
        # The handle is dropped before the release: an interruption between
        # the two leaks the object rather than releasing it twice.
        handle, self.handle = self.handle, None
        if handle:
            _ReleaseObj(handle)


def detect(port, baud=115200):
    """The model that answers on `port` ("K410" or "Q580"), or None.

    The port is closed afterwards. Call it while no Scanner is linked."""
    probe = _Object("Q580", port, baud)
    try:
        model = _take_text(_OnAskType(probe.handle))
    finally:
        probe.close()
    return model or None


# Transfers that outlived their deadline: their objects and cells are kept
# here for good, since the library may still be using them.
_abandoned = []

# The largest device region any model has (bytes), for the deadline.
_LARGEST_REGION = 0x40000


def _transfer_deadline(baud):
    """Seconds a transfer may take before the binding stops waiting for it:
    the largest region four times over at the line's speed, plus the
    library's reply windows for every block, plus a minute. The library's
    own time-outs end every transfer well within it."""
    line = 4 * _LARGEST_REGION * 10 / max(int(baud), 1)
    windows = (_LARGEST_REGION // 256) * 0.1
    return 60 + line + windows


class _HeldInterrupt:
    """While active on the main thread, SIGINT (Ctrl-C) is recorded instead
    of handled; deliver() hands it to the handler in place before, once the
    handler is back."""

    def __init__(self):
        self.count = 0
        self._previous = None

    def _hold(self, signum, frame):
        self.count += 1

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if previous is not None:  # None: a handler not set from Python, which could not be put back
                signal.signal(signal.SIGINT, self._hold)
                self._previous = previous
        return self

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        return False

    def deliver(self):
        """Raises the held signal again for the restored handler (a
        KeyboardInterrupt here under Python's default handler)."""
        if self.count:
            self.count = 0
            signal.raise_signal(signal.SIGINT)


class Scanner:
    """A linked scanner: `with Scanner(port) as s:` links on entry (after
    detecting the model unless one is given) and unlinks on exit.

    port: a device path or name under /dev on Linux ("/dev/ttyUSB0"), COMn on
    Windows. ex_type: let a program file with another match code replace the
    device's program."""

    def __init__(self, port, model=None, baud=115200, ex_type=False):
        self.port = port
        self.model = model
        self.baud = baud
        self.ex_type = ex_type
        self._obj = None

    # -- linking

    def __enter__(self):
        if self.model is None:
            self.model = detect(self.port, self.baud)
            if self.model is None:
                raise ScanError(_GetError(), "no K410 or Q580 answers on %s" % self.port)
        self._obj = _Object(self.model, self.port, self.baud)
        _ObSetExType(self._obj.handle, 1 if self.ex_type else 0)
        if not _ObPLink(self._obj.handle):
            error = _failure("link")
            obj, self._obj = self._obj, None
            obj.close()
            raise error
        return self

    def __exit__(self, *exc):
        # Dropped first: an interruption in here leaks the object rather
        # than unlinking or releasing it twice.
        obj, self._obj = self._obj, None
        if obj is not None and obj.handle:
            _ObOffLink(obj.handle)
            obj.close()
        return False

    def detect(self):
        """The model this scanner was linked as."""
        return self.model

    def _handle(self):
        if self._obj is None:
            raise RuntimeError("scanlink: not linked; use `with Scanner(...) as s:`")
        _take_messages()
        return self._obj.handle

    # -- files

    def _transfer(self, what, call, progress):
        """Runs call(percent_cell) on a worker thread; progress(percent) is
        called on this thread each time the percentage changes.

        Returns only once the call has ended. A Ctrl-C or an exception from
        progress is held until then (progress is not called again) and
        raised afterwards. Should the call outlive the deadline, the object
        and the cell are kept for good and the Scanner can no longer be
        used."""
        percent = _i32(0)
        result = []

        def work():
            result.append(call(ctypes.byref(percent)))

        worker = threading.Thread(target=work, name="scanlink " + what, daemon=True)
        pending = None  # the first exception from progress or from waiting
        shown = None
        deadline = time.monotonic() + _transfer_deadline(self.baud)
        with _HeldInterrupt() as held:
            worker.start()
            while True:
                try:
                    while worker.is_alive() and time.monotonic() < deadline:
                        worker.join(0.05)
                        if progress is not None and pending is None and not held.count \
                                and percent.value != shown:
                            shown = percent.value
                            progress(shown)
                    break
                except BaseException as e:  # noqa: B902 - held until the call has ended
                    if pending is None:
                        pending = e
            if worker.is_alive():
                obj, self._obj = self._obj, None
                _abandoned.append((obj, percent, worker))
                if pending is None:
                    pending = ScanError(-1, "%s did not end within %g s; the scanner can no longer be used"
                                        % (what, _transfer_deadline(self.baud)))
        # The call has ended (or was abandoned): interruptions go out now.
        if pending is not None:
            try:
                held.deliver()
            except BaseException as interrupt:
                interrupt.__context__ = pending
                raise
            raise pending
        held.deliver()
        if progress is not None and percent.value != shown:
            progress(percent.value)
        if not result or not result[0]:  # empty: the call raised in the worker (reported there)
            raise _failure(what)

    def write(self, index, path, progress=None):
        """Downloads the PC file `path` into device file `index`.
        progress(percent), if given, sees the percentage rise to 100.

        A Ctrl-C or an exception from progress lets the download run to its
        end, then reaches the caller; the Scanner stays linked and usable."""
        obj = self._handle()
        text = _to_text(os.fspath(path))
        self._transfer("write", lambda cell: _ObWrite(obj, index, 0, text, cell), progress)

    def read(self, index, path, progress=None):
        """Uploads device file `index` into the PC file `path`; an existing
        file there is restored if the upload fails.

        A Ctrl-C or an exception from progress lets the upload run to its
        end (the PC file then complete, or restored on failure), then
        reaches the caller; the Scanner stays linked and usable."""
        obj = self._handle()
        text = _to_text(os.fspath(path))
        self._transfer("read", lambda cell: _ObRead(obj, index, text, cell), progress)

    def delete(self, index):
        """Deletes device file `index`."""
        if not _ObDelete(self._handle(), index):
            raise _failure("delete")

    def clock(self, value=None):
        """Reads the device clock, or sets it to `value` (a 32-bit number,
        the device's own) and returns it. Q580 only."""
        obj = self._handle()
        if value is None:
            cell = _u32(0)
            if not _ObGetRTC(obj, ctypes.byref(cell)):
                raise _failure("clock read")
            return cell.value
        if not 0 <= value <= 0xFFFFFFFF:
            raise ValueError("clock value out of range: %r" % (value,))
        if not _ObSetRTC(obj, value):
            raise _failure("clock set")
        return value
