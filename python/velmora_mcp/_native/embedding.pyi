"""Embedding vectors and the embedding service client"""

from collections.abc import Iterator
from typing import Any


HAS_ARRAY_LIBRARY: bool = ...

class Float32Array:
    def __len__(self) -> int: ...

    def __getitem__(self, arg: int | slice, /) -> float | Float32Array: ...

    def __iter__(self) -> Iterator[float]: ...

    def tolist(self) -> list[float]: ...

    @property
    def shape(self) -> tuple[int]: ...

    @property
    def dtype(self) -> str: ...

    def __truediv__(self, arg: float, /) -> Float32Array: ...

    def __repr__(self) -> str: ...

class Float32Batch:
    def __len__(self) -> int: ...

    def __getitem__(self, arg: int, /) -> Float32Array: ...

    def __iter__(self) -> Iterator[Float32Array]: ...

    @property
    def shape(self) -> tuple[int, int]: ...

    def tolist(self) -> list[list[float]]: ...

class PlainVector:
    """
    A vector of Python floats, used when no numeric array library is available.
    Supports len(), indexing, iteration and division by a number.
    """

    def __len__(self) -> int: ...

    def __getitem__(self, arg: int | slice, /) -> object: ...

    def __iter__(self) -> Iterator[float]: ...

    def tolist(self) -> list[float]:
        """The elements as a list of floats."""

    @property
    def data(self) -> object:
        """The elements as a list of floats (the same list on each read)."""

    @property
    def shape(self) -> tuple[int]:
        """The tuple ``(len(self),)``."""

    def __truediv__(self, arg: float, /) -> PlainVector: ...

    @staticmethod
    def zeros(size: int) -> PlainVector:
        """
        A vector of ``size`` zeros. ``size`` is an integer (any number is truncated).
        Returns a PlainVector.
        """

    @staticmethod
    def from_list(data: list[float]) -> PlainVector:
        """Same as ``PlainVector(data)``: ``data`` is a list of numbers."""

    @staticmethod
    def dot(a: PlainVector, b: PlainVector) -> float:
        """
        The dot product of two PlainVectors ``a`` and ``b`` of the same length, a float.
        """

    @staticmethod
    def norm(v: PlainVector) -> float:
        """The Euclidean (L2) norm of the PlainVector ``v``, a float."""

    def __repr__(self) -> str: ...

    def __init__(self, data: list[float]) -> None:
        """
        Build a vector from ``data``, a list of numbers (int or float).
        Raises TypeError when ``data`` is not a list or holds a non-number.
        """

def create_vector(data: list[float]) -> Float32Array | PlainVector:
    """
    Make an embedding vector from ``data``, a list of numbers.
    Returns a float32 array (or a PlainVector when no array library is available).
    Raises TypeError when ``data`` is not a list or holds a non-number.
    """

def zeros_vector(size: int) -> Float32Array | PlainVector:
    """
    An embedding vector of ``size`` zeros (``size`` an integer).
    The all-zero vector is what a failed embedding returns.
    """

def vector_norm(v: Float32Array | PlainVector | list[float]) -> float:
    """
    The Euclidean (L2) norm of vector ``v`` (a vector or a list of numbers), a float.
    """

def vector_dot(a: Float32Array | PlainVector | list[float], b: Float32Array | PlainVector | list[float]) -> float:
    """
    The dot product of vectors ``a`` and ``b`` (vectors or lists of numbers), a float.
    """

def stack_vectors(vectors: list[Any]) -> Float32Batch | list[Any]:
    """
    Stack ``vectors``, a list of vectors of one length, into a batch (rows in order).
    Raises TypeError when ``vectors`` is not a list and ValueError when the lengths differ.
    """

class _CacheView:
    def __len__(self) -> int: ...

    def __contains__(self, arg: object, /) -> bool: ...

class RemoteEmbeddingClient:
    """
    Turns texts into L2-normalised embedding vectors through a remote embedding
    service (a Gradio call endpoint, or a REST endpoint), with a cache keyed by the
    text's SHA-256.

    Service failures never raise: a line starting "[Embedding] " goes to standard
    error and the call returns an all-zero vector, which is not cached.
    """

    DEFAULT_API_URL: str = ...

    DEFAULT_DIMENSION: int = ...

    @property
    def api_url(self) -> str:
        """The service address in use (str)."""

    @property
    def api_key(self) -> object:
        """The bearer key in use (str), or None."""

    @property
    def model_name(self) -> str:
        """The model name sent to a REST service (str)."""

    @property
    def dimension(self) -> int:
        """
        The vector length: that of the last vector the service returned, else the configured one (int).
        """

    @property
    def timeout(self) -> int:
        """Seconds per connection attempt and per wait for data (int)."""

    @property
    def cache_embeddings(self) -> bool:
        """Whether vectors are kept in the cache (bool)."""

    @property
    def _is_gradio(self) -> bool: ...

    @property
    def _cache_path(self) -> object: ...

    @property
    def _cache(self) -> _CacheView: ...

    def _load_cache(self) -> None: ...

    def _save_cache(self) -> None: ...

    def _get_cache_key(self, text: str) -> str: ...

    def embed(self, text: str) -> Float32Array | PlainVector:
        """
        The embedding vector of ``text`` (a str).
        A cached vector is returned as is; otherwise the service is asked. On any
        service failure prints one "[Embedding] " line and returns an all-zero vector
        of ``dimension`` elements (not cached). Raises TypeError when ``text`` is not a str.
        """

    def embed_batch(self, texts: list[str], max_workers: int = 10) -> Float32Batch | list[Any]:
        """
        The embedding vectors of ``texts`` (a list of str), in input order.
        Texts are embedded on up to ``max_workers`` threads (int, default 10, at
        least 1); failed ones give all-zero vectors as ``embed`` does. An empty list
        returns an empty result. Raises TypeError when ``texts`` is not a list or an
        item is not a str, ValueError when ``max_workers`` is below 1.
        """

    def _call_api(self, text: str) -> Float32Array | PlainVector: ...

    def _call_gradio_api(self, text: str, headers: dict[str, str]) -> Float32Array | PlainVector: ...

    def _call_rest_api(self, text: str, headers: dict[str, str]) -> Float32Array | PlainVector: ...

    def _finalize_embedding(self, embedding_list: list[float]) -> Float32Array | PlainVector: ...

    def _parse_gradio_result(self, data: object) -> object: ...

    def _parse_response(self, data: object) -> object: ...

    def cosine_similarity(self, vec1: Float32Array | PlainVector | list[float], vec2: Float32Array | PlainVector | list[float]) -> float:
        """
        The cosine similarity of vectors ``vec1`` and ``vec2``, a float;
        0.0 when either has zero norm.
        """

    def batch_cosine_similarity(self, query_vec: Float32Array | PlainVector | list[float], doc_vecs: Float32Batch | list[Any]) -> list[float]:
        """
        The cosine similarity of ``query_vec`` with each vector of ``doc_vecs``
        (a list of vectors, or a batch), as a list of floats in order.
        """

    def save_cache(self) -> None:
        """
        Write the cache file now, with the entries other processes saved there since; does nothing without a cache directory. Raises OSError when that file cannot be read, MemoryError when memory runs out (the file stays as it was either way); a save that fails otherwise prints its failure line.
        """

    def clear_cache(self) -> None:
        """
        Empty the cache and delete its cache file. Raises OSError when the file cannot be removed.
        """

    def __init__(self, api_url: str | None = None, api_key: str | None = None, model_name: str = 'dense-embedding', dimension: int | None = None, timeout: int = 60, cache_embeddings: bool = True, cache_path: str | None = None) -> None:
        """
        Configure the client.

        Args:
            api_url: service address (str); None or empty reads REMOTE_EMBEDDING_URL,
                then EMBEDDING_API_URL, then uses DEFAULT_API_URL (a local address).
                An address containing "/gradio_api/" speaks the Gradio call protocol.
            api_key: bearer key (str) or None to read EMBEDDING_API_KEY; never printed.
            model_name: model name sent to a REST service (str, default "dense-embedding").
            dimension: expected vector length (int) or None to read
                REMOTE_EMBEDDING_DIMENSION, else DEFAULT_DIMENSION (768); replaced by
                the length of the vectors the service returns.
            timeout: seconds per connection attempt and per wait for data (int, default 60).
            cache_embeddings: keep vectors in the cache (bool, default True).
            cache_path: directory of the cache file "embedding_cache.json" (str) or
                None for an in-memory cache only; an existing file there is loaded.

        Raises TypeError for an argument of the wrong type and ValueError when
        REMOTE_EMBEDDING_DIMENSION is used and is not a whole number from 1 to
        65536.
        """

def get_embedding_client(cache_path: str | None = None) -> RemoteEmbeddingClient:
    """
    The process-wide RemoteEmbeddingClient, created on first use.
    ``cache_path`` (str or None) is the cache directory of a client created by
    this call; later calls return the same client and ignore it.
    """

def reset_embedding_client() -> None:
    """
    Forget the process-wide client; the next get_embedding_client() creates a new one. Returns None.
    """

def _embedding_client_singleton() -> RemoteEmbeddingClient: ...

def get_embedding(text: str, client: RemoteEmbeddingClient | None = None) -> Float32Array | PlainVector:
    """
    The embedding vector of ``text`` (a str) from ``client``, or from the
    process-wide client when ``client`` is None. See RemoteEmbeddingClient.embed.
    """

def get_embeddings(texts: list[str], client: RemoteEmbeddingClient | None = None) -> Float32Batch | list[Any]:
    """
    The embedding vectors of ``texts`` (a list of str), in order, from ``client``
    or from the process-wide client when ``client`` is None. See RemoteEmbeddingClient.embed_batch.
    """
