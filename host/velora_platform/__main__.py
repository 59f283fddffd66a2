"""Drive the plug-in as the host does: ``python -m velora_platform demo``."""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

from velora_platform.contracts import ModuleContext


def demo() -> int:
    import _corvane

    module = _corvane.create_module()
    with tempfile.TemporaryDirectory() as data_dir:
        module.initialize(ModuleContext(module_data_dir=Path(data_dir)))
        check = module.self_check_secure()
        print(f"自检: {check['status']}  样例拦沙效率 {check['sample_efficiency']:.4f}  版本 {check['module_version']}")
        brune = module.invoke_secure("detanor.brune", {"reservoir_capacity": 50, "annual_inflow_volume": 100})
        print(f"Brune: 库容 50 万m³, 年入流 100 万m³ -> 拦沙效率 {brune['efficiency']:.4f}")
        chen = module.invoke_secure(
            "detanor.chen", {"settling_velocity_m_s": 0.0001, "discharge_m3_s": 1000, "surface_area_km2": 10}
        )
        print(f"Chen: 沉速 0.0001 m/s, 流量 1000 m³/s, 水面 10 km² -> 拦沙效率 {chen['efficiency']:.4f}")
    return 0


def main(argv: list[str]) -> int:
    command = argv[0] if argv else "demo"
    if command == "demo":
        return demo()
    print(f"unknown command: {command}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
