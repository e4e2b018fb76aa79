import re
from pathlib import Path


def test_readme_examples_run(tmp_path, monkeypatch):
    # The project README's Python section: what a newcomer copies must run.
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    section = readme.split("## Use it from Python", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert blocks
    monkeypatch.chdir(tmp_path)  # examples may write files
    namespace: dict = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
