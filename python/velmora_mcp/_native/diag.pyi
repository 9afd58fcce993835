"""Diagnostics routed into sys.stderr, sys.stdout and logging"""



def _emit(channel: str, text: str, logger: str = ..., level: int = ..., held: bool = ...) -> None: ...
