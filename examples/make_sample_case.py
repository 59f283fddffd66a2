"""Write the sample case: the worked-example reservoir filled into the input template.

    PYTHONPATH=$(scripts/dev-build me) .venv/bin/python examples/make_sample_case.py [--flood] [--surveys] [OUT.xlsx]

Without a path it rewrites examples/sample-case.xlsx next to this script, and
with --flood examples/sample-case-flood.xlsx: the same case with its flood
sheet and the synthetic resurvey of the sample reservoir, which
scripts/run-example runs. --surveys adds the resurvey to the sample without
floods (with a path only: examples/sample-case.xlsx carries none).
"""

from __future__ import annotations

import sys
from pathlib import Path

from sediment_backend.template import write_sample_case


def main(argv: list[str]) -> int:
    flood = "--flood" in argv
    surveys = flood or "--surveys" in argv
    paths = [arg for arg in argv if arg not in ("--flood", "--surveys")]
    if surveys and not flood and not paths:
        print("--surveys needs OUT.xlsx", file=sys.stderr)
        return 2
    default = "sample-case-flood.xlsx" if flood else "sample-case.xlsx"
    target = Path(paths[0]) if paths else Path(__file__).with_name(default)
    print(write_sample_case(target, flood=flood, surveys=surveys))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
