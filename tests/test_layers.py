"""The house by layer: each folder of the engine includes only the folders
its README allows, each package of tavrin_bulk imports only the packages its
docstring allows, and the layers they say make no circle."""

import ast
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
ENGINE = SRC / "engine"
PACKAGE = SRC / "tavrin_bulk"

pytestmark = pytest.mark.skipif(not (ENGINE / "README.md").exists(), reason="the source tree is not here")


def allowed(text, verb):
    """The folders a 'May include: a, b.' (or 'May import:') line names."""
    found = re.search(rf"^May {verb}: (.*)\.$", text, re.MULTILINE)
    assert found, f"no 'May {verb}:' line"
    return {name.strip() for name in found.group(1).split(",")}


def without_circles(rules):
    """rules: {layer: what it may use}; AssertionError naming a circle."""
    done, on_path = set(), []

    def visit(layer):
        assert layer not in on_path, f"a circle: {' -> '.join(on_path + [layer])}"
        if layer in done or layer not in rules:
            return
        on_path.append(layer)
        for lower in rules[layer]:
            visit(lower)
        on_path.pop()
        done.add(layer)

    for layer in rules:
        visit(layer)


def engine_rules():
    return {folder.name: allowed((folder / "README.md").read_text(), "include")
            for folder in sorted(ENGINE.iterdir()) if folder.is_dir()}


def test_every_engine_folder_includes_only_what_it_may():
    rules = engine_rules()
    wrong = []
    for folder, may in rules.items():
        for source in sorted((ENGINE / folder).glob("*.?pp")):
            for used in re.findall(r'^#include "(engine/([a-z_]+)/|(kernels)/)', source.read_text(), re.MULTILINE):
                layer = used[1] or used[2]
                if layer != folder and layer not in may:
                    wrong.append(f"{folder}/{source.name} includes {used[0]}")
    assert not wrong, "\n".join(wrong)
    without_circles(rules)


def package_rules():
    rules = {}
    for init in sorted(PACKAGE.glob("_*/__init__.py")):
        rules[init.parent.name] = allowed(ast.get_docstring(ast.parse(init.read_text())), "import")
    return rules


def imported_packages(path):
    """The packages of tavrin_bulk a module imports (relative imports), by name."""
    inside = path.parent != PACKAGE
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if not isinstance(node, ast.ImportFrom) or node.level == 0:
            continue
        up = node.level - (1 if inside else 0)  # 0: from the package itself
        if up == 0 and inside:
            continue  # its own package
        if node.module:
            found.add(node.module.split(".")[0])
        else:
            found.update(alias.name for alias in node.names)
    return found


def test_every_package_imports_only_what_it_may():
    rules = package_rules()
    assert set(rules) == {"_files", "_jobs", "_tokens", "_genome", "_tracks"}
    wrong = []
    for package, may in rules.items():
        for module in sorted((PACKAGE / package).glob("*.py")):
            for used in imported_packages(module) - may:
                wrong.append(f"{package}/{module.name} imports {used}")
    assert not wrong, "\n".join(wrong)
    without_circles(rules)


@pytest.mark.parametrize("rules, circle", [
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, "a -> b -> c -> a"),
    ({"a": {"a"}}, "a -> a"),
])
def test_a_circle_is_named(rules, circle):
    with pytest.raises(AssertionError, match=circle):
        without_circles(rules)
