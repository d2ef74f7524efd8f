"""Small fakes the test files share."""


class Clock:
    """time.time replaced: each reading is the next of the given values."""

    def __init__(self, *values):
        self.values = list(values)

    def __call__(self):
        return self.values.pop(0)
