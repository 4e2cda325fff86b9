"""The README's Python examples run as shown, in a directory holding the
file they name, and what they write is the tool's stream."""
import os
import re
import subprocess
import sys

from conftest import ROOT, mixed


def test_readme_python_examples_run(tmp_path, tool):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)
    assert blocks, "README.md has no ```python example"
    data = mixed(3 * 262144 + 999, seed=9)
    (tmp_path / "reads.fastq").write_bytes(data)
    for i, code in enumerate(blocks):
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, stderr=subprocess.PIPE,
                              timeout=120)
        assert done.returncode == 0, (i, done.stderr.decode(errors="replace"))
    assert (tmp_path / "reads.fastq.qv").read_bytes() == tool(["-a"], data)
