"""The code vector store"""

import pathlib
from typing import Any

import velmora_mcp._native.embedding


class Codeembeds:
    """
    The code vector store: for each agent, a map from chunk hash to embedding
    vector, kept in <root>/agents/<agent>/vectors.json. Safe to use from several
    threads and processes; a file that fails to load is moved aside before a
    save replaces it. Every ``agent_id`` and ``hash_id`` is a str.
    """

    @property
    def root_path(self) -> pathlib.Path:
        """The store's folder (pathlib.Path, absolute)."""

    @property
    def embedding_client(self) -> object:
        """The client that embeds texts."""

    def _get_agent_path(self, agent_id: str) -> pathlib.Path: ...

    def _get_vectors_path(self, agent_id: str) -> pathlib.Path: ...

    @staticmethod
    def _to_list(vector: velmora_mcp._native.embedding.Float32Array | velmora_mcp._native.embedding.PlainVector | list[float]) -> list[float]: ...

    def _load_vectors(self, agent_id: str) -> dict[str, Any]: ...

    def _save_vectors(self, agent_id: str, vectors: dict[str, Any]) -> None: ...

    def add_vector(self, agent_id: str, hash_id: str, text: str) -> list[float] | None:
        """
        Embed ``text`` (str) and store the vector under ``hash_id``. Returns the
        vector, or None when embedding failed (logged). A failed embedding's zero
        vector is not stored, so the chunk is embedded again next time.
        """

    def add_vector_raw(self, agent_id: str, hash_id: str, vector: list[float]) -> None:
        """
        Store ``vector`` (a list of numbers) under ``hash_id`` as given, without embedding.
        """

    def get_vector(self, agent_id: str, hash_id: str) -> list[float] | None:
        """The vector stored under ``hash_id``, or None."""

    def get_vectors_batch(self, agent_id: str, hash_ids: list[str]) -> dict[str, Any]:
        """
        The stored vectors of ``hash_ids`` (a list of str) as a dict of hash to vector; missing ones are left out.
        """

    def delete_vector(self, agent_id: str, hash_id: str) -> bool:
        """
        Delete the vector under ``hash_id``. Returns True when one was removed.
        """

    def delete_vectors(self, agent_id: str, hash_ids: list[str]) -> int:
        """
        Delete the vectors under ``hash_ids`` (a list of str), saving once. Returns the number removed.
        """

    def clear_vectors(self, agent_id: str) -> None:
        """Delete the agent's vector file and forget its vectors."""

    def get_stats(self, agent_id: str) -> dict[str, Any]:
        """A dict with "agent_id", "vector_count" and "dimension"."""

    def __init__(self, root_path: str = './.zonvik_coding', embedding_client: velmora_mcp._native.embedding.RemoteEmbeddingClient | None = None) -> None:
        """
        Open the store at ``root_path`` (str, default "./.zonvik_coding"; made
        absolute). ``embedding_client`` is an object with ``embed``/``embed_batch``,
        or None for the process-wide client (cache under <root>/.embedding_cache).
        """
