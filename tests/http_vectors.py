"""The HTTP layer's request vectors (platform/httpserver/testing/http_vectors.txt, whose top
describes the format): exact request bytes, the answers they must get, the levels that run
them."""

import dataclasses
import os
import re

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                    "platform", "httpserver", "testing", "http_vectors.txt")
LEVELS = ("server", "router", "binary")
ANSWER_KEYS = ("status", "version", "field", "nofield", "body", "head")


@dataclasses.dataclass
class Expected:
    """One answer: `fields` holds every field but Date, name -> value."""
    status: bytes = b""       # code and reason
    version: bytes = b"HTTP/1.1"
    fields: dict = dataclasses.field(default_factory=dict)
    body: bytes = b""
    head: bool = False        # answers a HEAD request: no body follows its head

    @property
    def status_line(self):
        return self.version + b" " + self.status

    def plus(self, fields):
        """With fields added or replaced (a value None removes the field)."""
        merged = dict(self.fields)
        for name, value in fields.items():
            for have in [k for k in merged if k.lower() == name.lower()]:
                del merged[have]
            if value is not None:
                merged[name] = value
        return dataclasses.replace(self, fields=merged)


@dataclasses.dataclass
class Vector:
    section: str
    name: str
    levels: list = dataclasses.field(default_factory=list)
    request: bytes = b""
    half_close: bool = False
    wants: list = dataclasses.field(default_factory=list)   # of Want
    kept_open: bool = False


@dataclasses.dataclass
class Want:
    """An answer as the file writes it: a shape, its arguments, the lines that amend it."""
    shape: str
    args: list
    amendments: list = dataclasses.field(default_factory=list)  # (key, bytes)


def unescape(text):
    r"""The bytes a TEXT stands for: \r \n \t \\ \xHH and \[COUNT TEXT]."""
    out = bytearray()
    raw = text.encode()
    i = 0
    while i < len(raw):
        c = raw[i:i + 1]
        if c != b"\\":
            out += c
            i += 1
            continue
        e = raw[i + 1:i + 2]
        if e in (b"r", b"n", b"t", b"\\"):
            out += {b"r": b"\r", b"n": b"\n", b"t": b"\t", b"\\": b"\\"}[e]
            i += 2
        elif e == b"x" and re.fullmatch(rb"[0-9A-Fa-f]{2}", raw[i + 2:i + 4]):
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        elif e == b"[":
            m = re.compile(rb"\[([0-9]+) ([^\]]*)\]").match(raw, i + 1)
            if not m:
                raise ValueError("\\[ needs a count, a space, a text and ]")
            out += m.group(2) * int(m.group(1))
            i = m.end()
        else:
            raise ValueError(f"bad escape in {text!r}")
    return bytes(out)


def apply_line(answer, key, text):
    """Applies one answer line (bytes `text`) to `answer`."""
    if key == "status":
        answer.status = text
    elif key == "version":
        answer.version = text
    elif key == "field":
        name, colon, value = text.partition(b":")
        if not colon or not name:
            raise ValueError("a field needs NAME: VALUE")
        value = value[1:] if value.startswith(b" ") else value
        answer.fields = answer.plus({name.decode("latin-1"): value.decode("latin-1")}).fields
    elif key == "nofield":
        answer.fields = answer.plus({text.decode("latin-1"): None}).fields
    elif key == "body":
        answer.body = text
    elif key == "head":
        answer.head = True
    else:
        raise ValueError(f"unknown directive {key!r}")


class VectorFile:
    def __init__(self, path=PATH):
        self.shapes = {}   # name -> (params, [(key, bytes)])
        self.cases = []
        self.path = path
        with open(path, encoding="utf-8") as f:
            self._parse(f.read())

    def _parse(self, text):
        section, shape, vector = "", None, None
        for number, line in enumerate(text.split("\n"), 1):
            line = line.lstrip(" ")
            if not line or line.startswith("#"):
                continue
            key, _, raw = line.partition(" ")
            try:
                if key in ("section", "shape", "case"):
                    shape = vector = None
                if key == "section":
                    section = raw
                elif key == "shape":
                    name, *params = raw.split()
                    shape = self.shapes[name] = (params, [])
                elif key == "case":
                    vector = Vector(section, raw)
                    self.cases.append(vector)
                elif shape is not None:
                    if key not in ANSWER_KEYS:
                        raise ValueError(f"a shape holds answer lines only, not {key!r}")
                    shape[1].append((key, unescape(raw)))
                elif vector is None:
                    raise ValueError(f"{key!r} outside a shape or a case")
                elif key == "at":
                    vector.levels = raw.split()
                    if not set(vector.levels) <= set(LEVELS):
                        raise ValueError(f"unknown level in {raw!r}")
                elif key == "send":
                    vector.request += unescape(raw)
                elif key == "halfclose":
                    vector.half_close = True
                elif key == "then":
                    if raw not in ("open", "closed"):
                        raise ValueError("then is open or closed")
                    vector.kept_open = raw == "open"
                elif key == "want":
                    name, _, rest = raw.partition(" ")
                    if name not in self.shapes:
                        raise ValueError(f"no shape {name}")
                    count = len(self.shapes[name][0])
                    args = rest.split(" ", max(count - 1, 0)) if rest else []
                    if len(args) != count:
                        raise ValueError(f"shape {name} takes {count} arguments")
                    vector.wants.append(Want(name, [unescape(a) for a in args]))
                elif key in ANSWER_KEYS:
                    if not vector.wants:
                        raise ValueError(f"{key!r} before any want")
                    vector.wants[-1].amendments.append((key, unescape(raw)))
                else:
                    raise ValueError(f"unknown directive {key!r}")
            except ValueError as e:
                raise ValueError(f"{os.path.basename(self.path)} line {number}: {e}") from None

    def of(self, section, level):
        """The cases of `section` that `level` runs, in the file's order."""
        return [v for v in self.cases if v.section == section and level in v.levels]

    def answer(self, want_or_name, *args):
        """The Expected of a Want, or of a shape with these arguments (bytes)."""
        want = want_or_name if isinstance(want_or_name, Want) else Want(want_or_name, list(args))
        params, lines = self.shapes[want.shape]
        answer = Expected()
        for key, text in lines:
            for param, arg in zip(params, want.args):
                text = text.replace(b"{" + param.encode() + b"}", arg)
            apply_line(answer, key, text)
        for key, text in want.amendments:
            apply_line(answer, key, text)
        length = str(len(answer.body))
        answer.fields = {k: v.replace("{length}", length) for k, v in answer.fields.items()}
        return answer
