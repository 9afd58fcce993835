import hashlib


def encode(item):
    """Hash an item for storage."""
    return hashlib.sha256(repr(item).encode()).hexdigest()


def read_text(path):
    with open(path) as f:
        return f.read()
