"""The README's Python section as written: its examples run on the files
a clone has, and what they write is the tool's stream."""
import os
import re
import shutil
import subprocess
import sys

from conftest import ROOT, need_module


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def test_readme_python_examples_run(tmp_path, tool):
    # In a directory of their own, holding the README they read.
    blocks = re.findall(r"^```python\n(.*?)^```$", readme(), re.M | re.S)
    assert blocks, "README.md has no ```python example"
    shutil.copy(os.path.join(ROOT, "README.md"), tmp_path / "README.md")
    (tmp_path / "build").mkdir()  # where the examples write, as in a clone
    for i, code in enumerate(blocks):
        # An example for array stores needs their modules (numpy, zarr...).
        for name in re.findall(r"^(?:import|from) (\w+)", code, re.M):
            need_module(name)
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, stderr=subprocess.PIPE,
                              timeout=120)
        assert done.returncode == 0, (i, done.stderr.decode(errors="replace"))
    data = (tmp_path / "README.md").read_bytes()
    assert (tmp_path / "build" / "README.md.qv").read_bytes() == tool(["-a"], data)


def test_readme_dask_commands_run(tool):
    # From the top of the tree, with this interpreter first on the path.
    need_module("distributed")
    commands = re.findall(r"^    (python3 python/examples/dask_compress\.py .*?)(?:   #.*)?$",
                          readme(), re.M)
    assert len(commands) == 2, commands
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    out = b""
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)  # where they write
    for command in commands:
        done = subprocess.run(command, shell=True, cwd=ROOT, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        assert done.returncode == 0, (command, done.stderr.decode(errors="replace")[-3000:])
        out += done.stdout
    assert b"dask round trip ok" in out
    with open(os.path.join(ROOT, "README.md"), "rb") as f:
        assert open(os.path.join(ROOT, "build", "README.md.qv"), "rb").read() == tool(["-o", "1"], f.read())
