"""What tools see of the extension modules.

Every function has a signature that inspect and help() can read, and that
signature is the one its argument parser applies. The type stubs installed
beside each module agree with it: each stub is read as a syntax tree, its
public names must be the module's public names, and every function (and every
method of a class) must take the same parameters, of the same kinds, with the
same defaults as the function the module exports. A stub that drifts from its
module fails here.
"""

from __future__ import annotations

import ast
import builtins
import importlib
import inspect
import pydoc
from pathlib import Path

import pytest

MODULES = [
    "_corvane",
    "sediment_backend.curve",
    "sediment_backend.detanor",
    "sediment_backend.empirical",
    "sediment_backend.projection",
    "sediment_backend.tabrix",
]

PUBLIC_SIGNATURES = [
    ("_corvane", "create_module", "()"),
    ("sediment_backend.curve", "make_curve", "(elevation_m, area_km2, capacity_wan_m3)"),
    ("sediment_backend.curve", "validate_curve", "(curve)"),
    ("sediment_backend.curve", "curve_arrays", "(curve)"),
    ("sediment_backend.curve", "interpolate_curve", "(curve, elevation_m)"),
    ("sediment_backend.curve", "evaluation_levels", "(curve, normal_level_m, extra=None)"),
    ("sediment_backend.curve", "cumulative_trapezoid_wan_m3", "(levels, areas_km2)"),
    ("sediment_backend.curve", "check_capacity_units", "(curve)"),
    ("sediment_backend.detanor", "brune_detanor", "(reservoir_capacity, annual_inflow_volume, a_percent=97.0, b=6.42)"),
    ("sediment_backend.detanor", "chen_detanor", "(settling_velocity_m_s, discharge_m3_s, surface_area_km2)"),
    ("sediment_backend.empirical", "classify_reservoir", "(curve, normal_level_m)"),
    ("sediment_backend.empirical", "relative_sediment_area", "(relative_depth, reservoir_type)"),
    (
        "sediment_backend.empirical",
        "solve_empirical_area_reduction",
        "(curve, normal_level_m, target_volume_wan_m3, reservoir_type=None, relative_tolerance=0.0001, scan_points=4000)",
    ),
    ("sediment_backend.tabrix", "read_excel_input", "(content)"),
    (
        "sediment_backend.projection",
        "project_sedimentation",
        "(curve, normal_level_m, annual_sediment_load_wan_t, annual_inflow_wan_m3, years, reservoir_type=None, "
        "brune_a_percent=97.0, brune_b=6.42, dry_density_t_m3=None, clay_fraction=None, silt_fraction=None, "
        "sand_fraction=None, operation_type=1, report_every_years=10, dead_storage_level_m=None, flood_level_m=None, "
        "trap_efficiency_curve='brune-fit', small_volume_method='area-increment', loss_thresholds_percent=None, "
        "annual_sediment_load_series_wan_t=None, annual_inflow_series_wan_m3=None)",
    ),
]

METHOD_SIGNATURES = [
    ("initialize", "(context, /)"),
    ("self_check_secure", "()"),
    ("invoke_secure", "(operation, payload)"),
]


def module_functions():
    """Every function of every extension module, private ones included."""
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if inspect.isbuiltin(value) and value.__module__ == module.__name__:
                yield pytest.param(value, id=f"{module_name}.{name}")


@pytest.mark.parametrize(("module_name", "name", "expected"), PUBLIC_SIGNATURES)
def test_public_functions_show_their_signature(module_name, name, expected):
    function = getattr(importlib.import_module(module_name), name)
    assert str(inspect.signature(function)) == expected
    # help() shows the signature, and the docstring stays free of it.
    assert f"{name}{expected}" in pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert function.__doc__ and "--" not in function.__doc__


@pytest.mark.parametrize(("name", "expected"), METHOD_SIGNATURES)
def test_plugin_methods_show_their_signature(plugin, name, expected):
    assert str(inspect.signature(getattr(plugin, name))) == expected
    assert f"{name}{expected}" in pydoc.render_doc(getattr(plugin, name), renderer=pydoc.plaintext)


PARSER_NAME_ERRORS = ("missing required argument", "invalid keyword argument", "takes at most", "takes no arguments")


@pytest.mark.parametrize("function", list(module_functions()))
def test_every_signature_is_the_one_the_parser_applies(function):
    """The parameter names the signature shows are the keywords the parser takes."""
    signature = inspect.signature(function)
    required = {
        name: object()
        for name, p in signature.parameters.items()
        if p.default is inspect.Parameter.empty and p.kind is not inspect.Parameter.POSITIONAL_ONLY
    }
    try:
        signature.bind(**required)
        function(**required)
    except TypeError as error:
        # Values of the wrong type are fine here; a name the parser does not know is not.
        assert not any(text in str(error) for text in PARSER_NAME_ERRORS), str(error)
    except (ValueError, AttributeError, KeyError, RuntimeError):
        pass


# ---- type stubs


def stub_path(module) -> Path:
    return Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")


def stub_tree(module) -> ast.Module:
    path = stub_path(module)
    assert path.is_file(), f"no stub installed beside {module.__file__}"
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def public(names) -> set[str]:
    return {name for name in names if not name.startswith("_")}


def defined_names(body: list[ast.stmt]) -> dict[str, list[ast.stmt]]:
    """Top-level names a stub body defines or re-exports (`from m import x as x`)."""
    names: dict[str, list[ast.stmt]] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.setdefault(node.target.id, []).append(node)
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names.setdefault(target.id, []).append(node)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                if alias.asname == alias.name:
                    names.setdefault(alias.name, []).append(node)
    return names


_EMPTY = inspect.Parameter.empty


def stub_parameters(node: ast.FunctionDef) -> list[tuple[str, inspect._ParameterKind, object]]:
    args = node.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [_EMPTY] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    result = [(a.arg, kind, default) for (a, kind), default in zip(positional, defaults)]
    if args.vararg is not None:
        result.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, _EMPTY))
    for a, default in zip(args.kwonlyargs, args.kw_defaults):
        result.append((a.arg, inspect.Parameter.KEYWORD_ONLY, _EMPTY if default is None else ast.literal_eval(default)))
    if args.kwarg is not None:
        result.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, _EMPTY))
    return result


def real_parameters(function) -> list[tuple[str, inspect._ParameterKind, object]]:
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def check_function(node: ast.FunctionDef, function, is_method: bool = False) -> None:
    expected = real_parameters(function)
    given = stub_parameters(node)
    if is_method:
        # The object a method is called on: positional in the stub whatever CPython calls it.
        assert given[0][0] == expected[0][0] == "self", node.name
        given, expected = given[1:], expected[1:]
    assert given == expected, f"stub of {node.name} takes {given}, the function {expected}"


def check_constant(node: ast.AnnAssign, value) -> None:
    annotation = node.annotation
    base = annotation.value if isinstance(annotation, ast.Subscript) else annotation
    assert isinstance(base, ast.Name), ast.dump(annotation)
    assert isinstance(value, getattr(builtins, base.id)), f"{node.target.id} is {type(value).__name__}, stub says {base.id}"


def check_class(node: ast.ClassDef, cls) -> None:
    members = defined_names(node.body)
    assert public(members) == public(dir(cls)), node.name
    for name in public(members):
        for definition in members[name]:
            if isinstance(definition, ast.FunctionDef) and not definition.decorator_list:
                check_function(definition, getattr(cls, name), is_method=True)
            elif isinstance(definition, ast.FunctionDef):
                assert [ast.unparse(d) for d in definition.decorator_list] == ["property"], name
                assert inspect.isdatadescriptor(inspect.getattr_static(cls, name)), name


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_names_and_signatures_match_the_module(module_name):
    module = importlib.import_module(module_name)
    names = defined_names(stub_tree(module).body)
    assert public(names) == public(dir(module))
    for name in public(names):
        value = getattr(module, name)
        for node in names[name]:
            if isinstance(node, ast.FunctionDef):
                check_function(node, value)
            elif isinstance(node, ast.ClassDef):
                check_class(node, value)
            elif isinstance(node, ast.AnnAssign):
                check_constant(node, value)


def test_the_backend_package_is_marked_typed():
    import sediment_backend

    assert (Path(sediment_backend.__file__).parent / "py.typed").is_file()


def test_a_drifted_stub_is_caught(tmp_path):
    """The checks above fail for a stub that lost a default or renamed a parameter."""
    from sediment_backend import detanor

    tree = ast.parse(
        "def brune_detanor(reservoir_capacity, annual_inflow, a_percent=97.0, b=6.42) -> float: ...\n"
        "def chen_detanor(settling_velocity_m_s, discharge_m3_s, surface_area_km2=1.0) -> float: ...\n"
    )
    brune, chen = tree.body
    with pytest.raises(AssertionError, match="annual_inflow"):
        check_function(brune, detanor.brune_detanor)
    with pytest.raises(AssertionError, match="surface_area_km2"):
        check_function(chen, detanor.chen_detanor)
