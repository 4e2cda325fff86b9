# Types of quarvel.dask.
from typing import Any, Optional, Union

DEFAULT_BLOCKS_PER_TASK: int

def compress_file(path: str, out: str, client: Any, order: Union[int, str] = ...,
                  blocks_per_task: int = ..., threads: int = ...,
                  tasks_in_flight: Optional[int] = ...) -> int: ...
def decompress_file(path: str, out: str, client: Any, frames_per_task: int = ...,
                    threads: int = ..., max_block: int = ...) -> int: ...
