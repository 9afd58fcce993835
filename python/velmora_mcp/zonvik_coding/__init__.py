"""The code-context engine."""
