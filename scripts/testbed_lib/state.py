"""The bed's state file: key=value lines, written once the bed is up and
printed by status as they are."""

import os


def read(path):
    """The keys and values of path, or None when there is no state."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    state = {}
    for line in lines:
        key, sep, value = line.partition("=")
        if sep and key.replace("_", "").isalnum() and key.islower():
            state[key] = value
    return state


def write(path, state):
    """Writes state whole or not at all: a reader never sees half a file."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.writelines("%s=%s\n" % (k, v) for k, v in state.items())
    os.replace(tmp, path)
