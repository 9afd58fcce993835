from app import store


class Item:
    def __init__(self, name):
        self.name = name
