"""Named checks for the Wine test scripts: each prints one line, and the
script ends with one summary and its exit status."""

failures = []


def check(condition, what, detail=""):
    """Records and prints one check; detail is printed under a failed one."""
    print(("ok     " if condition else "FAILED ") + what, flush=True)
    if not condition:
        failures.append(what)
        if detail:
            print("       " + str(detail).replace("\n", "\n       "), flush=True)
    return condition


def summary():
    """Prints the outcome of all checks; answers the script's exit status."""
    print(f"{len(failures)} failed" if failures else "all checks passed", flush=True)
    return 1 if failures else 0
