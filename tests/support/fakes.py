"""Small fakes the test files share."""


class Clock:
    """time.time replaced: each reading is the next of the given values."""

    def __init__(self, *values):
        self.values = list(values)

    def __call__(self):
        return self.values.pop(0)


def losing_key(cls):
    """A subclass of `cls` whose `api_key` cannot be read once its `lost` holds an error: reading
    it raises that error."""

    class LosesItsKey(cls):
        lost = None

        @property
        def api_key(self):
            if self.lost is not None:
                raise self.lost
            return self._key

        @api_key.setter
        def api_key(self, value):
            self._key = value

    return LosesItsKey
