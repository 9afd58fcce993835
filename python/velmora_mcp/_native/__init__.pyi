"""velmora_mcp native core"""

from velmora_mcp._native import (
    _selftest as _selftest,
    agentrules as agentrules,
    blendseek as blendseek,
    blobvault as blobvault,
    chunkvault as chunkvault,
    codedesk as codedesk,
    codeembeds as codeembeds,
    codefinder as codefinder,
    codefolders as codefolders,
    codeingest as codeingest,
    diag as diag,
    embedbank as embedbank,
    embedding as embedding,
    flowtree as flowtree,
    folderview as folderview,
    localfacade as localfacade,
    recallbase as recallbase,
    sessiondesk as sessiondesk,
    splitwork as splitwork
)


class NothingToCommitError(ValueError):
    """Raised by MemoryDAG.commit when no memory is staged; a ValueError."""
