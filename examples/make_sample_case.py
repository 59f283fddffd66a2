"""Write the sample case: the worked-example reservoir filled into the input template.

    PYTHONPATH=$(scripts/dev-build me) .venv/bin/python examples/make_sample_case.py [OUT.xlsx]

Without an argument it rewrites examples/sample-case.xlsx next to this script.
"""

from __future__ import annotations

import sys
from pathlib import Path

from sediment_backend.template import write_sample_case


def main(argv: list[str]) -> int:
    target = Path(argv[0]) if argv else Path(__file__).with_name("sample-case.xlsx")
    print(write_sample_case(target))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
