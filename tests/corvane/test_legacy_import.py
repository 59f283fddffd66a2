"""Legacy two-file import, the temporary files behind it, and safe file names."""

from __future__ import annotations

import base64
import errno
import gc
import os
import sys
import threading
from pathlib import Path

import pytest

import _corvane
import worked_example as W
from velora_platform.contracts import ModuleContext

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "legacy"

ELEVATIONS = list(W.ELEVATION_M)
AREAS = list(W.AREA_KM2)
CAPACITIES = list(W.CAPACITY_WAN_M3)
WORKED_DESIGN = (W.RESERVOIR_NAME, W.YEARS, W.NORMAL_LEVEL_M, W.TARGET_VOLUME_WAN_M3)


def b64(content: bytes) -> str:
    return base64.b64encode(content).decode("ascii")


def curve_text(elevations, areas, capacities) -> str:
    return "高程 面积 库容\n" + "".join(f"{e!r} {a!r} {c!r}\n" for e, a, c in zip(elevations, areas, capacities))


def design_text(name, years, level, target) -> str:
    return f"水库名称 = {name}\n淤积年限 = {years}\n正常蓄水位 = {level!r}\n目标淤积量 = {target!r}\n"


def expected_input(name, years, level, target, elevations, areas, capacities) -> dict:
    """The full-case input an import of those values must give, defaults included."""
    return {
        "project_name": name,
        "sedimentation_years": years,
        "curve": {"elevation_m": elevations, "area_km2": areas, "capacity_wan_m3": capacities},
        "distribution": {
            "normal_level_m": level, "target_volume_wan_m3": target, "method": "empirical",
            "reservoir_type": None, "shape_exponent": None,
        },
        "detanor": {
            "method": "brune", "reservoir_capacity_wan_m3": capacities[-1], "annual_inflow_wan_m3": 0.0,
            "brune_a_percent": 97.0, "brune_b": 6.42, "settling_velocity_m_s": 0.0, "discharge_m3_s": 0.0,
            "surface_area_km2": areas[-1],
        },
    }


WORKED_INPUT = expected_input(*WORKED_DESIGN, ELEVATIONS, AREAS, CAPACITIES)


def assert_same_layout(actual, expected):
    """Equal, and with every mapping's keys in the same order."""
    assert actual == expected
    if isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_same_layout(actual[key], expected[key])


def temporary_dir(data_dir: Path) -> Path:
    return data_dir / "temporary-imports"


def files_in(directory: Path) -> list[Path]:
    return sorted(directory.iterdir()) if directory.exists() else []


@pytest.fixture
def data_dir(tmp_path) -> Path:
    return tmp_path / "data"  # as used by the initialized_plugin fixture


@pytest.fixture
def sample_payload() -> dict:
    return {
        "curve_content_base64": b64((EXAMPLES / "curve.txt").read_bytes()),
        "design_content_base64": b64((EXAMPLES / "design.txt").read_bytes()),
    }


# ---- the import --------------------------------------------------------------


def test_import_of_the_sample_pair_is_a_full_case_input(initialized_plugin, sample_payload, data_dir):
    result = initialized_plugin.invoke_secure("io.import-legacy", sample_payload)
    assert list(result) == ["input"]
    assert_same_layout(result["input"], WORKED_INPUT)
    assert "delta" not in result["input"]
    assert files_in(temporary_dir(data_dir)) == []
    assert initialized_plugin._import_legacy(sample_payload) == result


def test_import_values_are_copied_from_the_records(initialized_plugin):
    """The last curve entries go to the trap efficiency input; values keep their types."""
    elevations, areas, capacities = [10.0, 20.0, 35.5], [1.0, 2.0, 3.25], [0.0, 15.0, 52.5]
    payload = {
        "curve_content_base64": b64(curve_text(elevations, areas, capacities).encode()),
        "design_content_base64": b64(design_text("东湖", 35, 33.5, 12.0).encode()),
    }
    imported = initialized_plugin.invoke_secure("io.import-legacy", payload)["input"]
    assert_same_layout(imported, expected_input("东湖", 35, 33.5, 12.0, elevations, areas, capacities))
    assert type(imported["sedimentation_years"]) is int
    assert all(type(imported["curve"][key]) is list for key in imported["curve"])


@pytest.mark.parametrize("encoding", ["utf-8-sig", "gb18030"])
def test_import_of_files_in_other_encodings(initialized_plugin, encoding):
    payload = {
        "curve_content_base64": b64(curve_text(ELEVATIONS, AREAS, CAPACITIES).encode(encoding)),
        "design_content_base64": b64(design_text(*WORKED_DESIGN).encode(encoding)),
    }
    assert_same_layout(initialized_plugin.invoke_secure("io.import-legacy", payload)["input"], WORKED_INPUT)


def test_import_of_paths_reads_the_records(plugin, tmp_path):
    """Needs no data directory: the files are read where they are."""
    moved = tmp_path / "案例 一"
    moved.mkdir()
    for name in ("curve.txt", "design.txt"):
        (moved / name).write_bytes((EXAMPLES / name).read_bytes())
    payload = {"curve_file": moved / "curve.txt", "design_file": str(moved / "design.txt")}
    result = plugin.invoke_secure("ui.import-legacy-paths", payload)
    assert_same_layout(result, {
        "curve": {"elevation_m": ELEVATIONS, "area_km2": AREAS, "capacity_wan_m3": CAPACITIES},
        "design": dict(zip(("reservoir_name", "years", "normal_level_m", "target_volume_wan_m3"), WORKED_DESIGN)),
    })


@pytest.mark.parametrize(
    ("which", "content", "message"),
    [
        ("curve", b"100 0 0\n102 0.05\n", "库容曲线文件第 2 行应有 3 个数值"),
        ("design", "水库名称 = A\n年限 = 2.5\n".encode(), "设计指标文件第 2 行的淤积年限"),
    ],
)
def test_reader_errors_reach_the_caller_and_leave_no_file(initialized_plugin, sample_payload, data_dir,
                                                          which, content, message):
    (temporary_dir(data_dir)).mkdir(parents=True)
    foreign = temporary_dir(data_dir) / "kept.txt"
    foreign.write_bytes(b"not ours")
    sample_payload[f"{which}_content_base64"] = b64(content)
    with pytest.raises(ValueError, match=f"^{message}"):
        initialized_plugin.invoke_secure("io.import-legacy", sample_payload)
    assert files_in(temporary_dir(data_dir)) == [foreign]
    assert foreign.read_bytes() == b"not ours"


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"curve_content_base64": None}, "未提供库容曲线文件内容"),
        ({"curve_content_base64": "bm90IGJhc2U2N"}, "库容曲线文件内容损坏"),
        ({"curve_content_base64": None, "design_content_base64": None}, "未提供库容曲线文件内容"),
        ({"design_content_base64": ""}, "未提供设计指标文件内容"),
        ({"design_content_base64": "!!!!"}, "设计指标文件内容损坏"),
    ],
)
@pytest.mark.parametrize("initialized", [True, False])
def test_both_contents_are_decoded_before_anything_touches_the_disk(
    tmp_path, sample_payload, changes, message, initialized
):
    module = _corvane.create_module()
    if initialized:
        module.initialize(ModuleContext(module_data_dir=tmp_path / "data"))
    sample_payload.update(changes)
    payload = {k: v for k, v in sample_payload.items() if v is not None}
    with pytest.raises(ValueError, match=f"^{message}$"):
        module.invoke_secure("io.import-legacy", payload)
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("context", ["never", None])
def test_import_on_an_uninitialized_module(sample_payload, context):
    module = _corvane.create_module()
    if context is None:
        module.initialize(None)
    with pytest.raises(RuntimeError, match="^模块尚未初始化$"):
        module.invoke_secure("io.import-legacy", sample_payload)


def test_imports_from_many_threads_do_not_collide(initialized_plugin, data_dir):
    """Simultaneous imports into one data directory each read their own files."""
    cases = []
    for i in range(24):
        scale = 1.0 + i / 8
        capacities = [round(c * scale, 6) for c in CAPACITIES]
        cases.append((f"水库{i}", 10 + i, 108.0 + i, 40.0 + i / 3, ELEVATIONS, AREAS, capacities))
    payloads = [
        {
            "curve_content_base64": b64(curve_text(*case[4:]).encode()),
            "design_content_base64": b64(design_text(*case[:4]).encode()),
        }
        for case in cases
    ]
    threads = 8
    start = threading.Barrier(threads)
    results: dict[int, dict] = {}

    def run(offset):
        start.wait()
        for index in range(offset, len(payloads) * 3, threads):
            results[index] = initialized_plugin.invoke_secure("io.import-legacy", payloads[index % len(payloads)])

    workers = [threading.Thread(target=run, args=(offset,)) for offset in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert [results[i]["input"] for i in range(len(payloads) * 3)] == [expected_input(*case) for case in cases] * 3
    assert files_in(temporary_dir(data_dir)) == []


# ---- _temporary_file -----------------------------------------------------------


def open_paths() -> set[str]:
    fds = Path("/proc/self/fd")
    paths = set()
    for fd in fds.iterdir():
        try:
            paths.add(os.readlink(fd))
        except OSError:
            pass
    return paths


@pytest.mark.parametrize(
    ("content", "suffix"),
    [(b"100 0 0\n", ".txt"), (b"", ""), (bytes(range(256)) * 4096, ".曲线.dat")],
)
def test_temporary_file_holds_the_complete_closed_content(tmp_path, content, suffix):
    data_dir = tmp_path / "nested" / "host" / "data"  # parents are created too
    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=data_dir))
    with module._temporary_file(content, suffix) as path:
        assert type(path) is type(Path())
        assert path.parent == temporary_dir(data_dir)
        assert path.name.endswith(suffix) and path.name != suffix
        assert path.read_bytes() == content
        if sys.platform.startswith("linux"):
            assert str(path) not in open_paths()
    assert not path.exists()
    assert temporary_dir(data_dir).is_dir()  # the directory stays


def test_temporary_files_have_distinct_names(initialized_plugin, data_dir):
    with initialized_plugin._temporary_file(b"one", ".txt") as first:
        with initialized_plugin._temporary_file(b"two", ".txt") as second:
            assert first != second
            assert (first.read_bytes(), second.read_bytes()) == (b"one", b"two")
        assert first.exists() and not second.exists()
    assert files_in(temporary_dir(data_dir)) == []


def test_temporary_file_is_deleted_after_an_error_in_the_block(initialized_plugin, data_dir):
    error = LookupError("block failed")
    with pytest.raises(LookupError) as caught:
        with initialized_plugin._temporary_file(b"x", ".txt") as path:
            raise error
    assert caught.value is error
    assert not path.exists()
    assert files_in(temporary_dir(data_dir)) == []


def test_temporary_file_removed_by_the_block_is_no_error(initialized_plugin):
    with initialized_plugin._temporary_file(b"x", ".txt") as path:
        path.unlink()
    assert not path.exists()


def test_temporary_file_manager_released_while_entered_deletes_the_file(initialized_plugin, data_dir):
    manager = initialized_plugin._temporary_file(b"x", ".txt")
    path = manager.__enter__()
    assert path.exists()
    del manager
    gc.collect()
    assert not path.exists()


def test_temporary_file_manager_is_entered_once(initialized_plugin, data_dir):
    manager = initialized_plugin._temporary_file(b"x", ".txt")
    with manager:
        with pytest.raises(RuntimeError):
            manager.__enter__()
    with pytest.raises(RuntimeError):
        manager.__enter__()
    assert files_in(temporary_dir(data_dir)) == []


class Bytes(bytes):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    ("content", "suffix", "message"),
    [
        ("100 0 0", ".txt", "_temporary_file() argument 'content' must be bytes, not str"),
        (bytearray(b"x"), ".txt", "argument 'content' must be bytes, not bytearray"),
        (memoryview(b"x"), ".txt", "argument 'content' must be bytes, not memoryview"),
        (Bytes(b"x"), ".txt", "argument 'content' must be bytes, not Bytes"),
        (None, ".txt", "argument 'content' must be bytes, not NoneType"),
        (b"x", b".txt", "_temporary_file() argument 'suffix' must be str, not bytes"),
        (b"x", Text(".txt"), "argument 'suffix' must be str, not Text"),
        (b"x", Path(".txt"), "argument 'suffix' must be str, not "),
        ("x", None, "argument 'content'"),  # content is checked first
    ],
)
@pytest.mark.parametrize("initialized", [True, False])
def test_temporary_file_argument_types_are_checked_at_call(tmp_path, content, suffix, message, initialized):
    module = _corvane.create_module()
    if initialized:
        module.initialize(ModuleContext(module_data_dir=tmp_path / "data"))
    with pytest.raises(TypeError) as caught:
        module._temporary_file(content, suffix)
    assert message in str(caught.value)
    assert not (tmp_path / "data").exists()


UNSAFE_SUFFIXES = ["/x.txt", "a/b", "/", "\0", ".txt\0.exe", "..", "../../x.txt", "..txt"]
if os.altsep:
    UNSAFE_SUFFIXES += [os.altsep, f"{os.altsep}x.txt"]
if os.sep != "/":
    UNSAFE_SUFFIXES += [os.sep, f"{os.sep}x.txt"]


@pytest.mark.parametrize("suffix", UNSAFE_SUFFIXES)
def test_temporary_file_refuses_a_suffix_that_leaves_the_directory(initialized_plugin, data_dir, suffix):
    with pytest.raises(ValueError, match="^临时文件后缀不能包含路径分隔符、空字符或“..”。$"):
        initialized_plugin._temporary_file(b"x", suffix)
    assert not data_dir.exists()


def test_temporary_file_on_an_uninitialized_module_creates_nothing(initialized_plugin, data_dir):
    initialized_plugin.initialize(None)  # back to the state of a new object
    with pytest.raises(RuntimeError, match="^模块尚未初始化$"):
        with initialized_plugin._temporary_file(b"x", ".txt"):
            pytest.fail("the block must not run")
    assert not data_dir.exists()


def test_temporary_directory_that_cannot_be_created_is_an_os_error(tmp_path):
    blocker = tmp_path / "data"
    blocker.write_bytes(b"a file where the data directory should be")
    module = _corvane.create_module()
    module.initialize(ModuleContext(module_data_dir=blocker))
    with pytest.raises(OSError):
        with module._temporary_file(b"x", ".txt"):
            pytest.fail("the block must not run")
    assert blocker.read_bytes() == b"a file where the data directory should be"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file-size limit signal is POSIX-specific")
def test_failure_while_writing_deletes_the_file(initialized_plugin, data_dir):
    import resource
    import signal

    temporary_dir(data_dir).mkdir(parents=True)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1024, old_limit[1]))
    manager = initialized_plugin._temporary_file(b"x" * 65536, ".txt")
    try:
        with pytest.raises(OSError) as caught:
            with manager:
                pytest.fail("the block must not run")
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert caught.value.errno == errno.EFBIG
    assert files_in(temporary_dir(data_dir)) == []  # while the manager is still alive


# ---- _safe_filename -------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("青石岭水库", "青石岭水库"),
        ("", "未命名项目"),
        ("   \t ", "未命名项目"),
        ('\\/:*?<>|"', "_________"),
        ("上库:下库", "上库_下库"),
        ("上库/下库", "上库_下库"),
        ("  二期 工程  ", "二期 工程"),
        (" a<b>c ", "a_b_c"),
        ("__", "__"),
        ("水库.v2 (final)", "水库.v2 (final)"),
    ],
)
def test_safe_filename(name, expected):
    assert _corvane._safe_filename(name) == expected
    assert _corvane._safe_filename(name=name) == expected


def test_safe_filename_takes_one_string():
    with pytest.raises(TypeError):
        _corvane._safe_filename(5)
    with pytest.raises(TypeError):
        _corvane._safe_filename()
    assert type(_corvane._safe_filename(type("Name", (str,), {})(" x "))) is str
