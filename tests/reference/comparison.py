"""What the reference comparisons share: failing with a message, running our side (a model tool of
tests/support, a JSON array on stdin, one line out per item), and the closing report."""
import json
import subprocess
import sys


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_ours(tool, model, items):
    """The tool's output lines for the items, or the run fails."""
    name = tool.rsplit("/", 1)[-1]
    run = subprocess.run([tool, model], input=json.dumps(items).encode(), capture_output=True)
    if run.returncode != 0:
        fail(f"{name} failed: " + run.stderr.decode(errors="replace"))
    lines = run.stdout.decode().splitlines()
    if len(lines) != len(items):
        fail(f"{name} gave {len(lines)} lines for {len(items)} inputs")
    return lines


def finish(failures, summary):
    for f in failures:
        print("FAIL " + f)
    if failures:
        sys.exit(1)
    print(summary)
