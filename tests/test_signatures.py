"""Every function of the extension modules has a signature that inspect and
help() can read, and that signature is the one its argument parser applies."""

from __future__ import annotations

import importlib
import inspect
import pydoc

import pytest

MODULES = [
    "_corvane",
    "sediment_backend.curve",
    "sediment_backend.detanor",
    "sediment_backend.empirical",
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
