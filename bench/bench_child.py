"""What the peer benchmarks share of their child processes: one engine a child, driven a JSON line at a time
over its standard input and answering a JSON line on its standard output, so that no engine's memory counts
against another's; and the reset of a process's peak RSS before each step it measures."""

import json
import select

HUNG_SECONDS = 1_800  # a child that has not answered by then is taken as hung


def reset_peak():
    """Starts VmHWM again from the current RSS, so that a step's own peak can be read; False where the kernel
    does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def receive(process, stderr, failed):
    """The child's next reply; None where it hung (it is then killed) or ended, `failed` having been told why
    with the last line of its error output."""
    ready, _, _ = select.select([process.stdout], [], [], HUNG_SECONDS)
    line = process.stdout.readline() if ready else ""
    if line:
        return json.loads(line)
    if not ready:
        process.kill()
    process.wait()
    stderr.seek(0)
    tail = (stderr.read().strip().splitlines() or ["no error output"])[-1][-500:]
    what = f"no answer in {HUNG_SECONDS} s, killed" if not ready else f"ended with status {process.returncode}"
    failed(f"the child {what}: {tail}")
    return None
