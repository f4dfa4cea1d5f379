"""A few X11 requests through ctypes (libX11, libXtst), standard library only: find a top-level window
by its title, read its geometry and map state, ask it to close as a window manager would, move and
press the pointer and type on the keyboard as a user would (XTEST), give a window the keyboard, and
take a picture of the whole screen (or a part of it) as PNG, or read its pixels. With a window
manager running: the windows it manages, their state and frame, asking it to activate one, and
whether anyone holds the pointer (a window move or resize in progress)."""
import ctypes
import struct
import zlib

_x = ctypes.cdll.LoadLibrary("libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", Window), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ]


class XRRModeInfo(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_ulong), ("width", ctypes.c_uint), ("height", ctypes.c_uint), ("dotClock", ctypes.c_ulong),
        ("hSyncStart", ctypes.c_uint), ("hSyncEnd", ctypes.c_uint), ("hTotal", ctypes.c_uint), ("hSkew", ctypes.c_uint),
        ("vSyncStart", ctypes.c_uint), ("vSyncEnd", ctypes.c_uint), ("vTotal", ctypes.c_uint),
        ("name", ctypes.c_char_p), ("nameLength", ctypes.c_uint), ("modeFlags", ctypes.c_ulong),
    ]


class XRRScreenResources(ctypes.Structure):
    _fields_ = [
        ("timestamp", ctypes.c_ulong), ("configTimestamp", ctypes.c_ulong),
        ("ncrtc", ctypes.c_int), ("crtcs", ctypes.POINTER(ctypes.c_ulong)),
        ("noutput", ctypes.c_int), ("outputs", ctypes.POINTER(ctypes.c_ulong)),
        ("nmode", ctypes.c_int), ("modes", ctypes.POINTER(XRRModeInfo)),
    ]


_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
_x.XInternAtom.restype = Atom
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XGetImage.restype = ctypes.POINTER(XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XDestroyImage = None  # a macro; the image's own destroy function is not needed for one picture
_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]

_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                  ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
_x.XGetAtomName.restype = ctypes.c_void_p
_x.XGetAtomName.argtypes = [ctypes.c_void_p, Atom]
_x.XGrabPointer.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_uint, ctypes.c_int, ctypes.c_int, Window,
                            ctypes.c_ulong, ctypes.c_ulong]
_x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

_xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_x.XKeysymToKeycode.restype = ctypes.c_ubyte
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XStringToKeysym.restype = ctypes.c_ulong
_x.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

# RandR, to give the screen (its one monitor) another size within the size the server started with.
_xrandr = ctypes.cdll.LoadLibrary("libXrandr.so.2")
_xrandr.XRRGetScreenResources.restype = ctypes.POINTER(XRRScreenResources)
_xrandr.XRRGetScreenResources.argtypes = [ctypes.c_void_p, Window]
_xrandr.XRRFreeScreenResources.argtypes = [ctypes.POINTER(XRRScreenResources)]
_xrandr.XRRCreateMode.restype = ctypes.c_ulong
_xrandr.XRRCreateMode.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XRRModeInfo)]
_xrandr.XRRAddOutputMode.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
_xrandr.XRRSetCrtcConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(XRRScreenResources), ctypes.c_ulong,
                                     ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ushort,
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
_xrandr.XRRSetScreenSize.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]

# Xlib's own handler ends the process on any error. Windows come and go while the tests look at
# them (a dialog closing, the web engine's helper windows), so a window that is gone between a
# listing and a question about it is a BadWindow error here: it is ignored, and the question
# answers nothing of use (no name, zero attributes), as for a window that is not there.
_ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_x.XSetErrorHandler.restype = ctypes.c_void_p
_x.XSetErrorHandler.argtypes = [_ErrorHandler]
_ignore_errors = _ErrorHandler(lambda display, event: 0)
_x.XSetErrorHandler(_ignore_errors)

IS_VIEWABLE = 2
REVERT_TO_PARENT = 2
# The printable characters that the server's default (US) keymap puts on a shifted key.
SHIFTED = set('~!@#$%^&*()_+{}|:"<>?') | set("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
INPUT_ONLY = 2
CLIENT_MESSAGE = 33
Z_PIXMAP = 2
ANY_PROPERTY_TYPE = 0
GRAB_MODE_ASYNC = 1
GRAB_SUCCESS = 0
SUBSTRUCTURE_NOTIFY_AND_REDIRECT = (1 << 19) | (1 << 20)


def _millimetres(width, height):
    """A screen's size in millimetres at 96 dots per inch."""
    return round(width * 25.4 / 96), round(height * 25.4 / 96)


class Display:
    def __init__(self, name):
        self.d = _x.XOpenDisplay(name.encode())
        if not self.d:
            raise RuntimeError(f"cannot open display {name}")
        self.root = _x.XDefaultRootWindow(self.d)

    def close(self):
        _x.XCloseDisplay(self.d)

    def _children(self, window):
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        _x.XQueryTree(self.d, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                      ctypes.byref(count))
        found = [children[i] for i in range(count.value)]
        if children:
            _x.XFree(children)
        return found

    def name(self, window):
        text = ctypes.c_char_p()
        if _x.XFetchName(self.d, window, ctypes.byref(text)) and text.value is not None:
            return text.value.decode("utf-8", "replace")
        return None

    def find(self, title):
        """The top-level windows with this title (no window manager reparents them here)."""
        return [w for w in self._children(self.root) if self.name(w) == title]

    def attributes(self, window):
        attrs = XWindowAttributes()
        _x.XGetWindowAttributes(self.d, window, ctypes.byref(attrs))
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        _x.XTranslateCoordinates(self.d, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                 ctypes.byref(child))
        return {"x": x.value, "y": y.value, "width": attrs.width, "height": attrs.height,
                "viewable": attrs.map_state == IS_VIEWABLE}

    def mapped_input_only(self):
        """The mapped top-level windows that only take input (a pointer grab's window, for one)."""
        found = []
        for window in self._children(self.root):
            attrs = XWindowAttributes()
            _x.XGetWindowAttributes(self.d, window, ctypes.byref(attrs))
            if attrs.c_class == INPUT_ONLY and attrs.map_state == IS_VIEWABLE:
                found.append(window)
        return found

    def move_pointer(self, x, y):
        _xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        _x.XFlush(self.d)

    def press(self, button=1):
        _xtst.XTestFakeButtonEvent(self.d, button, 1, 0)
        _x.XFlush(self.d)

    def release(self, button=1):
        _xtst.XTestFakeButtonEvent(self.d, button, 0, 0)
        _x.XFlush(self.d)

    def focus(self, window):
        """Gives `window` the keyboard, as a window manager does when the user clicks into it."""
        _x.XSetInputFocus(self.d, window, REVERT_TO_PARENT, 0)
        _x.XSync(self.d, 0)

    def _keycode(self, keysym_name):
        keysym = _x.XStringToKeysym(keysym_name.encode())
        code = _x.XKeysymToKeycode(self.d, keysym) if keysym else 0
        if not code:
            raise RuntimeError(f"no key for {keysym_name!r} on this screen")
        return code

    def key(self, keysym_name, shift=False):
        """Presses and releases one key by its X name ("Return", "Escape", "slash"), to the window
        that has the keyboard."""
        shift_code = self._keycode("Shift_L") if shift else 0
        code = self._keycode(keysym_name)
        if shift:
            _xtst.XTestFakeKeyEvent(self.d, shift_code, 1, 0)
        _xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        _xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        if shift:
            _xtst.XTestFakeKeyEvent(self.d, shift_code, 0, 0)
        _x.XFlush(self.d)

    def type_text(self, text):
        """Types printable ASCII text key by key."""
        for ch in text:
            # Latin-1 keysyms are the characters' own codes; XStringToKeysym takes their hex form.
            self.key(f"0x{ord(ch):04x}" if ch != " " else "space", shift=ch in SHIFTED)

    def _property(self, window, name):
        """The items of a 32-bit property (as integers), or None when the window has none."""
        kind, fmt, count, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        status = _x.XGetWindowProperty(self.d, window, _x.XInternAtom(self.d, name.encode(), 0), 0, 1024, 0,
                                       ANY_PROPERTY_TYPE, ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                                       ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data:
            return None
        try:
            if fmt.value != 32:
                return None
            # Xlib hands 32-bit items over as C longs.
            return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[:count.value])
        finally:
            _x.XFree(data)

    def _atom_name(self, atom):
        text = _x.XGetAtomName(self.d, atom)
        if not text:
            return None
        try:
            return ctypes.string_at(text).decode()
        finally:
            _x.XFree(text)

    def window_manager_running(self):
        """A window manager that follows the desktop conventions has announced itself on this screen."""
        return bool(self._property(self.root, "_NET_SUPPORTING_WM_CHECK"))

    def find_client(self, title):
        """The windows with this title among those the window manager manages (it has put each of
        them into a frame of its own, so they are no longer the root's children)."""
        return [w for w in (self._property(self.root, "_NET_CLIENT_LIST") or []) if self.name(w) == title]

    def states(self, window):
        """The window manager's state names of the window ("_NET_WM_STATE_MAXIMIZED_VERT", ...)."""
        return {self._atom_name(a) for a in (self._property(window, "_NET_WM_STATE") or [])}

    def frame_extents(self, window):
        """What the window manager's frame adds around the window: [left, right, top, bottom]."""
        return self._property(window, "_NET_FRAME_EXTENTS")

    def activate(self, window):
        """Asks the window manager to bring the window up (restoring it when minimised), as a task
        bar does."""
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = _x.XInternAtom(self.d, b"_NET_ACTIVE_WINDOW", 0)
        event.xclient.format = 32
        event.xclient.data[0] = 2  # from a pager or task bar, which the window manager obeys
        _x.XSendEvent(self.d, self.root, 0, SUBSTRUCTURE_NOTIFY_AND_REDIRECT, ctypes.byref(event))
        _x.XFlush(self.d)

    def pointer_grabbed(self):
        """Someone holds the pointer (a window manager moving or resizing a window holds it until the
        button is released)."""
        status = _x.XGrabPointer(self.d, self.root, 0, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0, 0, 0)
        if status == GRAB_SUCCESS:
            _x.XUngrabPointer(self.d, 0)
        _x.XSync(self.d, 0)
        return status != GRAB_SUCCESS

    def request_close(self, window):
        """What a window manager sends when the user clicks the close button."""
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = _x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = _x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        _x.XSendEvent(self.d, window, 0, 0, ctypes.byref(event))
        _x.XFlush(self.d)

    def pixels(self, x, y, w, h):
        """The screen's pixels in that rectangle as rows of (r, g, b)."""
        image = _x.XGetImage(self.d, self.root, x, y, w, h, 0xFFFFFFFF, Z_PIXMAP).contents
        stride = image.bytes_per_line
        raw = ctypes.string_at(image.data, stride * h)
        return [[(raw[r * stride + 4 * c + 2], raw[r * stride + 4 * c + 1], raw[r * stride + 4 * c])
                 for c in range(w)] for r in range(h)]

    def pixel(self, x, y):
        """The colour (r, g, b) of one point of the screen."""
        return self.pixels(x, y, 1, 1)[0][0]

    def size(self):
        """The screen's width and height."""
        attrs = XWindowAttributes()
        _x.XGetWindowAttributes(self.d, self.root, ctypes.byref(attrs))
        return attrs.width, attrs.height

    def set_size(self, width, height):
        """Gives the screen and its one monitor the size width by height (at most the size the server
        started with), as a user's change of resolution would: a mode of that size (made when the
        server has none), shown by the monitor, then the screen of that size."""
        resources = _xrandr.XRRGetScreenResources(self.d, self.root)
        try:
            res = resources.contents
            output, crtc = res.outputs[0], res.crtcs[0]
            mode = next((res.modes[i].id for i in range(res.nmode)
                         if (res.modes[i].width, res.modes[i].height) == (width, height)), None)
            if mode is None:
                name = f"{width}x{height}".encode()
                info = XRRModeInfo(width=width, height=height, dotClock=60 * width * height, hTotal=width,
                                   vTotal=height, name=name, nameLength=len(name))
                mode = _xrandr.XRRCreateMode(self.d, self.root, ctypes.byref(info))
                _xrandr.XRRAddOutputMode(self.d, output, mode)
            # The screen holds the monitor at every step: first as large as both, then the monitor's mode,
            # then the screen of the new size.
            now = self.size()
            outputs = (ctypes.c_ulong * 1)(output)
            _xrandr.XRRSetScreenSize(self.d, self.root, max(width, now[0]), max(height, now[1]),
                                     *_millimetres(max(width, now[0]), max(height, now[1])))
            _x.XSync(self.d, 0)
            if _xrandr.XRRSetCrtcConfig(self.d, resources, crtc, 0, 0, 0, mode, 1, outputs, 1) != 0:
                raise RuntimeError(f"the monitor did not take {width}x{height}")
            _xrandr.XRRSetScreenSize(self.d, self.root, width, height, *_millimetres(width, height))
            _x.XSync(self.d, 0)
        finally:
            _xrandr.XRRFreeScreenResources(resources)

    def screenshot_png(self, region=None):
        """The whole screen, or the rectangle region = (x, y, width, height) of it, as PNG."""
        attrs = XWindowAttributes()
        _x.XGetWindowAttributes(self.d, self.root, ctypes.byref(attrs))
        x, y, w, h = region or (0, 0, attrs.width, attrs.height)
        image = _x.XGetImage(self.d, self.root, x, y, w, h, 0xFFFFFFFF, Z_PIXMAP).contents
        if image.bits_per_pixel != 32:
            raise RuntimeError("only 32-bit screens are supported")
        stride = image.bytes_per_line
        raw = ctypes.string_at(image.data, stride * h)
        rows = []
        for y in range(h):
            line = raw[y * stride:y * stride + w * 4]
            # BGRX in memory on little-endian machines.
            rgb = bytearray(w * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(b"\x00" + bytes(rgb))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))
