#!/usr/bin/env python3
"""Runs one system-test case (see cases.py); exit status 0 when it passes.

    run_case.py --list            every case
    run_case.py --list-disabled   the cases that ctest registers as disabled
    run_case.py --arm-dir IMAGE_BUILD/tests/system --images HOST_BUILD/tests/system CASE
"""
import argparse
import os
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
from qemu_run import Failure  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--list-disabled", action="store_true")
    parser.add_argument("--arm-dir")
    parser.add_argument("--images")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        print("\n".join(cases.CASES))
        return 0
    if args.list_disabled:
        print("\n".join(cases.DISABLED))
        return 0
    if args.case not in cases.CASES:
        parser.error(f"unknown case {args.case!r}")
    with tempfile.TemporaryDirectory(prefix="tavik-system-") as scratch:
        try:
            cases.CASES[args.case](cases.Context(args.arm_dir, args.images, scratch))
        except Failure as failure:
            print(f"FAIL {args.case}: {failure}")
            return 1
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
