"""The package's face: signatures that inspect and help() show, the type
stubs shipped beside the code, and what mypy makes of the README's
example."""
import importlib
import inspect
import os
import re
import subprocess
import sys

import pytest

import quarvel
import quarvel.dask
from conftest import ROOT, missing, need_module

# Every public callable and the parameters it must show, in order.
SIGNATURES = {
    "compress": "data, order=0, threads=1, planes=1",
    "decompress": "data, threads=1, max_block=262144, planes=1, out=None",
    "decompressed_size": "data, /",
    "compress_block": "data, order=0",
    "decompress_block": "block, order=0, max_length=262144",
    "frame_index": "source, max_block=262144",
    "open": "file, mode='rb', order=0, threads=1, max_block=262144, encoding=None, "
            "errors=None, newline=None",
    "QuarvelFile": "file, mode='rb', order=0, threads=1, max_block=262144",
    "Compressor": "order=0, threads=1",
    "Decompressor": "max_block=262144",
    "dask.compress_file": "path, out, client, order=0, blocks_per_task=64, threads=1, "
                          "tasks_in_flight=None",
    "dask.decompress_file": "path, out, client, frames_per_task=64, threads=1, "
                            "max_block=262144",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signatures_are_visible(name):
    obj = quarvel
    for part in name.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == "(%s)" % SIGNATURES[name]
    assert obj.__doc__ and len(obj.__doc__.strip()) > 40, name


def test_every_public_name_has_a_stub():
    here = os.path.dirname(quarvel.__file__)
    assert os.path.exists(os.path.join(here, "py.typed"))
    with open(os.path.join(here, "__init__.pyi"), encoding="utf-8") as f:
        stub = f.read()
    for name in quarvel.__all__:
        assert re.search(r"\b%s\b" % name, stub), name


@pytest.mark.parametrize("name", ["quarvel", "quarvel.dask", "quarvel.numcodecs"])
def test_namespace_holds_the_api_alone(name):
    # The modules the package uses (io, os, collections, itertools...) go by
    # private names: what dir() shows a user is __all__, and star-imports
    # give exactly that.
    if name == "quarvel.numcodecs":
        need_module("numcodecs")
    module = importlib.import_module(name)
    assert len(set(module.__all__)) == len(module.__all__)
    public = {n for n in dir(module) if not n.startswith("_")}
    submodules = {"dask", "numcodecs"} if name == "quarvel" else set()
    assert public - submodules == set(module.__all__)
    space = {}
    exec("from %s import *" % name, space)
    assert set(space) - {"__builtins__"} == set(module.__all__)


def test_mypy_accepts_the_readme_example(tmp_path):
    # Through this interpreter, so that mypy finds the module tested: the
    # installed one by its py.typed, or one on the path through MYPYPATH.
    cmd = [sys.executable, "-m", "mypy", "--strict", "--no-incremental"]
    if subprocess.run(cmd[:3] + ["--version"], capture_output=True).returncode != 0:
        missing("mypy")
    # The array stores' modules have no types (Dask's are partial): taken as Any,
    # and quarvel's own still checked.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-zarr.*,numcodecs.*,dask.*]\nignore_missing_imports = True\n"
                      "follow_imports = skip\n")
    cmd += ["--config-file", str(config)]
    top = os.path.dirname(os.path.dirname(quarvel.__file__))
    env = dict(os.environ)
    if os.path.basename(top) not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = top
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)
    assert blocks
    for i, code in enumerate(blocks):
        path = tmp_path / ("example%d.py" % i)
        path.write_text(code)
        done = subprocess.run(cmd + [str(path)], env=env,
                              capture_output=True, timeout=300, cwd=tmp_path)
        assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
    # A wrong type is caught: the stubs are what mypy reads.
    bad = tmp_path / "bad.py"
    bad.write_text("import quarvel\nx: str = quarvel.compress(b'x')\n")
    done = subprocess.run(cmd + [str(bad)], env=env,
                          capture_output=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 1 and b"incompatible types" in done.stdout.lower(), done.stdout
