import json
from .models import Item
from lib import utils


class Store:
    """Keeps items in a small database."""

    def save(self, item, unused_flag):
        record = utils.encode(item)
        self.db.insert(record)
        self.flush()

    def flush(self):
        self.db.commit()


def load(path):
    data = utils.read_text(path)
    return json.loads(data)
