"""The exceptions vxlfile raises besides Python's own."""


class FormatError(ValueError):
    """A voxel file that breaks one of the format's rules.

    str(error) is the sentence `vxl check` gives for the first broken rule,
    with the numbers involved ("rule 3: vxSize is 80 but the file holds 70
    bytes"). Attributes: `rule` (1 to 7), `code` (the C library's result
    code, VXLFILE_ETRUNCATED ... VXLFILE_ELEVELS) and `filename` (the path,
    or None).
    """

    def __init__(self, sentence, code=None, rule=None, path=None):
        super().__init__(sentence)
        self.sentence = sentence
        self.code = code
        self.rule = rule
        self.filename = path

    def __str__(self):
        return self.sentence

    def __reduce__(self):  # kept whole through pickle, as multiprocessing sends it
        return type(self), (self.sentence, self.code, self.rule, self.filename)


class NotRegularFileError(OSError):
    """What is at the path is a FIFO, a device or a socket: refused at once,
    without waiting on it (a folder raises IsADirectoryError). Its errno is
    None, as for shutil.SpecialFileError."""

    def __init__(self, path):
        super().__init__(None, "not a regular file (a device, a FIFO or a socket)", path)

    def __str__(self):
        return f"{self.strerror}: {self.filename!r}"

    def __reduce__(self):
        return type(self), (self.filename,)

