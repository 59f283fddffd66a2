"""The plug-in object: creation, context, self-check, pickling and dispatch rules."""

from __future__ import annotations

import copy
import gc
import pickle
import weakref
from pathlib import Path

import pytest

import _corvane
from sediment_backend.detanor import brune_detanor
from velora_platform.contracts import ModuleContext


def test_module_constants():
    assert _corvane.MODULE_VERSION == "1.1.0"
    assert _corvane.MAX_IMPORT_BYTES == 20971520 == 20 * 1024 * 1024


def test_created_module_answers_before_initialize(plugin):
    result = plugin.invoke_secure("detanor.brune", {"reservoir_capacity": 50, "annual_inflow_volume": 100})
    assert result == {"method": "Brune", "efficiency": brune_detanor(50.0, 100.0, 97.0, 6.42)}


def test_module_id_is_fixed_and_read_only(plugin):
    assert plugin.module_id == "reservoir-sedimentation"
    assert _corvane.SedimentationModule().module_id == "reservoir-sedimentation"
    with pytest.raises(AttributeError):
        plugin.module_id = "other"


def test_context_is_not_reachable_through_attributes(initialized_plugin):
    for name in ("context", "_context", "_self_check", "_invoke", "__dict__"):
        assert not hasattr(initialized_plugin, name)
    with pytest.raises(AttributeError):
        initialized_plugin.context = None


@pytest.mark.parametrize(("args", "kwargs"), [((1,), {}), ((), {"context": None})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        _corvane.SedimentationModule(*args, **kwargs)


def test_initialize_takes_exactly_one_argument(plugin):
    with pytest.raises(TypeError):
        plugin.initialize()
    with pytest.raises(TypeError):
        plugin.initialize(1, 2)
    assert plugin.initialize(object()) is None


def context_of(module):
    """The context a module would restore from its pickled state."""
    return module.__reduce__()[2]


def test_initialize_replaces_the_context_and_none_resets_it(plugin, tmp_path):
    first, second = ModuleContext(tmp_path / "a"), ModuleContext(tmp_path / "b")
    plugin.initialize(first)
    plugin.initialize(second)
    assert context_of(plugin) is second
    plugin.initialize(None)
    assert context_of(plugin) is None


@pytest.mark.parametrize("clone", [lambda m: pickle.loads(pickle.dumps(m)), copy.copy, copy.deepcopy])
def test_pickling_keeps_the_context(clone, tmp_path):
    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=tmp_path))
    restored = clone(module)
    assert type(restored) is _corvane.SedimentationModule
    assert context_of(restored) == ModuleContext(module_data_dir=tmp_path)
    assert context_of(clone(_corvane.create_module())) is None


def test_a_cycle_through_the_context_is_collected():
    class Context:
        pass

    context = Context()
    module = _corvane.create_module()
    module.initialize(context)
    context.module = module
    collected = weakref.ref(context)
    del context, module
    gc.collect()
    assert collected() is None


def test_self_check(plugin):
    result = plugin.self_check_secure()
    assert result == {
        "status": "ok",
        "algorithm": "完整淤积计算（库容分配、拦沙效率、几何三角洲）",
        "sample_efficiency": brune_detanor(50.0, 100.0),
        "module_version": "1.1.0",
    }
    assert list(result) == ["status", "algorithm", "sample_efficiency", "module_version"]


class StrSubclass(str):
    pass


@pytest.mark.parametrize("operation", [5, None, b"detanor.brune", StrSubclass("detanor.brune")])
def test_operation_must_be_exactly_a_string(plugin, operation):
    with pytest.raises(TypeError, match="operation"):
        plugin.invoke_secure(operation, {"reservoir_capacity": 50, "annual_inflow_volume": 100})


def test_invoke_secure_arity(plugin):
    with pytest.raises(TypeError):
        plugin.invoke_secure("detanor.brune")
    with pytest.raises(TypeError):
        plugin.invoke_secure("detanor.brune", {}, {})


@pytest.mark.parametrize(
    "operation",
    ["Detanor.brune", "DETANOR.BRUNE", " detanor.brune", "detanor.brune ", "detanor_brune", "detanor-brune",
     "detanor.brune\n", "", "unknown", "io.export_xlsx"],
)
def test_identifiers_match_exactly(plugin, operation):
    with pytest.raises(ValueError) as info:
        plugin.invoke_secure(operation, {"reservoir_capacity": 50, "annual_inflow_volume": 100})
    assert str(info.value) == "不支持的操作：" + operation


def test_brune_row_reads_numbers_with_the_hosts_float_conversion(plugin):
    payload = {"reservoir_capacity": "50", "annual_inflow_volume": 100, "a_percent": "90", "b": 5}
    before = dict(payload)
    result = plugin.invoke_secure("detanor.brune", payload)
    assert result == {"method": "Brune", "efficiency": brune_detanor(50.0, 100.0, 90.0, 5.0)}
    assert payload == before
    with pytest.raises(ValueError):
        plugin.invoke_secure("detanor.brune", {"reservoir_capacity": "fifty", "annual_inflow_volume": 100})
    with pytest.raises(TypeError):
        plugin.invoke_secure("detanor.brune", {"reservoir_capacity": [50], "annual_inflow_volume": 100})


def test_chen_row(plugin):
    payload = {"settling_velocity_m_s": 0.0001, "discharge_m3_s": "1000", "surface_area_km2": 10}
    result = plugin.invoke_secure("detanor.chen", payload)
    assert result["method"] == "Chen"
    assert result["efficiency"] == pytest.approx(0.6321205588285577, rel=1e-15)


@pytest.mark.parametrize(
    ("operation", "payload", "missing"),
    [
        ("detanor.brune", {}, "reservoir_capacity"),
        ("detanor.brune", {"reservoir_capacity": 1}, "annual_inflow_volume"),
        ("detanor.chen", {"settling_velocity_m_s": 0.1}, "discharge_m3_s"),
        ("detanor.chen", {"settling_velocity_m_s": 0.1, "discharge_m3_s": 1}, "surface_area_km2"),
    ],
)
def test_required_keys_are_reported_in_reading_order(plugin, operation, payload, missing):
    with pytest.raises(KeyError) as info:
        plugin.invoke_secure(operation, payload)
    assert info.value.args == (missing,)


def test_formula_errors_reach_the_host(plugin):
    with pytest.raises(ValueError, match="^多年平均年入流量必须大于0。$"):
        plugin.invoke_secure("detanor.brune", {"reservoir_capacity": 50, "annual_inflow_volume": 0})


class DefaultDict(dict):
    def __missing__(self, key):
        self[key] = 1.0
        return 1.0


def test_reading_keys_never_changes_the_payload(plugin):
    payload = DefaultDict(reservoir_capacity=50, annual_inflow_volume=100)
    plugin.invoke_secure("detanor.brune", payload)
    assert dict(payload) == {"reservoir_capacity": 50, "annual_inflow_volume": 100}
    # A required key missing from a dict with a __missing__ hook is still a KeyError.
    with pytest.raises(KeyError) as info:
        plugin.invoke_secure("detanor.chen", DefaultDict(settling_velocity_m_s=0.1))
    assert info.value.args == ("discharge_m3_s",)
    with pytest.raises(KeyError):
        plugin.invoke_secure("sedimentation.full-case", DefaultDict())
